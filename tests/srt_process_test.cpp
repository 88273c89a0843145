// Process-level tests of the SRT output: the real binary against real SRT peers on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "srt_test_util.hpp"

namespace {

constexpr const char *kConnectedLine = "SRT connected to ";

std::string random_fixture(const std::string &name, size_t size)
{
  std::string data(size, '\0');
  uint32_t x = 0x9e3779b9u ^ static_cast<uint32_t>(size);
  for (auto &c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return write_temp_file(name, data);
}

// A live raw stream that never ends by itself; no encoder needed.
std::string live_pipeline_file()
{
  return write_temp_file("live.pipeline",
                         "videotestsrc is-live=true pattern=snow ! "
                         "video/x-raw,format=GRAY8,width=188,height=4,framerate=100/1 ! "
                         "appsink name=appsink\n");
}

constexpr long kPayload = 1316;

struct DeliveryCase {
  const char *name;
  int blocksize;
  bool reduced;
  bool slt_peer; // srt-live-transmit instead of the test listener
};

void PrintTo(const DeliveryCase &c, std::ostream *os) { *os << c.name; }

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

// Feeds data into a FIFO in writes of exactly chunk bytes; a pipe write of
// at most PIPE_BUF bytes is atomic, so filesrc reading chunk bytes at a time
// gets buffers of exactly that size. The FIFO stays open (no end of stream)
// until close_fifo(), so that nothing ends the run before the test looked.
struct FifoFeeder {
  std::string path;
  int fd = -1;
  std::thread writer;
  std::atomic<bool> done{false};

  bool open_fifo(const std::string &p)
  {
    path = p;
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0)
      return false;
    // Read-write: the open does not wait for a reader and keeps the pipe
    // from ending while korvanta reads it.
    fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  }

  void feed(const std::string &data, size_t chunk)
  {
    writer = std::thread([this, data, chunk] {
      long deadline = now_ms() + wait_ms(20000);
      for (size_t off = 0; off < data.size() && now_ms() < deadline;) {
        size_t n = std::min(chunk, data.size() - off);
        ssize_t w = write(fd, data.data() + off, n);
        if (w == static_cast<ssize_t>(n))
          off += n;
        else
          usleep(2000);
      }
      done = true;
    });
  }

  void close_fifo()
  {
    if (writer.joinable())
      writer.join();
    if (fd >= 0)
      close(fd);
    fd = -1;
  }

  ~FifoFeeder() { close_fifo(); }
};

// The same bytes go to a file and to appsink; the peer must receive exactly
// the file's bytes, in payloads of exactly that size but for the last.
TEST_P(Delivery, ByteExactWithAShorterFinalPayload)
{
  const DeliveryCase &c = GetParam();
  if (!have_elements({"filesrc", "identity", "tee", "queue", "filesink", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  const int payload = c.reduced ? 1128 : 1316;
  // Whole buffers only: filesrc holds a last short block until the end of
  // the stream, and the end of the stream closes the connection at once.
  // Apart from whole1316 the total is not a whole number of payloads.
  const size_t fixture_size = 150001 / static_cast<size_t>(c.blocksize) * static_cast<size_t>(c.blocksize);
  std::string fixture_path = random_fixture(std::string("fixture-") + c.name, fixture_size);
  std::string fixture = read_file(fixture_path);
  std::string teed = scratch_dir() + "/teed-" + c.name;
  FifoFeeder feeder;
  ASSERT_TRUE(feeder.open_fifo(scratch_dir() + "/fifo-" + c.name));
  // Read at about 1 MB/s, a live encoder's pace rather than one burst.
  std::string pipeline = write_temp_file(std::string("delivery-") + c.name + ".pipeline",
                                         "filesrc location=" + feeder.path + " blocksize=" +
                                             std::to_string(c.blocksize) + " ! identity sleep-time=" +
                                             std::to_string(c.blocksize) + " ! tee name=t ! queue ! filesink location=" +
                                             teed + " t. ! queue ! appsink name=appsink\n");

  TestListener listener;
  Child slt;
  std::string received_path;
  std::string port;
  if (c.slt_peer) {
    if (!have_program("srt-live-transmit"))
      GTEST_SKIP() << "srt-live-transmit missing";
    port = std::to_string(free_udp_port());
    received_path = scratch_dir() + "/slt-" + c.name;
    slt = start_program({"sh", "-c",
                         "exec srt-live-transmit 'srt://127.0.0.1:" + port + "?mode=listener' file://con > " +
                             received_path});
    long deadline = now_ms() + wait_ms(5000);
    while (!udp_port_taken(std::stoi(port)) && now_ms() < deadline)
      keep_running(slt, 20);
    ASSERT_TRUE(udp_port_taken(std::stoi(port))) << "srt-live-transmit did not bind: " << slt.err;
  } else {
    ASSERT_TRUE(listener.start());
    port = listener.port_text();
    received_path = listener.data_path;
  }

  std::vector<std::string> args{pipeline, "127.0.0.1", port, "-l", "200"};
  if (c.reduced)
    args.push_back("-r");
  Child k = start_korvanta(args);
  feeder.feed(fixture, static_cast<size_t>(c.blocksize));

  size_t whole = fixture_size / static_cast<size_t>(payload) * static_cast<size_t>(payload);
  // At the end of the stream the last partial payload goes out as a shorter one.
  size_t expected = fixture_size;
  if (c.slt_peer) {
    for (long deadline = now_ms() + wait_ms(20000); !feeder.done && now_ms() < deadline;)
      keep_running(k, 20);
    // srt-live-transmit shows nothing of what it received until it ends, so
    // there is nothing to wait for: give it well over its latency (200 ms) to
    // take in the tail before the end of the stream closes the connection.
    // Not scaled: an idle connection gets no acknowledgements, and after 6 s
    // without one korvanta ends the run itself.
    keep_running(k, 1500);
  } else {
    EXPECT_TRUE(wait_for_file_size(k, received_path, static_cast<long>(whole), 10000))
        << bytes_in_file(received_path);
  }
  EXPECT_TRUE(feeder.done);
  feeder.close_fifo();
  RunResult r = finish(k, 10000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("gstreamer eos from"), std::string::npos) << r.err;
  if (c.slt_peer) {
    // It hands the tail out a latency after it came, and a loaded machine may not have run it
    // yet when korvanta ends: a wait_ms() moment before it is told to stop.
    keep_running(slt, static_cast<int>(wait_ms(500)));
    kill(slt.pid, SIGTERM);
    finish(slt, 3000);
  } else {
    // korvanta waited for the listener to hand everything out before closing.
    EXPECT_TRUE(listener.wait_for("connection closed", 5000)) << listener.child.err;
  }

  std::string sent = read_file(teed);
  EXPECT_TRUE(sent == fixture) << "the tee's file branch got " << sent.size() << " bytes";
  std::string received = read_file(received_path);
  ASSERT_EQ(received.size(), expected);
  EXPECT_TRUE(received == sent.substr(0, expected)) << "payload bytes differ from what reached appsink";

  if (!c.slt_peer) {
    std::vector<int> sizes = read_sizes(listener.sizes_path);
    size_t rest = fixture_size - whole;
    ASSERT_EQ(sizes.size(), whole / static_cast<size_t>(payload) + (rest > 0 ? 1 : 0));
    for (size_t i = 0; i < whole / static_cast<size_t>(payload); ++i)
      ASSERT_EQ(sizes[i], payload) << "payload " << i;
    if (rest > 0) {
      EXPECT_EQ(sizes.back(), static_cast<int>(rest)) << "the final shorter payload";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, Delivery,
                         ::testing::Values(DeliveryCase{"ts188", 188, false, false},
                                           DeliveryCase{"ts188_reduced", 188, true, false},
                                           DeliveryCase{"whole1316", 1316, false, false},
                                           DeliveryCase{"whole1316_reduced", 1316, true, false},
                                           DeliveryCase{"large3000", 3000, false, false},
                                           DeliveryCase{"large3000_reduced", 3000, true, false},
                                           DeliveryCase{"ts188_srt_live_transmit", 188, false, true}),
                         [](const ::testing::TestParamInfo<DeliveryCase> &info) {
                           return std::string(info.param.name);
                         });

// Runs korvanta on the live pipeline against a fresh listener until it is
// connected, then ends it; returns what the listener recorded.
struct StreamIdCase {
  const char *name;
  std::vector<std::string> args;
  std::string expected;
};

void PrintTo(const StreamIdCase &c, std::ostream *os) { *os << c.name; }

class StreamId : public ::testing::TestWithParam<StreamIdCase> {};

TEST_P(StreamId, ReachesTheListenerUnchanged)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  TestListener listener;
  ASSERT_TRUE(listener.start());
  std::vector<std::string> args{live_pipeline_file(), "127.0.0.1", listener.port_text()};
  for (const std::string &a : GetParam().args) {
    // "FILE:text" stands for a stream ID file (mode 0600) that holds text.
    if (a.rfind("FILE:", 0) != 0) {
      args.push_back(a);
      continue;
    }
    std::string path = write_temp_file(std::string(GetParam().name) + ".streamid", a.substr(5));
    chmod(path.c_str(), 0600);
    args.push_back(path);
  }
  Child k = start_korvanta(args);
  EXPECT_TRUE(wait_for_stderr(k, kConnectedLine, 5000)) << k.err;
  // a file that only its owner reads draws no warning
  EXPECT_EQ(k.err.find("can be read by other users"), std::string::npos) << k.err;
  // Once media flows, SIGINT ends the run in order.
  EXPECT_TRUE(listener.wait_for("first payload", 3000));
  kill(k.pid, SIGINT);
  RunResult r = finish(k, 5000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(listener.streamid_path), GetParam().expected);
  EXPECT_NE(listener.child.err.find("offered streamid [" + GetParam().expected + "]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamId,
                         ::testing::Values(StreamIdCase{"none", {}, ""},
                                           StreamIdCase{"plain", {"-s", "cam1"}, "cam1"},
                                           StreamIdCase{"access_control", {"-s", "#!::r=live/cam 1,m=publish"},
                                                        "#!::r=live/cam 1,m=publish"},
                                           StreamIdCase{"longest", {"-s", std::string(512, 'x')},
                                                        std::string(512, 'x')},
                                           // -S: the first line of the file, without its line end
                                           StreamIdCase{"from_file", {"-S", "FILE:#!::r=live/cam1,m=publish\r\nnext"},
                                                        "#!::r=live/cam1,m=publish"},
                                           StreamIdCase{"longest_from_file", {"-S", "FILE:" + std::string(512, 'y')},
                                                        std::string(512, 'y')},
                                           // the last of -s and -S wins
                                           StreamIdCase{"file_then_option", {"-S", "FILE:from-file", "-s", "given"},
                                                        "given"},
                                           StreamIdCase{"option_then_file", {"-s", "given", "-S", "FILE:from-file\n"},
                                                        "from-file"}),
                         [](const ::testing::TestParamInfo<StreamIdCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(StreamIdRefused, TooLongGivesTheUsageText)
{
  RunResult r = run_korvanta({live_pipeline_file(), "127.0.0.1", "9", "-s", std::string(513, 'x')}, 10000);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The SRT stream ID must be at most 512 bytes\n\nSyntax: korvanta PIPELINE_FILE ADDR PORT"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Failed to establish"), std::string::npos);
}

struct RetryCase {
  const char *name;
  std::string reject; // listener's reject code, "" for no listener at all (unless it has options)
  std::string port;   // "" for the listener's port
  std::string line;
  bool echo = false;  // a UDP responder that sends every datagram back, instead of a listener
  std::vector<std::string> listener_options = {}; // a listener that refuses by its settings
};

void PrintTo(const RetryCase &c, std::ostream *os) { *os << c.name; }

class Retry : public ::testing::TestWithParam<RetryCase> {};

// Rejections repeat every half second without end; no connection ever stands.
TEST_P(Retry, RepeatsTheReasonLine)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  const RetryCase &c = GetParam();
  TestListener listener;
  UdpResponder echo;
  std::string port = c.port;
  if (!c.reject.empty() || !c.listener_options.empty()) {
    std::vector<std::string> options = c.listener_options;
    if (!c.reject.empty())
      options.insert(options.end(), {"--reject", c.reject});
    ASSERT_TRUE(listener.start(options));
    port = listener.port_text();
  }
  if (c.echo) {
    ASSERT_TRUE(echo.start(UdpResponder::Kind::echo));
    port = echo.port_text();
  }
  Child k = start_korvanta({live_pipeline_file(), "127.0.0.1", port, "-s", "cam1"});
  std::string line = "Failed to establish an SRT connection: " + c.line + ". Retrying...\n";
  ASSERT_TRUE(wait_for_stderr(k, line, 5000)) << k.err;
  long t1 = now_ms();
  // Five more lines: 500 ms apart, a little more for each attempt itself.
  std::string five_more;
  for (int i = 0; i < 6; ++i)
    five_more += line;
  ASSERT_TRUE(wait_for_stderr(k, five_more, 6000)) << k.err;
  long t2 = now_ms();
  EXPECT_GE(t2 - t1, 5 * 500 - 100) << "retried faster than every 500 ms";
  // From the first line seen to the sixth; catches a pause of a second
  // between attempts (five of them: 5 s).
  EXPECT_LE(t2 - t1, bound_below(5 * 900, 5 * 1000)) << "retried slower than every 500 ms";
  // SIGTERM keeps its default effect during the retry loop.
  kill(k.pid, SIGTERM);
  RunResult r = finish(k, 3000);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err.find(kConnectedLine), std::string::npos);
  EXPECT_EQ(r.err.find("Status:"), std::string::npos) << "streamed without a connection";
  EXPECT_EQ(count_occurrences(r.err, "Failed to establish an SRT connection: "), count_occurrences(r.err, line));
}

INSTANTIATE_TEST_SUITE_P(Reasons, Retry,
                         ::testing::Values(RetryCase{"forbidden", "1403", "", "rejected by the listener: access denied (code 1403)"},
                                           RetryCase{"conflict", "1409", "", "streamid already in use"},
                                           RetryCase{"listeners_own_code", "1401", "", "rejected by the listener: unauthorized (code 1401)"},
                                           RetryCase{"file_mode_listener", "", "",
                                                     "the listener uses another transmission type (transtype=file or messageapi=0)",
                                                     false, {"--transtype", "file"}},
                                           // korvanta asks for 2000 ms; an echo agrees to 0
                                           RetryCase{"echo", "", "",
                                                     "the peer is no SRT listener (negotiated latency 0 ms)", true}),
                         [](const ::testing::TestParamInfo<RetryCase> &info) { return std::string(info.param.name); });

TEST(RetryTimeout, NoListenerTimesOut)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  Child k = start_korvanta({live_pipeline_file(), "127.0.0.1", std::to_string(free_udp_port())});
  // An attempt gives up on a silent peer after 3.5 s: libsrt's 3 s
  // connection timeout and the pause, spent sending the handshake.
  const std::string line = "Failed to establish an SRT connection: connection timed out. Retrying...\n";
  EXPECT_TRUE(wait_for_stderr(k, line, 6000)) << k.err;
  long first = now_ms();
  // The next line after one more attempt: a line every 3.5 s.
  EXPECT_TRUE(wait_for_stderr(k, line + line, 6000)) << k.err;
  long took = now_ms() - first;
  EXPECT_GE(took, 3500 - 100);
  // From one line seen to the next; catches the retry pause after an attempt
  // that already spent it waiting (4 s).
  EXPECT_LE(took, bound_below(3500 + 300, 3500 + 500));
  kill(k.pid, SIGTERM);
  RunResult r = finish(k, 3000);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err.find("/SRT:"), std::string::npos) << "a line of libsrt's own: " << r.err;
}

// Waits, collecting the child's output, until the responder has had more
// than n datagrams; false after wait_ms(timeout_ms).
bool wait_for_datagrams(Child &k, const UdpResponder &peer, int n, int timeout_ms)
{
  for (long deadline = now_ms() + wait_ms(timeout_ms); peer.datagrams.load() <= n && now_ms() < deadline;)
    keep_running(k, 10);
  return peer.datagrams.load() > n;
}

// SIGTERM in the middle of an attempt (korvanta waits for a handshake that
// no one answers) ends the process at once by its default action, as it
// does during the pause between attempts.
TEST(RetryTimeout, TermDuringAnAttemptEndsAtOnce)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  UdpResponder silent;
  ASSERT_TRUE(silent.start(UdpResponder::Kind::silent));
  Child k = start_korvanta({live_pipeline_file(), "127.0.0.1", silent.port_text()});
  // A few handshakes of the first attempt have come: it is waiting.
  ASSERT_TRUE(wait_for_datagrams(k, silent, 2, 5000)) << k.err;
  long signalled = now_ms();
  kill(k.pid, SIGTERM);
  RunResult r = finish(k, 3000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  // From the signal; catches a signal that waits for the attempt to give up
  // (its 3.5 s, of which about the first half second had passed: three
  // handshakes a quarter second apart).
  EXPECT_LE(now_ms() - signalled, bound_below(500, 2500));
  EXPECT_EQ(r.err.find("Failed to establish"), std::string::npos) << r.err;
}

// A listener that comes up 2 s into an attempt is found within that
// attempt, and the stream flows. How soon is a figure of
// bench/reconnect_time.sh, not asserted here.
TEST(LateListener, ConnectsAndDelivers)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  // A silent peer on the port first, to see when korvanta's attempt begins.
  UdpResponder silent;
  ASSERT_TRUE(silent.start(UdpResponder::Kind::silent));
  int port = silent.port;
  Child k = start_korvanta({live_pipeline_file(), "127.0.0.1", std::to_string(port), "-l", "200"});
  ASSERT_TRUE(wait_for_datagrams(k, silent, 0, 5000)) << k.err;
  silent.stop();
  ASSERT_FALSE(silent.arrivals.empty());
  long attempt_began = silent.arrivals.front();
  // The listener of the scenario: up 2 s after the attempt began.
  keep_running(k, 2000);
  TestListener listener;
  ASSERT_TRUE(listener.start({"--port", std::to_string(port)})) << listener.child.err;
  long listening = now_ms();
  ASSERT_TRUE(wait_for_stderr(k, kConnectedLine, 5000)) << k.err;
  ASSERT_TRUE(listener.wait_for("first payload", 5000)) << listener.child.err;
  long first_payload = now_ms();
  EXPECT_TRUE(wait_for_file_size(k, listener.data_path, 20 * kPayload, 5000)) << k.err;
  EXPECT_EQ(refused_attempts(k.err), 0) << k.err;
  kill(k.pid, SIGINT);
  RunResult r = finish(k, 5000);
  EXPECT_EQ(r.status, 0) << r.err;
  std::cout << "[ FIGURES  ] listener up " << listening - attempt_began << " ms after the attempt began; "
            << "first payload " << first_payload - listening << " ms after it listened\n";
}

// A long outage must not pile up descriptors in the retrying process.
TEST(RetryResources, DescriptorsStayFlat)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  TestListener listener;
  ASSERT_TRUE(listener.start({"--reject", "1403"}));
  Child k = start_korvanta({live_pipeline_file(), "127.0.0.1", listener.port_text()});
  std::string line = "rejected by the listener: access denied (code 1403). Retrying...\n";
  auto wait_lines = [&](int n) {
    long deadline = now_ms() + wait_ms(10000);
    while (count_occurrences(k.err, line) < n && now_ms() < deadline)
      keep_running(k, 50);
    return count_occurrences(k.err, line) >= n;
  };
  // An attempt holds its socket for a moment; the fewest descriptors seen
  // over more than one retry pause is what stays open between attempts.
  auto fewest_fds = [&] {
    int fewest = -1;
    for (long end = now_ms() + 700; now_ms() < end;) {
      int n = count_fds(k.pid);
      if (n > 0 && (fewest < 0 || n < fewest))
        fewest = n;
      keep_running(k, 20);
    }
    return fewest;
  };
  ASSERT_TRUE(wait_lines(3));
  int early = fewest_fds();
  ASSERT_TRUE(wait_lines(12));
  int late = fewest_fds();
  EXPECT_GT(early, 0);
  EXPECT_LE(late, early + 1) << "descriptors grew from " << early << " to " << late;
  kill(k.pid, SIGTERM);
  finish(k, 3000);
}

struct LatencyCase {
  const char *name;
  std::string ours;
  std::string theirs;
  std::string agreed;
};

void PrintTo(const LatencyCase &c, std::ostream *os) { *os << c.name; }

class Latency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(Latency, PrintsTheNegotiatedValue)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  const LatencyCase &c = GetParam();
  TestListener listener;
  ASSERT_TRUE(listener.start({"--latency", c.theirs}));
  Child k = start_korvanta({live_pipeline_file(), "127.0.0.1", listener.port_text(), "-l", c.ours});
  std::string line = "SRT connected to 127.0.0.1:" + listener.port_text() + ". Negotiated latency: " + c.agreed + " ms\n";
  EXPECT_TRUE(wait_for_stderr(k, line, 5000)) << k.err;
  EXPECT_TRUE(listener.wait_for("first payload", 3000));
  kill(k.pid, SIGINT);
  RunResult r = finish(k, 5000);
  EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Latency,
                         ::testing::Values(LatencyCase{"listener_asks_more", "200", "1500", "1500"},
                                           LatencyCase{"listener_asks_less", "800", "100", "800"}),
                         [](const ::testing::TestParamInfo<LatencyCase> &info) {
                           return std::string(info.param.name);
                         });

enum class PeerLoss { freeze, kill };

void PrintTo(PeerLoss p, std::ostream *os) { *os << (p == PeerLoss::freeze ? "frozen" : "killed"); }

class DeadPeer : public ::testing::TestWithParam<PeerLoss> {};

// A peer that stops acknowledging mid-stream ends the run in order, with
// status 0, within 10 s, through whichever of the two detections is first;
// either way the line names the timeout, as the last line of the run.
TEST_P(DeadPeer, EndsTheRunWithinTenSeconds)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  TestListener listener;
  ASSERT_TRUE(listener.start());
  Child k = start_korvanta({live_pipeline_file(), "127.0.0.1", listener.port_text(), "-l", "200"});
  ASSERT_TRUE(wait_for_stderr(k, kConnectedLine, 5000)) << k.err;
  // Acknowledgements have been coming for a while: a third of a second of stream.
  ASSERT_TRUE(wait_for_file_size(k, listener.data_path, 20 * kPayload, 5000)) << k.err;
  long lost_at = now_ms();
  if (GetParam() == PeerLoss::freeze)
    listener.freeze();
  else
    listener.kill_now();
  RunResult r = finish(k, 15000);
  long took = now_ms() - lost_at;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  // From the peer's loss; catches a forced exit a second late after the 6 s
  // of the acknowledgement watchdog (10 s), which an instrumented build's
  // slow teardown may reach. A plain build's 7 s also catch an end that waits
  // the teardown's fixed 2.5 s for the peer that is gone (libsrt's 5 s idle
  // timeout and 2.5 s).
  EXPECT_LE(took, bound_below(7000, 6000 + 3000 + 1000));
  EXPECT_TRUE(r.err.ends_with("\nThe SRT connection timed out, exiting\n")) << r.err;
  EXPECT_EQ(r.err.find("The SRT connection failed"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeadPeer, ::testing::Values(PeerLoss::freeze, PeerLoss::kill),
                         [](const ::testing::TestParamInfo<PeerLoss> &info) {
                           return std::string(info.param == PeerLoss::freeze ? "frozen" : "killed");
                         });

// A source that is not live and faster than any link (zeros as fast as they can be made)
// fills libsrt's send buffer, which holds the streaming thread in its send: the stall check
// names the full buffer, not a pipeline that stalled; the run still ends in order.
TEST(FastSource, FullSendBufferIsNamed)
{
  if (!have_elements({"fakesrc", "appsink"}))
    GTEST_SKIP() << "fakesrc or appsink missing";
  TestListener listener;
  ASSERT_TRUE(listener.start());
  std::string file = write_temp_file("fast-source.pipeline",
                                     "fakesrc sizetype=fixed sizemax=65536 filltype=zero ! appsink name=appsink");
  Child k = start_korvanta({file, "127.0.0.1", listener.port_text()});
  ASSERT_TRUE(wait_for_stderr(k, kConnectedLine, 5000)) << k.err;
  RunResult r = finish(k, 20000);
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_occurrences(r.err, "The SRT send buffer stayed full: the source delivers faster than the link "
                                     "takes, exiting\n"),
            1)
      << r.err;
  EXPECT_EQ(r.err.find("Pipeline stall detected"), std::string::npos) << r.err;
}

// A run that connects, streams and ends by end of stream ends the process
// through main's teardown, which runs the leak check of a sanitizer build
// before it bypasses the library destructors; elsewhere valgrind checks it.
// Either way a leak on the streaming path fails the run.
TEST(OrderlyEnd, StreamingRunLeaksNothingOfOurOwn)
{
#if defined(KORVANTA_SANITIZE_THREAD)
  GTEST_SKIP() << "ThreadSanitizer has no leak check";
#endif
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc or appsink missing";
  std::vector<std::string> prefix;
#if !defined(KORVANTA_SANITIZE_ADDRESS)
  if (access("/usr/bin/valgrind", X_OK) != 0)
    GTEST_SKIP() << "valgrind is not installed";
  prefix = {"valgrind", "-q", "--leak-check=full", "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
            "--error-exitcode=99", std::string("--suppressions=") + KORVANTA_SOURCE_DIR + "/tests/data/valgrind.supp"};
#endif
  TestListener listener;
  ASSERT_TRUE(listener.start());
  // Raw frames of a fixed size, cheap enough for valgrind; 1728 bytes each,
  // so the stream ends with a partial payload for the final one.
  std::string text = "videotestsrc num-buffers=40 ! video/x-raw,format=GRAY8,width=48,height=36,framerate=25/1"
                     " ! appsink name=appsink sync=false";
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {korvanta_bin(), write_temp_file("leak-stream.pipeline", text + "\n"), "127.0.0.1",
                           listener.port_text(), "-l", "200"});
  RunResult r = run_program(argv, 120000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(kConnectedLine), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gstreamer eos from pipeline0\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
  EXPECT_TRUE(listener.wait_for("connection closed", 5000)) << listener.child.err;
  EXPECT_EQ(read_file(listener.data_path).size(), 40u * 48 * 36);
}

// gst-libav brings a second build of libsrt into the process (through
// libavformat); an orderly end must still be status 0, not a crash while
// the libraries are unloaded.
TEST(OrderlyEnd, StatusZeroWithLibavLoaded)
{
  if (!have_elements({"audiotestsrc", "avenc_aac", "aacparse", "mpegtsmux", "appsink"}))
    GTEST_SKIP() << "gst-libav or mpegtsmux missing";
  TestListener listener;
  ASSERT_TRUE(listener.start());
  std::string pipeline = write_temp_file("libav.pipeline",
                                         "audiotestsrc is-live=true ! audioconvert ! avenc_aac ! aacparse ! "
                                         "mpegtsmux alignment=7 ! appsink name=appsink sync=false\n");
  for (int signum : {SIGINT, SIGTERM}) {
    Child k = start_korvanta({pipeline, "127.0.0.1", listener.port_text(), "-l", "200"});
    ASSERT_TRUE(wait_for_stderr(k, kConnectedLine, 5000)) << k.err;
    ASSERT_TRUE(listener.wait_for("first payload", 5000));
    // The stream has been flowing for a moment (a few tenths of a second of audio).
    long before = bytes_in_file(listener.data_path);
    ASSERT_TRUE(wait_for_file_size(k, listener.data_path, before + 4 * kPayload, 5000)) << k.err;
    kill(k.pid, signum);
    RunResult r = finish(k, 5000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << "signal " << signum << ": " << r.err;
    listener.child.err.clear();
  }
}

// korvanta with its standard error on a descriptor of the test's choice
// (a pipe nobody reads, a pipe without a reader), standard input and output
// on /dev/null. It owns the process: killed and reaped on every path.
struct RawKorvanta {
  pid_t pid = -1;
  bool reaped = false;
  int wait_status = 0;

  RawKorvanta() = default;
  RawKorvanta(const RawKorvanta &) = delete;
  RawKorvanta &operator=(const RawKorvanta &) = delete;

  bool start(const std::vector<std::string> &args, int err_fd)
  {
    std::vector<std::string> argv{korvanta_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err_fd, 2);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    return pid > 0;
  }

  // Waits up to wait_ms(timeout_ms) for the end; true when it ended.
  bool wait_end(long timeout_ms)
  {
    long deadline = now_ms() + wait_ms(timeout_ms);
    while (!reaped && now_ms() < deadline) {
      if (waitpid(pid, &wait_status, WNOHANG) == pid)
        reaped = true;
      else
        usleep(5000);
    }
    return reaped;
  }

  int status() const
  {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  }

  ~RawKorvanta()
  {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, &wait_status, 0);
    }
  }
};

// A pipe for korvanta's standard error; both ends close with the test.
struct ErrPipe {
  int fds[2] = {-1, -1};
  bool open_pipe() { return pipe2(fds, O_CLOEXEC) == 0; }
  void close_end(int i)
  {
    if (fds[i] >= 0)
      close(fds[i]);
    fds[i] = -1;
  }
  ~ErrPipe()
  {
    close_end(0);
    close_end(1);
  }

  // Reads what is there into text until it holds what; false after wait_ms(timeout_ms).
  bool read_until(std::string &text, const std::string &what, long timeout_ms)
  {
    long deadline = now_ms() + wait_ms(timeout_ms);
    while (text.find(what) == std::string::npos && now_ms() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 20) == 1) {
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
          return false;
        text.append(buf, static_cast<size_t>(n));
      }
    }
    return text.find(what) != std::string::npos;
  }

  // Fills the pipe to the brim through a description of its own, so that
  // the writer's next line blocks; bytes written.
  long fill()
  {
    int w = open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0)
      return -1;
    long total = 0;
    std::string block(4096, '#');
    for (int i = 0; i < 100000; ++i) {
      ssize_t n = write(w, block.data(), block.size());
      if (n <= 0)
        break;
      total += n;
    }
    close(w);
    return total;
  }
};

// The system call a thread of the process is blocked in, -1 when it runs.
long blocked_in(pid_t pid, pid_t tid)
{
  long call = -1;
  std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall") >> call;
  return call;
}

// A journal that stopped reading, for a connected run: korvanta's standard
// error is a pipe that the test fills when it wants the next line to block.
class BlockedStandardError : public testing::Test {
protected:
  TestListener listener;
  ErrPipe err;
  RawKorvanta k;
  // the bitrate settings file, which a test takes away to make the main loop write
  std::string settings;

  void SetUp() override
  {
#if defined(KORVANTA_SANITIZE_THREAD)
    // TSan holds a signal back until the thread leaves the write it is blocked in.
    GTEST_SKIP() << "the forced exit cannot interrupt a blocked write under TSan";
#endif
    if (!have_elements({"videotestsrc", "appsink"}))
      GTEST_SKIP() << "videotestsrc missing";
    ASSERT_TRUE(listener.start());
    ASSERT_TRUE(err.open_pipe());
    settings = write_temp_file("blocked-" + std::to_string(getpid()) + ".bitrate", "500000\n6000000\n");
    ASSERT_TRUE(k.start({live_pipeline_file(), "127.0.0.1", listener.port_text(), "-l", "200", "-b", settings},
                        err.fds[1]));
    std::string text;
    ASSERT_TRUE(err.read_until(text, kConnectedLine, 5000)) << text;
  }

  void TearDown() override
  {
    if (!settings.empty())
      unlink(settings.c_str());
  }

  // Fills the pipe, then makes the main loop write a line of its own: a
  // reload whose settings file is gone says so, and blocks in that write.
  void block_the_main_loop()
  {
    ASSERT_GT(err.fill(), 0);
    ASSERT_EQ(unlink(settings.c_str()), 0);
    kill(k.pid, SIGHUP);
    long deadline = now_ms() + wait_ms(5000);
    while (blocked_in(k.pid, k.pid) != SYS_write && now_ms() < deadline)
      usleep(20000);
    ASSERT_EQ(blocked_in(k.pid, k.pid), SYS_write) << "the main thread never blocked in a write";
  }
};

// A journal that stopped reading: korvanta's standard error blocks. The
// forced exit is armed before any ending line is written, so the run still
// ends in its bound once the peer is gone (libsrt's 5 s idle timeout, then
// the 3 s of the forced exit), instead of hanging in the write.
TEST_F(BlockedStandardError, DeadPeerEndsWithinTheForcedExit)
{
  long deadline = now_ms() + wait_ms(5000);
  while (bytes_in_file(listener.data_path) < 20 * kPayload && now_ms() < deadline)
    usleep(5000);
  ASSERT_GE(bytes_in_file(listener.data_path), 20 * kPayload);
  ASSERT_GT(err.fill(), 0);
  long lost_at = now_ms();
  listener.kill_now();
  ASSERT_TRUE(k.wait_end(5000 + 3000 + 2000)) << "still running " << now_ms() - lost_at << " ms after the peer died";
  EXPECT_EQ(k.status(), 0);
  std::cout << "[ FIGURES  ] ended " << now_ms() - lost_at << " ms after the peer died\n";
}

// The same journal, and the main loop blocked in a write of its own:
// SIGTERM arms the forced exit in its handler, so it ends the run anyway.
TEST_F(BlockedStandardError, TermEndsTheRunWhileTheMainLoopIsBlocked)
{
  ASSERT_NO_FATAL_FAILURE(block_the_main_loop());
  long signalled = now_ms();
  kill(k.pid, SIGTERM);
  ASSERT_TRUE(k.wait_end(3000 + 1500)) << "still running " << now_ms() - signalled << " ms after SIGTERM";
  long took = now_ms() - signalled;
  EXPECT_EQ(k.status(), 0);
  // The forced exit, not an orderly end: that one needs the main loop.
  EXPECT_GE(took, 3000 - 100);
}

// The journal reads again after SIGTERM, so the main loop gets to its stop
// late, and the receiver has stopped acknowledging: the bound that the
// signal armed still holds, counted from the signal and not from the late
// stop, and the teardown's wait ends by it too.
TEST_F(BlockedStandardError, LateStopKeepsTheSignalsBound)
{
  ASSERT_NO_FATAL_FAILURE(block_the_main_loop());
  listener.freeze();
  long signalled = now_ms();
  kill(k.pid, SIGTERM);
  // 2 s of the 3 s pass with the main loop held; then the journal reads.
  usleep(2000 * 1000);
  ASSERT_EQ(blocked_in(k.pid, k.pid), SYS_write) << "the main thread left the write by itself";
  std::string rest;
  err.read_until(rest, "\x01never\x01", 100);
  long deadline = now_ms() + wait_ms(3000 + 1000);
  while (!k.wait_end(20) && now_ms() < deadline)
    err.read_until(rest, "\x01never\x01", 20);
  ASSERT_TRUE(k.wait_end(20)) << "still running " << now_ms() - signalled << " ms after SIGTERM";
  long took = now_ms() - signalled;
  EXPECT_EQ(k.status(), 0);
  // Counted from the late stop, the wait for the frozen receiver would last
  // until 4.5 s and the forced exit would come at 5 s; from the signal, the
  // wait ends at 2.5 s.
  // From the signal; catches the count from the late stop, whose wait
  // would end at 4.5 s.
  EXPECT_LT(took, bound_below(3000 + 500, 4500)) << "ended " << took << " ms after SIGTERM";
  std::cout << "[ FIGURES  ] ended " << took << " ms after SIGTERM, the main loop held for 2000 ms\n";
}

// A standard error without a reader (korvanta ... 2>&1 | head -n 12 after
// head ended): the lines are dropped, no SIGPIPE ends the run, and the
// orderly end still delivers the whole stream.
TEST(ClosedStandardError, NoSigpipeAndTheStreamIsDelivered)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc or appsink missing";
  TestListener listener;
  ASSERT_TRUE(listener.start());
  ErrPipe err;
  ASSERT_TRUE(err.open_pipe());
  err.close_end(0);
  // 1728-byte frames: the stream ends with a partial payload for the final one.
  std::string text = "videotestsrc num-buffers=40 ! video/x-raw,format=GRAY8,width=48,height=36,framerate=25/1"
                     " ! appsink name=appsink sync=false";
  RawKorvanta k;
  ASSERT_TRUE(k.start({write_temp_file("closed-stderr.pipeline", text + "\n"), "127.0.0.1", listener.port_text(),
                       "-l", "200"},
                      err.fds[1]));
  err.close_end(1);
  ASSERT_TRUE(k.wait_end(10000));
  EXPECT_EQ(k.status(), 0) << "141 is SIGPIPE";
  EXPECT_TRUE(listener.wait_for("connection closed", 5000)) << listener.child.err;
  EXPECT_EQ(bytes_in_file(listener.data_path), 40 * 48 * 36);
  std::vector<int> sizes = read_sizes(listener.sizes_path);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), 40 * 48 * 36 % kPayload);
}

// A source whose first buffer takes 6 s (a grabber locking onto its
// signal) streams: the first buffer has a grace of its own.
TEST(SlowStart, FirstBufferAfterSixSecondsStreams)
{
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  FifoFeeder feeder;
  ASSERT_TRUE(feeder.open_fifo(scratch_dir() + "/fifo-slow-start"));
  std::string pipeline = write_temp_file("slow-start.pipeline", "filesrc location=" + feeder.path +
                                                                    " blocksize=1316 ! identity sleep-time=1316"
                                                                    " ! appsink name=appsink\n");
  TestListener listener;
  ASSERT_TRUE(listener.start());
  Child k = start_korvanta({pipeline, "127.0.0.1", listener.port_text(), "-l", "200"});
  ASSERT_TRUE(wait_for_stderr(k, kConnectedLine, 5000)) << k.err;
  // Nothing happens for 6 s: the source has nothing yet.
  keep_running(k, 6000);
  ASSERT_TRUE(process_alive(k.pid)) << k.err;
  std::string fixture = read_file(random_fixture("slow-start-fixture", 1316 * 1500));
  feeder.feed(fixture, 1316);
  EXPECT_TRUE(wait_for_file_size(k, listener.data_path, static_cast<long>(fixture.size()), 15000))
      << bytes_in_file(listener.data_path);
  feeder.close_fifo();
  RunResult r = finish(k, 10000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Pipeline stall detected"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gstreamer eos from"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(listener.data_path) == fixture);
}

// Without an element named appsink nothing of SRT happens, not even an attempt.
TEST(NoAppsink, NoSrtActivity)
{
  if (!have_elements({"videotestsrc", "fakesink"}))
    GTEST_SKIP() << "videotestsrc missing";
  TestListener listener;
  ASSERT_TRUE(listener.start());
  std::string pipeline = write_temp_file("no-appsink.pipeline",
                                         "videotestsrc num-buffers=20 ! video/x-raw,width=64,height=48 ! "
                                         "fakesink name=sink\n");
  RunResult r = run_korvanta({pipeline, "127.0.0.1", listener.port_text()}, 10000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("gstreamer eos from"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("SRT"), std::string::npos) << r.err;
  EXPECT_TRUE(stderr_stays_without(listener.child, "offered", 300)) << listener.child.err;

  // Not even the address is looked at.
  r = run_korvanta({pipeline, "127.0.0.1", "korvanta-no-such-service"}, 10000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("SRT"), std::string::npos) << r.err;
}

// A host name with several addresses, from a private /etc/hosts in a mount
// namespace of the child's own, so that no name server is ever asked.
class SeveralAddresses : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a mount namespace";
    if (system("unshare --mount true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "mount namespaces not available";
    if (!have_elements({"videotestsrc", "appsink"}))
      GTEST_SKIP() << "videotestsrc missing";
    hosts_ = write_temp_file("hosts-" + std::to_string(getpid()), "::1 korvanta-multi\n127.0.0.1 korvanta-multi\n");
    // The resolver's order for these two: ::1 first, then 127.0.0.1.
    RunResult order = run_program({"unshare", "--mount", "sh", "-c",
                                   "mount --bind " + hosts_ + " /etc/hosts && getent ahosts korvanta-multi"},
                                  5000);
    if (order.out.find("::1") == std::string::npos || order.out.find("::1") > order.out.find("127.0.0.1"))
      GTEST_SKIP() << "resolver does not give ::1 before 127.0.0.1: " << order.out;
  }

  Child start(const std::string &port)
  {
    return start_program({"unshare", "--mount", "sh", "-c",
                          "mount --bind " + hosts_ + " /etc/hosts && exec " + korvanta_bin() + " " +
                              live_pipeline_file() + " korvanta-multi " + port});
  }

  std::string hosts_;
};

// The first address is silent; the second one, tried next in the same
// attempt, connects.
TEST_F(SeveralAddresses, LaterAddressConnectsWhenTheFirstIsSilent)
{
  TestListener v4;
  ASSERT_TRUE(v4.start());
  Child k = start(v4.port_text());
  EXPECT_TRUE(wait_for_stderr(k, "SRT connected to korvanta-multi:" + v4.port_text(), 8000)) << k.err;
  EXPECT_EQ(k.err.find("Failed to establish"), std::string::npos) << k.err;
  kill(k.pid, SIGINT);
  finish(k, 5000);
}

// The first address that connects wins; the second is never asked.
TEST_F(SeveralAddresses, FirstAddressWins)
{
  TestListener v6;
  if (!v6.start({}, "::1"))
    GTEST_SKIP() << "no IPv6 loopback";
  // The same port number in the other family.
  TestListener v4;
  ASSERT_TRUE(v4.start({"--port", v6.port_text()}));
  ASSERT_EQ(v4.port, v6.port);
  Child k = start(v6.port_text());
  EXPECT_TRUE(wait_for_stderr(k, kConnectedLine, 5000)) << k.err;
  EXPECT_TRUE(v6.wait_for("accepted", 2000));
  kill(k.pid, SIGINT);
  finish(k, 5000);
  EXPECT_EQ(v4.child.err.find("offered"), std::string::npos) << v4.child.err;
}

// When every address fails, the reason shown is the last address's.
TEST_F(SeveralAddresses, LastAddressGivesTheReason)
{
  TestListener v6;
  if (!v6.start({"--reject", "1403"}, "::1"))
    GTEST_SKIP() << "no IPv6 loopback";
  // 127.0.0.1 on that port holds no listener: it times out after ::1 refused.
  Child k = start(v6.port_text());
  EXPECT_TRUE(wait_for_stderr(k, "Failed to establish an SRT connection: connection timed out. Retrying...\n", 8000))
      << k.err;
  EXPECT_TRUE(v6.wait_for("rejected with 1403", 1000));
  EXPECT_EQ(k.err.find("rejected by the listener: access denied (code 1403)"), std::string::npos) << k.err;
  kill(k.pid, SIGTERM);
  finish(k, 3000);
}

} // namespace
