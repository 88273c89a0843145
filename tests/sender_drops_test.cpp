// Tests of the sender's drop counts: the pure counts, recorded runs replayed, the causes and the closing line, and a real run that loses payloads.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orderly_end.hpp"
#include "sender_drops.hpp"
#include "srt_test_util.hpp"
#include "test_support.hpp"

namespace {

constexpr int kPkt = 1316;

// The run first: 160 payloads never went out while libsrt 1.5.1's
// drop total said 17, and its buffer held the 1-3 payloads in flight; a
// count of taken less sent less that total read 143 unsent to the end.
TEST(SenderCounts, UnsentAndDroppedFromTheBuffer)
{
  const struct {
    const char *what;
    SenderCounts c;
    int64_t unsent, dropped;
  } table[] = {
      {"dropped unsent, the buffer holds the flight", {10160, 10000, 2, 2}, 0, 160},
      {"dropped unsent, the buffer empty", {10160, 10000, 0, 0}, 0, 160},
      {"a backlog beside the drops", {10260, 10000, 103, 3}, 100, 160},
      {"all sent, some in flight", {5000, 5000, 40, 40}, 0, 0},
      {"waiting for the pacing", {5000, 4990, 50, 40}, 10, 0},
      {"a reading between libsrt's counters", {4990, 5000, 0, 0}, 0, 0},
      {"more in flight than in the buffer", {5000, 5000, 3, 5}, 0, 0},
      {"no flight figure", {5000, 4990, 10, -1}, 10, 0},
      {"nothing yet", {0, 0, 0, 0}, 0, 0},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(payloads_unsent(row.c.snd_data, row.c.flight), row.unsent);
    EXPECT_EQ(payloads_dropped_unsent(row.c), row.dropped);
  }
}

// Runs recorded through libsrt (one row per 20 ms tick): the unsent count is
// never above the buffer, 0 whenever all of the buffer is in flight, and the
// drop count never goes back. libsrt's own drop total in the same runs (36 and
// 127) counts drops of payloads that had been sent and reached the receiver.
TEST(SenderCounts, RecordedRunsReplayed)
{
  const struct {
    const char *file;
    int64_t dropped;
  } runs[] = {{"delivery_capacity_drop.csv", 0}, {"delivery_random_loss.csv", 27}};
  for (const auto &run : runs) {
    SCOPED_TRACE(run.file);
    std::ifstream f(std::string(KORVANTA_SOURCE_DIR) + "/tests/data/" + run.file);
    std::string line;
    ASSERT_TRUE(std::getline(f, line));
    std::vector<std::string> header;
    std::stringstream names(line);
    for (std::string n; std::getline(names, n, ',');)
      header.push_back(n);
    int64_t previous = 0;
    int rows = 0;
    SenderCounts c;
    while (std::getline(f, line) && rows < 100000) {
      std::map<std::string, double> v;
      std::stringstream fields(line);
      std::string x;
      for (size_t i = 0; i < header.size() && std::getline(fields, x, ','); ++i)
        v[header[i]] = std::stod(x);
      c = {static_cast<int64_t>(v["payloads_taken"]), static_cast<int64_t>(v["sent_unique"]),
           static_cast<int>(v["snd_data"]), static_cast<int>(v["flight_size"])};
      int64_t unsent = payloads_unsent(c.snd_data, c.flight);
      EXPECT_LE(unsent, c.snd_data) << v["now_ms"];
      if (c.snd_data <= c.flight) {
        EXPECT_EQ(unsent, 0) << v["now_ms"];
      }
      int64_t dropped = payloads_dropped_unsent(c);
      EXPECT_GE(dropped, previous) << v["now_ms"];
      previous = dropped;
      ++rows;
    }
    EXPECT_GT(rows, 100);
    EXPECT_EQ(previous, run.dropped);
  }
}

TEST(DropCause, FromTheWindowAndTheRate)
{
  const struct {
    const char *what;
    int flight, window;
    double input_bps;
    int latency;
    DropCause cause;
  } table[] = {
      // 6 Mbit/s for 200 ms is 114 payloads
      {"flight below a large window", 10, 8000, 6e6, 200, DropCause::slow_link},
      {"no window known", 10, 0, 6e6, 200, DropCause::slow_link},
      {"at a window of 8", 8, 8, 6e6, 200, DropCause::small_receiver_buffer},
      {"below a window of 8", 2, 8, 6e6, 200, DropCause::small_receiver_buffer},
      {"at a window of 113", 113, 113, 6e6, 200, DropCause::small_receiver_buffer},
      {"at a window of 115", 115, 115, 6e6, 200, DropCause::full_window},
      {"below a window of 115", 100, 115, 6e6, 200, DropCause::slow_link},
      {"at a large window", 8192, 8192, 6e6, 2000, DropCause::full_window},
      {"no input rate known yet", 5, 5, 0, 2000, DropCause::full_window},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(drop_cause(row.flight, row.window, row.input_bps, row.latency, kPkt), row.cause);
  }
}

// libsrt 1.5.1's totals, as runs recorded them: 1340 drop events with
// 2411968 bytes were 1788 payloads (the receiver missed every one of them
// that had not been sent), 6 events with 16056 bytes were the 12 payloads
// that the receiver reported lost.
TEST(DropTotals, PayloadsFromTheByteTotal)
{
  const struct {
    int64_t events;
    uint64_t bytes;
    int pkt_size;
    int64_t payloads;
  } table[] = {
      {1340, 2411968, 1316, 1788},
      {1307, 2373668, 1316, 1760}, // the same over IPv6: the same header per count
      {6, 16056, 1316, 12},
      {0, 0, 1316, 0},
      {17, 17 * 44 + 160 * 1316, 1316, 160},
      {2, 2 * 44 + 1316 + 18, 1316, 1}, // the final short payload
      {3, 3 * 44 + 5 * 1128, 1128, 5},
      {5, 100, 1316, 0}, // totals that do not add up
      {-1, 0, 1316, 0},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(std::to_string(row.events) + " events, " + std::to_string(row.bytes) + " bytes");
    EXPECT_EQ(payloads_dropped(row.events, row.bytes, row.pkt_size), row.payloads);
  }
}

// Drops are put down to what the link showed when they happened, and the
// cause that accounts for most of them is the one named. A count of never
// sent payloads stands once two looks in a row agree.
TEST(DropWatch, CountsEachDropOnceUnderItsCause)
{
  DropWatch w;
  EXPECT_EQ(likely_drop_cause(w), DropCause::none);
  // 1 s at 570 payloads/s (6 Mbit/s): nothing dropped
  watch_drops(w, {0, 0, 0, 0}, 8192, 200, kPkt, 1000);
  watch_drops(w, {570, 560, 12, 2}, 8192, 200, kPkt, 2000);
  EXPECT_EQ(w.dropped, 0);
  // 30 dropped unsent while the flight was far below a large window: the
  // link; libsrt's byte total says so at once, the buffer on the second look
  watch_drops(w, {1140, 1100, 12, 2, 3, 3 * 44 + 30 * kPkt}, 8192, 200, kPkt, 3000);
  EXPECT_EQ(w.dropped, 30);
  EXPECT_EQ(w.dropped_unsent, 0);
  EXPECT_EQ(w.by_cause[static_cast<int>(DropCause::slow_link)], 30);
  watch_drops(w, {1140, 1100, 12, 2, 3, 3 * 44 + 30 * kPkt}, 8192, 200, kPkt, 3020);
  EXPECT_EQ(w.dropped, 30);
  EXPECT_EQ(w.dropped_unsent, 30);
  // 50 more at a window of 8: the receiver's buffer; 20 of them had been sent
  watch_drops(w, {1710, 1610, 48, 8, 4, 4 * 44 + 80 * kPkt}, 8, 200, kPkt, 4000);
  watch_drops(w, {1710, 1610, 48, 8, 4, 4 * 44 + 80 * kPkt}, 8, 200, kPkt, 4020);
  EXPECT_EQ(w.dropped, 80);
  EXPECT_EQ(w.dropped_unsent, 60);
  EXPECT_EQ(w.by_cause[static_cast<int>(DropCause::small_receiver_buffer)], 50);
  EXPECT_EQ(likely_drop_cause(w), DropCause::small_receiver_buffer);
  EXPECT_NEAR(watch_input_bps(w, 1710, 4000, kPkt), 1710.0 * kPkt * 8 / 3, 1);
}

// Looks that stop for a while (the process was stopped): the drops that follow are the
// pause's for at least the window and on while its backlog lasts; once the backlog is back to
// what it was before, they are the link's again.
TEST(DropWatch, DropsAfterAPauseArePutDownToIt)
{
  DropWatch w;
  watch_drops(w, {0, 0, 0, 0}, 8192, 200, kPkt, 1000);
  watch_drops(w, {570, 560, 12, 2}, 8192, 200, kPkt, 1020); // 10 unsent before the pause
  // 3 s without a look, then 100 dropped unsent and a backlog of 300
  watch_drops(w, {1000, 560, 302, 2, 5, 5 * 44 + 100 * kPkt}, 8192, 200, kPkt, 4020);
  EXPECT_EQ(w.by_cause[static_cast<int>(DropCause::paused)], 100);
  // past the window, the backlog still far above what it was: still the pause's
  watch_drops(w, {1100, 700, 202, 2, 6, 6 * 44 + 120 * kPkt}, 8192, 200, kPkt, 4020 + kPauseDropWindowMs + 200);
  EXPECT_EQ(w.by_cause[static_cast<int>(DropCause::paused)], 120);
  EXPECT_EQ(likely_drop_cause(w), DropCause::paused);
  // the backlog drained: the link's from here
  watch_drops(w, {1200, 1160, 12, 2, 7, 7 * 44 + 120 * kPkt}, 8192, 200, kPkt, 4020 + kPauseDropWindowMs + 400);
  watch_drops(w, {1300, 1250, 12, 2, 8, 8 * 44 + 130 * kPkt}, 8192, 200, kPkt, 4020 + kPauseDropWindowMs + 420);
  EXPECT_EQ(w.by_cause[static_cast<int>(DropCause::slow_link)], 10);
  EXPECT_EQ(w.by_cause[static_cast<int>(DropCause::paused)], 120);
  // a gap just short of a pause is none
  DropWatch v;
  watch_drops(v, {0, 0, 0, 0}, 8192, 200, kPkt, 1000);
  watch_drops(v, {600, 560, 40, 2, 5, 5 * 44 + 100 * kPkt}, 8192, 200, kPkt, 1000 + kSenderPauseMs - 1);
  EXPECT_EQ(v.by_cause[static_cast<int>(DropCause::paused)], 0);
  EXPECT_EQ(likely_drop_cause(v), DropCause::slow_link);
}

// A look that catches libsrt between moving a payload into the flight and
// counting it as sent sees a payload that seems gone; the next look does
// not, and nothing is counted.
TEST(DropWatch, ALookBetweenLibsrtsCountersCountsNothing)
{
  DropWatch w;
  watch_drops(w, {1000, 990, 10, 0}, 8192, 200, kPkt, 1000);
  watch_drops(w, {1000, 990, 10, 7}, 8192, 200, kPkt, 1020); // 7 in flight, not yet counted as sent
  watch_drops(w, {1000, 997, 10, 7}, 8192, 200, kPkt, 1040);
  EXPECT_EQ(w.dropped_unsent, 0);
  EXPECT_EQ(w.dropped, 0);
  EXPECT_EQ(likely_drop_cause(w), DropCause::none);
}

TEST(SenderLossLine, SaysHowManyAndWhy)
{
  const struct {
    SenderLoss loss;
    DropCause cause;
    std::string line;
  } table[] = {
      {{0, 0, 0}, DropCause::slow_link, ""},
      {{0, 0, 0}, DropCause::none, ""},
      {{-3, 0, 0}, DropCause::none, ""},
      {{160, 0, 0}, DropCause::slow_link,
       "Lost at the sender: 160 payloads dropped unsent, 0 dropped unacknowledged as too late, 0 still unsent at the "
       "close (210560 bytes); likely cause: the link is slower than the bitrate\n"},
      {{3004, 40, 12}, DropCause::small_receiver_buffer,
       "Lost at the sender: 3004 payloads dropped unsent, 40 dropped unacknowledged as too late, 12 still unsent at the "
       "close (4021696 bytes); likely cause: the receiver's buffer is too small for the latency at this bitrate\n"},
      {{0, 7, 0}, DropCause::full_window,
       "Lost at the sender: 0 payloads dropped unsent, 7 dropped unacknowledged as too late, 0 still unsent at the "
       "close (9212 bytes); likely cause: the SRT window was full\n"},
      {{120, 0, 0}, DropCause::paused,
       "Lost at the sender: 120 payloads dropped unsent, 0 dropped unacknowledged as too late, 0 still unsent at the "
       "close (157920 bytes); likely cause: the sender did not run for a while (the process was stopped or starved "
       "of the processor)\n"},
      {{0, 0, 40}, DropCause::none,
       "Lost at the sender: 0 payloads dropped unsent, 0 dropped unacknowledged as too late, 40 still unsent at the "
       "close (52640 bytes); likely cause: the connection closed before they were sent\n"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(sender_loss_line(row.loss, row.cause, kPkt), row.line);
  }
}

// At the close: drops since the last tick count too; what waits unsent is
// lost with the close, and its cause is read from the close when nothing was
// dropped before; a broken connection lost its peer, which the run's last
// line names already, and libsrt dropped what the dead peer never acknowledged.
TEST(ClosingLossLine, FromTheWatchAndTheClose)
{
  DropWatch quiet;
  watch_drops(quiet, {0, 0, 0, 0}, 8192, 200, kPkt, 1000);
  DropWatch dropped = quiet;
  watch_drops(dropped, {600, 500, 10, 10, 2, 2 * 44 + 100 * kPkt}, 10, 200, kPkt, 2000);
  watch_drops(dropped, {600, 500, 10, 10, 2, 2 * 44 + 100 * kPkt}, 10, 200, kPkt, 2020);
  ASSERT_EQ(dropped.dropped, 100);
  ASSERT_EQ(dropped.dropped_unsent, 100);
  // the last look of the run saw 20 dropped unsent, which the close confirms
  DropWatch late = quiet;
  watch_drops(late, {620, 580, 20, 0, 1, 44 + 25 * kPkt}, 8192, 200, kPkt, 2000);

  EXPECT_EQ(closing_loss_line(quiet, true, {600, 600, 0, 0}, 8192, 200, kPkt, 2000), "");
  EXPECT_EQ(closing_loss_line(quiet, false, {600, 560, 40, 0}, 0, 200, kPkt, 2000), "");
  EXPECT_EQ(closing_loss_line(quiet, true, {600, 560, 40, 0}, 8192, 200, kPkt, 2000),
            "Lost at the sender: 0 payloads dropped unsent, 0 dropped unacknowledged as too late, 40 still unsent at "
            "the close (52640 bytes); likely cause: the link is slower than the bitrate\n");
  EXPECT_EQ(closing_loss_line(late, true, {620, 580, 20, 0, 1, 44 + 25 * kPkt}, 8192, 200, kPkt, 2020),
            "Lost at the sender: 20 payloads dropped unsent, 5 dropped unacknowledged as too late, 20 still unsent at "
            "the close (59220 bytes); likely cause: the link is slower than the bitrate\n");
  // seen at the close alone: libsrt's byte total counts them, not as unsent
  EXPECT_EQ(closing_loss_line(quiet, true, {620, 580, 20, 0, 1, 44 + 25 * kPkt}, 8192, 200, kPkt, 2020),
            "Lost at the sender: 0 payloads dropped unsent, 25 dropped unacknowledged as too late, 20 still unsent at "
            "the close (59220 bytes); likely cause: the link is slower than the bitrate\n");
  EXPECT_EQ(closing_loss_line(quiet, true, {620, 580, 20, 0}, 8192, 200, kPkt, 2020),
            "Lost at the sender: 0 payloads dropped unsent, 0 dropped unacknowledged as too late, 20 still unsent at "
            "the close (26320 bytes); likely cause: the link is slower than the bitrate\n");
  EXPECT_EQ(closing_loss_line(dropped, true, {600, 500, 0, 0}, 10, 200, kPkt, 2100),
            "Lost at the sender: 100 payloads dropped unsent, 0 dropped unacknowledged as too late, 0 still unsent at "
            "the close (131600 bytes); likely cause: the receiver's buffer is too small for the latency at this "
            "bitrate\n");
  EXPECT_EQ(closing_loss_line(dropped, false, {600, 500, 0, 0}, 0, 200, kPkt, 2100), "");
}

// A receiver whose buffer holds a few dozen payloads, where the latency
// needs hundreds: the sender's backlog stands near the latency, libsrt drops
// what waits longer, and what is still unsent at the close is lost with it.
// The run ends in order with status 0, and its last line says how much was
// lost and why.
TEST(SenderLossProcess, SmallReceiverBufferIsNamedAtTheEnd)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  TestListener listener;
  ASSERT_TRUE(listener.start({"--rcvbuf", "32768"}));
  // 128 x 48 grey at 100 frames/s: 4.9 Mbit/s of payloads, no encoder to wait for
  std::string pipeline = write_temp_file("loss.pipeline",
                                         "videotestsrc is-live=true pattern=snow ! "
                                         "video/x-raw,format=GRAY8,width=128,height=48,framerate=100/1 ! "
                                         "appsink name=appsink sync=false\n");
  Child k = start_korvanta({pipeline, "127.0.0.1", listener.port_text(), "-l", "1000"});
  ASSERT_TRUE(wait_for_stderr(k, "SRT connected to ", 5000)) << k.err;
  keep_running(k, 3000);
  k.send_signal(SIGINT);
  RunResult r = finish(k, 15000);
  EXPECT_EQ(r.status, 0) << r.err;
  size_t at = r.err.find("Lost at the sender: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string line = r.err.substr(at);
  long long unsent = -1, late = -1, left = -1, bytes = -1;
  char cause[128] = {};
  ASSERT_EQ(sscanf(line.c_str(),
                   "Lost at the sender: %lld payloads dropped unsent, %lld dropped unacknowledged as too late, %lld "
                   "still unsent at the close (%lld bytes); likely cause: %127[^\n]",
                   &unsent, &late, &left, &bytes, cause),
            5)
      << line;
  // How many is the timing's: the backlog stands near the latency, where libsrt's drop begins.
  EXPECT_GT(unsent + late + left, 0) << line;
  EXPECT_EQ(bytes, (unsent + late + left) * kPkt);
  EXPECT_STREQ(cause, "the receiver's buffer is too small for the latency at this bitrate");
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "the line is the run's last";
}

// A sender stopped for 3 s (SIGSTOP) on plain loopback: what libsrt drops once it runs again
// is put down to the pause, not to the link.
TEST(SenderLossProcess, APauseOfTheProcessIsNotTheLink)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  TestListener listener;
  ASSERT_TRUE(listener.start());
  std::string pipeline = write_temp_file("pause.pipeline",
                                         "videotestsrc is-live=true pattern=snow ! "
                                         "video/x-raw,format=GRAY8,width=128,height=48,framerate=100/1 ! "
                                         "appsink name=appsink sync=false\n");
  Child k = start_korvanta({pipeline, "127.0.0.1", listener.port_text(), "-l", "200"});
  ASSERT_TRUE(wait_for_stderr(k, "SRT connected to ", 5000)) << k.err;
  keep_running(k, 1000);
  ASSERT_TRUE(k.send_signal(SIGSTOP));
  usleep(3000000);
  ASSERT_TRUE(k.send_signal(SIGCONT));
  keep_running(k, 1500);
  k.send_signal(SIGINT);
  RunResult r = finish(k, 15000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("the link is slower than the bitrate"), std::string::npos) << r.err;
  size_t at = r.err.find("Lost at the sender: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("; likely cause: the sender did not run for a while (the process was stopped or "
                              "starved of the processor)\n"))
      << r.err;
}

} // namespace
