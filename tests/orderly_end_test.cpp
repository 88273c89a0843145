// Unit tests of the orderly end: the final payload, the delivery wait and its window.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "forced_exit.hpp"
#include "orderly_end.hpp"
#include "srt_output.hpp"
#include "srt_test_util.hpp"

namespace {

// payloads handed to the fake link
std::vector<std::string> link_got;

int fake_link(const char *payload, int len)
{
  link_got.emplace_back(payload, static_cast<size_t>(len));
  return len;
}

struct DeliveryPoll {
  DeliveryView view;
  uint64_t now;
  bool pending;
};

struct DeliveryCase {
  const char *name;
  uint64_t deadline;
  std::vector<DeliveryPoll> polls;
};

void PrintTo(const DeliveryCase &c, std::ostream *os) { *os << c.name; }

class TeardownWait : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(TeardownWait, Verdicts)
{
  DeliveryWait wait;
  const auto &c = GetParam();
  for (size_t i = 0; i < c.polls.size(); ++i)
    EXPECT_EQ(delivery_pending(wait, c.polls[i].view, c.polls[i].now, c.deadline), c.polls[i].pending)
        << "poll " << i << " at " << c.polls[i].now;
}

// The view of a connection whose send buffer holds snd_data payloads, of
// which in_flight are sent and not yet acknowledged.
DeliveryView view_from_stats(int snd_data, int in_flight, int hold_ms, uint64_t last_taken_ms)
{
  SRT_TRACEBSTATS stats{};
  stats.pktFlightSize = in_flight;
  stats.msSndTsbPdDelay = hold_ms;
  stats.msRTT = 1;
  return delivery_view(true, stats, snd_data, last_taken_ms);
}

// views: connected, unacknowledged, hold_ms, rtt_ms, last_taken_ms
INSTANTIATE_TEST_SUITE_P(
    Cases, TeardownWait,
    ::testing::Values(
        // 10 payloads still wait for the pacing: the wait goes on until they
        // are sent and acknowledged, then for the hold.
        DeliveryCase{"payloads_waiting_unsent_are_outstanding",
                     10000,
                     {{view_from_stats(10, 0, 200, 500), 500, true},
                      {view_from_stats(4, 4, 200, 500), 600, true},
                      {view_from_stats(0, 0, 200, 500), 700, true},
                      {view_from_stats(0, 0, 200, 500), 750, true},
                      {view_from_stats(0, 0, 200, 500), 751, false}}},
        // libsrt dropped payloads before it sent them: they left its buffer,
        // so once the buffer is empty nothing keeps the wait going (a count
        // of taken less sent kept it up until the deadline).
        DeliveryCase{"payloads_dropped_unsent_do_not_hold_the_wait",
                     10000,
                     {{view_from_stats(2, 2, 200, 500), 500, true},
                      {view_from_stats(0, 0, 200, 500), 520, true},
                      {view_from_stats(0, 0, 200, 500), 771, false}}},
        DeliveryCase{"acknowledged_then_held_for_latency_one_rtt_and_the_margin",
                     10000,
                     {{{true, 3, 2000, 1.2, 100}, 100, true},
                      {{true, 0, 2000, 1.2, 100}, 110, true},
                      {{true, 0, 2000, 1.2, 100}, 2150, true},
                      {{true, 0, 2000, 1.2, 100}, 2151, false}}},
        // The hold runs from when the last payload was taken, not from the
        // acknowledgement or the first poll.
        DeliveryCase{"hold_counts_from_the_last_payload_taken",
                     10000,
                     {{{true, 1, 200, 0, 1000}, 1000, true}, {{true, 0, 200, 0, 1000}, 1010, true},
                      {{true, 0, 200, 0, 1000}, 1249, true}, {{true, 0, 200, 0, 1000}, 1250, false}}},
        // An acknowledgement that comes after the hold: the receiver hands
        // the payload out on arrival, so one RTT and the margin from then.
        DeliveryCase{"late_acknowledgement_waits_from_its_arrival",
                     10000,
                     {{{true, 1, 200, 0, 400}, 0, true}, {{true, 1, 200, 0, 400}, 500, true},
                      {{true, 0, 200, 0, 400}, 900, true}, {{true, 0, 200, 0, 400}, 949, true},
                      {{true, 0, 200, 0, 400}, 950, false}}},
        // A stream that went quiet long before the end holds nothing back.
        DeliveryCase{"idle_stream_needs_no_hold",
                     10000,
                     {{{true, 0, 2000, 1, 1000}, 5000, true}, {{true, 0, 2000, 1, 1000}, 5050, true},
                      {{true, 0, 2000, 1, 1000}, 5051, false}}},
        DeliveryCase{"nothing_ever_taken_skips_the_wait",
                     10000,
                     {{{true, 0, 2000, 1, 0}, 50, false}}},
        DeliveryCase{"receiver_without_tsbpd_needs_only_the_rtt_and_the_margin",
                     10000,
                     {{{true, 0, 0, 3.4, 40}, 50, true}, {{true, 0, 0, 3.4, 40}, 102, true},
                      {{true, 0, 0, 3.4, 40}, 103, false}}},
        DeliveryCase{"broken_connection_skips_the_wait",
                     10000,
                     {{{false, 40, 2000, 1, 40}, 50, false}}},
        DeliveryCase{"connection_breaking_during_the_hold_ends_it",
                     10000,
                     {{{true, 0, 2000, 1, 40}, 50, true}, {{false, 0, 0, 0, 0}, 60, false}}},
        DeliveryCase{"silent_peer_waits_until_the_deadline",
                     2500,
                     {{{true, 90, 2000, 1, 1}, 0, true}, {{true, 90, 2000, 1, 1}, 2499, true},
                      {{true, 90, 2000, 1, 1}, 2500, false}}},
        DeliveryCase{"hold_cut_short_by_the_deadline",
                     2500,
                     {{{true, 0, 3000, 1, 100}, 100, true}, {{true, 0, 3000, 1, 100}, 2500, false}}}),
    [](const ::testing::TestParamInfo<DeliveryCase> &info) { return std::string(info.param.name); });

struct OutstandingCase {
  int snd_data, in_flight;
  int64_t outstanding;
};

// What the wait counts as not yet acknowledged: libsrt's send buffer, which
// a drop empties as an acknowledgement does.
TEST(PayloadsOutstanding, WhatTheSendBufferHolds)
{
  const OutstandingCase table[] = {
      {0, 0, 0},   // all sent and acknowledged, or dropped
      {7, 7, 7},   // in flight
      {17, 7, 17}, // in flight and waiting for the pacing
      {10, 0, 10}, // waiting for the pacing only
      {3, 5, 5},   // a reading between the two figures: the flight counts
      {0, -1, 0},
  };
  for (const auto &row : table) {
    SRT_TRACEBSTATS stats{};
    stats.pktSentUniqueTotal = 1000;
    stats.pktSndDropTotal = 17; // not a figure of the wait's
    stats.pktFlightSize = row.in_flight;
    EXPECT_EQ(payloads_outstanding(row.snd_data, stats), row.outstanding)
        << "buffer " << row.snd_data << " in flight " << row.in_flight;
  }
}

TEST(OrderlyEndWindow, FollowsTheNegotiatedLatency)
{
  const struct {
    int latency;
    double rtt;
    uint64_t window;
  } table[] = {
      {200, 0, 700},
      {2000, 1.4, 2501},
      {3000, 20, 3520},
      {8000, 120.6, 8621},
      {10000, 999.6, 11500},
      {10000, 5000, 11500}, // the RTT's share is bounded
      {20000, 10, 10510},   // and so is a listener's latency beyond the largest -l
      {10000, -1, 10500},
      {10000, std::nan(""), 10500},
  };
  for (const auto &row : table)
    EXPECT_EQ(orderly_end_window_ms(row.latency, row.rtt), row.window) << row.latency << " " << row.rtt;
}

// The teardown's wait and the forced exit move with the window, and not for
// a lost peer; the forced exit stays bounded by the largest window.
TEST(OrderlyEndWindow, MovesTheWaitAndTheForcedExit)
{
  const struct {
    Ending ending;
    uint64_t window;
    uint64_t wait;
    unsigned forced_exit;
  } table[] = {
      {Ending::orderly, 0, 2500, 3},
      {Ending::orderly, 700, 2500, 3},
      {Ending::orderly, 2500, 2500, 3},
      {Ending::orderly, 2501, 2501, 4},
      {Ending::orderly, 3520, 3520, 5},
      {Ending::orderly, 8621, 8621, 10},
      {Ending::orderly, orderly_end_window_ms(10000, 1e9), 11500, 12},
      {Ending::orderly, orderly_end_window_ms(60000, 1e9), 11500, 12},
      {Ending::peer_lost, 8621, 2500, 3},
      {Ending::peer_lost, 11500, 2500, 3},
  };
  for (const auto &row : table) {
    uint64_t wait = teardown_wait_ms(row.ending, row.window);
    EXPECT_EQ(wait, row.wait) << row.window;
    EXPECT_EQ(forced_exit_seconds(wait), row.forced_exit) << row.window;
  }
}

// The streaming thread that does not let go of the assembly (a send stuck on
// a dead peer) costs the final payload no more than the deadline, and the
// assembly is left as it was.
TEST(FinalPayload, GivesUpAtTheDeadlineWhileTheSenderHoldsTheAssembly)
{
  link_got.clear();
  SenderData data;
  data.link_send = fake_link;
  memcpy(data.assembly.pkt, "tail-bytes", 10);
  data.assembly.pkt_len = 10;

  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread streaming([&] {
    std::lock_guard<std::mutex> held(data.lock);
    holding = true;
    for (long end = now_ms() + 10000; !release && now_ms() < end;)
      usleep(1000);
  });
  for (long end = now_ms() + wait_ms(5000); !holding && now_ms() < end;)
    usleep(1000);
  ASSERT_TRUE(holding);

  uint64_t start = getms();
  bool sent = send_final_payload(data, start + 200);
  uint64_t took = getms() - start;
  release = true;
  streaming.join();
  EXPECT_FALSE(sent);
  EXPECT_GE(took, 200u);
  // Catches a final payload that waits for the streaming thread to let go
  // (it holds the assembly for 10 s).
  EXPECT_LE(took, static_cast<uint64_t>(bound_below(1000, 10000)));
  EXPECT_TRUE(link_got.empty());
  EXPECT_EQ(data.assembly.pkt_len, 10);
  EXPECT_EQ(data.payloads_taken.load(), 0);

  // Once the assembly is free the rest goes out as one shorter payload.
  EXPECT_TRUE(send_final_payload(data, getms() + 200));
  ASSERT_EQ(link_got.size(), 1u);
  EXPECT_EQ(link_got[0], "tail-bytes");
  EXPECT_EQ(data.assembly.pkt_len, 0);
  EXPECT_EQ(data.payloads_taken.load(), 1);
  EXPECT_NE(data.last_taken_ms.load(), 0u);
  // Nothing left: nothing sent.
  EXPECT_FALSE(send_final_payload(data, getms() + 200));
  EXPECT_EQ(link_got.size(), 1u);
}

// A record of the test's own on a real connection: the wait lasts until the
// receiver has handed out every payload the record sent, final one included.
class DeliveryWaitOnALink : public ::testing::Test {
protected:
  static void SetUpTestSuite() { srt_startup(); }
  static void TearDownTestSuite() { srt_cleanup(); }
  void TearDown() override
  {
    if (link.sock >= 0)
      srt_close(link.sock);
    link.sock = -1;
    link.srt_latency = kDefaultSrtLatency;
  }

  SrtLink link;
};

TEST_F(DeliveryWaitOnALink, EndsWhenTheReceiverHandedEverythingOut)
{
  TestListener listener;
  ASSERT_TRUE(listener.start({"--latency", "400"}));
  link.srt_latency = 120;
  testing::internal::CaptureStderr();
  ASSERT_EQ(connect_srt(link, "127.0.0.1", listener.port_text().c_str(), nullptr), kConnected);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(link.srt_latency, 400);

  SenderData data;
  data.link = &link;
  std::string all;
  for (int i = 0; i < 40; ++i) {
    std::string payload(kSrtPktSize, static_cast<char>('a' + i % 26));
    payload[0] = static_cast<char>(i);
    ASSERT_EQ(send_counted(&data, payload.data(), kSrtPktSize), kSrtPktSize);
    all += payload;
  }
  memcpy(data.assembly.pkt, "the-last-short-one", 18);
  data.assembly.pkt_len = 18;
  all += "the-last-short-one";

  uint64_t start = getms();
  uint64_t deadline = start + teardown_wait_ms(Ending::orderly, orderly_end_window_ms(link.srt_latency, 0));
  finish_sending(data, deadline);
  uint64_t took = getms() - start;
  EXPECT_EQ(data.payloads_taken.load(), 41);
  // The receiver holds the last payload for the latency before it hands it out.
  EXPECT_GE(took, 400u);
  EXPECT_LT(getms(), deadline) << "the wait ran into its deadline";
  // Handed out by the time the wait ended: the listener's record is complete.
  EXPECT_EQ(read_file(listener.data_path), all);
}

} // namespace
