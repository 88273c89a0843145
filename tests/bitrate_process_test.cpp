// Process-level tests of bitrate control: the settings file, the encoder's first value, SIGHUP.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <srt/srt.h>
#include <thread>
#include <unistd.h>

#include "test_support.hpp"

namespace {

const std::string kUsage = kUsageText;

const std::string kNoEncoder = "Failed to get an encoder element from the pipeline, no dynamic bitrate control\n";

// The recorder plug-in, and a registry of these tests' own so that adding
// the plug-in path does not make other tests rescan theirs.
std::vector<std::string> recorder_env()
{
  return {"GST_PLUGIN_PATH=" BITRATE_RECORDER_PLUGIN_DIR};
}

class BitrateProcess : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    setenv("GST_REGISTRY", KORVANTA_BUILD_DIR "/gst-registry-bitrate.bin", 1);
  }

  void SetUp() override
  {
    name_ = testing::UnitTest::GetInstance()->current_test_info()->name();
    log_ = scratch_dir() + "/" + name_ + ".writes";
    unlink(log_.c_str());
  }

  std::string file(const std::string &suffix, const std::string &text)
  {
    return write_temp_file(name_ + suffix, text);
  }

  // The values the recorder saw, one per write.
  std::vector<long> writes() const
  {
    std::vector<long> values;
    std::ifstream f(log_);
    long v;
    while (f >> v)
      values.push_back(v);
    return values;
  }

  std::string name_;
  std::string log_;
};

TEST_F(BitrateProcess, MissingSettingsFile)
{
  std::string text = "fakesrc num-buffers=1 ! fakesink";
  std::string pipeline = file(".pipeline", text);
  std::string missing = scratch_dir() + "/no-such-bitrate-file";
  RunResult r = run_korvanta({pipeline, "127.0.0.1", "9", "-b", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Gstreamer pipeline: " + text + "\n" + "Failed to read the bitrate settings file " + missing +
                       ": No such file or directory\n" + kUsage);
}

TEST_F(BitrateProcess, InvalidSettingsFiles)
{
  std::string text = "fakesrc num-buffers=1 ! fakesink";
  std::string pipeline = file(".pipeline", text);
  const struct {
    const char *content, *reason;
  } cases[] = {
      {"6e6\n8000000\n", "line 1, the minimum, reads as 6, below the lowest, 300000"},
      {"500000\n30000001\n", "line 2, the maximum, reads as 30000001, above the highest, 30000000"},
      {"", "the file is empty"},
      {"500000\n", "line 2, the maximum, is missing"},
      {"500000", "a single line: line 2, the maximum, is missing"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    std::string settings = file(".bitrate", c.content);
    RunResult r = run_korvanta({pipeline, "127.0.0.1", "9", "-b", settings});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Gstreamer pipeline: " + text + "\n" + "Failed to read valid bitrate settings from " +
                         settings + ": " + c.reason + "\n" + kUsage);
  }
}

// Without an appsink there is no SRT: the pipeline runs to its end.
TEST_F(BitrateProcess, DefaultMaximumReachesABpsEncoder)
{
  std::string text = "fakesrc num-buffers=3 ! bitraterecorder log=" + log_ + " name=venc_bps ! fakesink";
  RunResult r = run_korvanta({file(".pipeline", text), "127.0.0.1", "9"}, 20000, recorder_env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("Gstreamer pipeline: " + text + "\nMax bitrate: 6000000\n"), 0u) << r.err;
  EXPECT_EQ(count_occurrences(r.err, "Max bitrate"), 1);
  EXPECT_EQ(count_occurrences(r.err, kNoEncoder), 0);
  EXPECT_EQ(writes(), std::vector<long>{6000000});
}

TEST_F(BitrateProcess, FileMaximumReachesAKbpsEncoderUncut)
{
  std::string text = "fakesrc num-buffers=3 ! bitraterecorder log=" + log_ + " name=venc_kbps ! fakesink";
  std::string settings = file(".bitrate", "500000\n2555000");
  RunResult r = run_korvanta({file(".pipeline", text), "127.0.0.1", "9", "-b", settings}, 20000, recorder_env());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("\nMax bitrate: 2555000\n"), std::string::npos) << r.err;
  EXPECT_EQ(writes(), std::vector<long>{2555});
}

TEST_F(BitrateProcess, MinimumAboveMaximumStartsAtTheMaximum)
{
  std::string text = "fakesrc num-buffers=3 ! bitraterecorder log=" + log_ + " name=venc_bps ! fakesink";
  std::string settings = file(".bitrate", "6000000\n300000\n");
  RunResult r = run_korvanta({file(".pipeline", text), "127.0.0.1", "9", "-b", settings}, 20000, recorder_env());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("\nMax bitrate: 300000\n"), std::string::npos) << r.err;
  EXPECT_EQ(writes(), std::vector<long>{300000});
}

TEST_F(BitrateProcess, NoEncoderStillStreams)
{
  std::string text = "fakesrc num-buffers=3 ! bitraterecorder log=" + log_ + " name=venc ! fakesink";
  RunResult r = run_korvanta({file(".pipeline", text), "127.0.0.1", "9"}, 20000, recorder_env());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Max bitrate: 6000000\n" + kNoEncoder), std::string::npos) << r.err;
  EXPECT_EQ(count_occurrences(r.err, kNoEncoder), 1);
  EXPECT_NE(r.err.find("gstreamer eos from"), std::string::npos) << r.err;
  EXPECT_TRUE(writes().empty());
}

// x264 records its rate control settings in the stream, so the value that
// reached the real encoder can be read back from its output.
TEST_F(BitrateProcess, X264encReceivesKilobits)
{
  RunResult probe = run_program({"gst-inspect-1.0", "--exists", "x264enc"}, 10000);
  if (probe.status != 0)
    GTEST_SKIP() << "x264enc is not installed";
  std::string out = scratch_dir() + "/" + name_ + ".h264";
  std::string text = "videotestsrc num-buffers=2 ! x264enc name=venc_kbps bitrate=1234 ! filesink location=" + out;
  std::string settings = file(".bitrate", "500000\n2500000\n");
  RunResult r = run_korvanta({file(".pipeline", text), "127.0.0.1", "9", "-b", settings});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream f(out, std::ios::binary);
  std::stringstream bytes;
  bytes << f.rdbuf();
  EXPECT_NE(bytes.str().find(" bitrate=2500 "), std::string::npos);
  EXPECT_EQ(bytes.str().find(" bitrate=1234 "), std::string::npos);
}

// SIGHUP is taken on the main loop and never ends the program; a reload is silent.
TEST_F(BitrateProcess, SighupIsSilentAndKeepsRunning)
{
  std::string text = "videotestsrc is-live=true ! bitraterecorder log=" + log_ + " name=venc_bps ! fakesink";
  std::string settings = file(".bitrate", "500000\n6000000\n");
  struct Round {
    const char *rewrite; // nullptr: no -b at all
    bool with_file;
  };
  for (Round round : {Round{"700000\n3000000\n", true}, Round{"garbage\n", true}, Round{nullptr, false}}) {
    SCOPED_TRACE(round.rewrite ? round.rewrite : "no -b");
    unlink(log_.c_str());
    std::vector<std::string> args{file(".pipeline", text), "127.0.0.1", "9"};
    if (round.with_file) {
      file(".bitrate", "500000\n6000000\n");
      args.insert(args.end(), {"-b", settings});
    }
    Child child = start_korvanta(args, recorder_env());
    ASSERT_TRUE(wait_for_stderr(child, "not removing PTS jitter\n", 10000)) << child.err;
    std::string before = child.err;
    if (round.rewrite)
      file(".bitrate", round.rewrite);
    for (int i = 0; i < 2; ++i) {
      kill(child.pid, SIGHUP);
      keep_running(child, 300); // collects what comes meanwhile
    }
    // still running after the signals, and nothing printed by them
    EXPECT_TRUE(process_alive(child.pid));
    EXPECT_EQ(child.err, before);
    kill(child.pid, SIGTERM);
    RunResult r = finish(child, 10000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err.substr(0, before.size()), before);
    EXPECT_EQ(r.err.find("bitrate", before.size()), std::string::npos) << r.err;
    // without housekeeping nothing but the start-up value is ever written
    EXPECT_EQ(writes(), std::vector<long>{6000000});
  }
}

// A SIGHUP during the start-up (GStreamer's initialisation, the pipeline's build: a
// "systemctl reload" right after the start) neither ends the process nor is lost: it is
// served once the main loop runs, as one that comes while connecting. The signals come from
// the moment korvanta's main has run its first lines (SIGPIPE ignored) until the reload is
// attached ("Max bitrate" follows it).
TEST_F(BitrateProcess, SighupDuringStartupIsServedLater)
{
  std::string text = "videotestsrc is-live=true ! bitraterecorder log=" + log_ + " name=venc_bps ! fakesink";
  std::string settings = file(".bitrate", "500000\n6000000\n");
  Child child = start_korvanta({file(".pipeline", text), "127.0.0.1", "9", "-b", settings}, recorder_env());
  ASSERT_TRUE(wait_for_signal_ignored(child, SIGPIPE, 10000)) << child.err;
  int sent = 0;
  for (long end = now_ms() + wait_ms(10000); now_ms() < end && process_alive(child.pid) &&
                                               child.err.find("Max bitrate") == std::string::npos;) {
    kill(child.pid, SIGHUP);
    ++sent;
    keep_running(child, 1);
  }
  EXPECT_GT(sent, 0);
  // The reload works as ever once the start-up is through.
  unlink(settings.c_str());
  ASSERT_TRUE(wait_for_stderr(child, "not removing PTS jitter\n", 10000)) << child.err;
  kill(child.pid, SIGHUP);
  ASSERT_TRUE(wait_for_stderr(child, "Failed to reload the bitrate settings file " + settings, 10000)) << child.err;
  RunResult r = stop_child(child, SIGTERM, 10000);
  EXPECT_EQ(r.status, 0) << "sent " << sent << " SIGHUPs: " << r.err;
}

// An SRT listener on loopback that takes one caller and reads whatever it sends.
class SrtSink {
public:
  SrtSink()
  {
    srt_startup();
    listener_ = srt_create_socket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (srt_bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || srt_listen(listener_, 1) != 0)
      return;
    int len = sizeof addr;
    srt_getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~SrtSink()
  {
    done_ = true;
    if (thread_.joinable())
      thread_.join();
    srt_close(listener_);
  }

  int port() const { return port_; }
  long bytes() const { return bytes_; }

private:
  void run()
  {
    int eid = srt_epoll_create();
    int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    srt_epoll_add_usock(eid, listener_, &events);
    SRTSOCKET peer = SRT_INVALID_SOCK;
    char buf[1500];
    while (!done_) {
      if (peer == SRT_INVALID_SOCK) {
        SRTSOCKET ready[1];
        int n = 1;
        if (srt_epoll_wait(eid, ready, &n, nullptr, nullptr, 50, nullptr, nullptr, nullptr, nullptr) > 0) {
          peer = srt_accept(listener_, nullptr, nullptr);
          int timeout = 50;
          if (peer != SRT_INVALID_SOCK)
            srt_setsockflag(peer, SRTO_RCVTIMEO, &timeout, sizeof timeout);
        }
        continue;
      }
      int got = srt_recv(peer, buf, sizeof buf);
      if (got > 0)
        bytes_ += got;
      else if (srt_getsockstate(peer) != SRTS_CONNECTED)
        break;
    }
    if (peer != SRT_INVALID_SOCK)
      srt_close(peer);
    srt_epoll_release(eid);
  }

  SRTSOCKET listener_ = SRT_INVALID_SOCK;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

class BitrateController : public BitrateProcess {
protected:
  // A small raw picture is enough traffic for SRT and needs no encoder plug-in.
  std::string pipeline(const char *encoder_name)
  {
    return file(".pipeline", std::string("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! "
                                         "bitraterecorder log=") +
                                 log_ + " name=" + encoder_name + " ! appsink name=appsink");
  }

  bool wait_writes_beyond(size_t count, int timeout_ms)
  {
    long deadline = now_ms() + wait_ms(timeout_ms);
    while (now_ms() < deadline) {
      if (writes().size() > count)
        return true;
      usleep(20000);
    }
    return false;
  }

  // Waits for the stream to flow: the listener has received data.
  static bool wait_for_bytes(const SrtSink &sink, int timeout_ms)
  {
    long deadline = now_ms() + wait_ms(timeout_ms);
    while (sink.bytes() == 0 && now_ms() < deadline)
      usleep(20000);
    return sink.bytes() > 0;
  }
};

// The limits pinned to one value keep the controller silent; each reload then
// shows up as the write of the next step, in the encoder's unit.
TEST_F(BitrateController, ReloadChangesTheLimitsAndTheNextStepClamps)
{
  SrtSink sink;
  ASSERT_GT(sink.port(), 0);
  std::string settings = file(".bitrate", "6000000\n6000000\n");
  Child child = start_korvanta({pipeline("venc_kbps"), "127.0.0.1", std::to_string(sink.port()), "-b", settings},
                               recorder_env());
  ASSERT_TRUE(wait_for_bytes(sink, 10000)) << child.err;
  keep_running(child, 1000); // a second of controller steps
  EXPECT_EQ(writes(), std::vector<long>{6000});
  std::string before = child.err;

  // a broken file: nothing printed, nothing changes
  file(".bitrate", "6000000\n");
  kill(child.pid, SIGHUP);
  keep_running(child, 1000);
  EXPECT_EQ(writes(), std::vector<long>{6000});

  // a lower maximum: the next step writes it, and nothing above it follows
  file(".bitrate", "300000\n2500000\n");
  kill(child.pid, SIGHUP);
  ASSERT_TRUE(wait_writes_beyond(1, 2000));
  keep_running(child, 1000);
  std::vector<long> after_lower = writes();
  for (size_t i = 1; i < after_lower.size(); ++i) {
    EXPECT_LE(after_lower[i], 2500);
    EXPECT_GE(after_lower[i], 300);
    EXPECT_EQ(after_lower[i] % 100, 0);
  }

  // a higher minimum: the next step brings the bitrate up to it at least
  file(".bitrate", "4000000\n8000000\n");
  kill(child.pid, SIGHUP);
  ASSERT_TRUE(wait_writes_beyond(after_lower.size(), 2000));
  std::vector<long> after_raise = writes();
  EXPECT_GE(after_raise[after_lower.size()], 4000);
  EXPECT_LE(after_raise[after_lower.size()], 8000);

  EXPECT_TRUE(process_alive(child.pid));
  kill(child.pid, SIGTERM);
  RunResult r = finish(child, 10000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.substr(0, before.size()), before);
  EXPECT_EQ(r.err.find("bitrate", before.size()), std::string::npos) << r.err;
}

// Until SRT has measured the RTT it reports 100 ms; with a latency of 100 ms
// that is above latency / 3, so the controller resets to the minimum (and
// again after each increase while the placeholder lasts). Once the real RTT
// is known it climbs in increases of 1/30 + 30 kbit/s every 500 ms, each
// written cut to 100 kbit/s.
TEST_F(BitrateController, ResetThenClimbOnALowLatencyLink)
{
  SrtSink sink;
  ASSERT_GT(sink.port(), 0);
  std::string settings = file(".bitrate", "500000\n3000000\n");
  Child child = start_korvanta(
      {pipeline("venc_bps"), "127.0.0.1", std::to_string(sink.port()), "-b", settings, "-l", "100"}, recorder_env());
  ASSERT_TRUE(wait_for_bytes(sink, 10000)) << child.err;
  // The writes after the last reset to the minimum. On a loaded machine a
  // late RTT spike on loopback resets it once more; the climb then starts
  // again from there, so the run goes on until one is seen.
  auto after_last_reset = [this]() {
    std::vector<long> w = writes();
    size_t i = w.size();
    while (i > 0 && w[i - 1] != 500000)
      --i;
    return i == 0 ? std::vector<long>{} : std::vector<long>(w.begin() + static_cast<long>(i), w.end());
  };
  keep_running(child, 3500);
  // Bounded by the test's own timeout rather than stretched with the load:
  // a run that keeps resetting for this long fails as it did before.
  long deadline = now_ms() + 8000;
  while (after_last_reset().size() < 2 && now_ms() < deadline)
    keep_running(child, 200);
  kill(child.pid, SIGTERM);
  RunResult r = finish(child, 10000);
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<long> w = writes();
  ASSERT_GE(w.size(), 3u) << r.err;
  EXPECT_EQ(w[0], 3000000); // start-up
  EXPECT_EQ(w[1], 500000);  // reset
  for (long v : w) {
    EXPECT_GE(v, 500000);
    EXPECT_LE(v, 3000000);
    EXPECT_EQ(v % 100000, 0);
  }
  // From 500000 the exact values run 546666, 594888, 644717, 696207, 749413,
  // 804393, 861206, 919912, 980575, 1043260; the first two are still written
  // as 500000, so the climb shows after the last 500000.
  const std::vector<long> climb{600000, 600000, 700000, 800000, 800000, 900000, 900000, 1000000};
  size_t last_min = w.size() - 1;
  while (w[last_min] != 500000)
    --last_min;
  std::vector<long> tail(w.begin() + static_cast<long>(last_min) + 1, w.end());
  ASSERT_GE(tail.size(), 2u) << "no climb after the last reset";
  ASSERT_LE(tail.size(), climb.size());
  EXPECT_EQ(tail, std::vector<long>(climb.begin(), climb.begin() + static_cast<long>(tail.size())));
}

// The hardware encoders' ways, each through a test element that has only
// that property set: MPP's "bps" with "bps-min" and "bps-max" (kept at the
// file's half and five quarters of bps), V4L2's "extra-controls" (its other
// fields kept). Each gets the start value, the lower maximum of a reload
// and the climb once the maximum is raised again, in bit/s.
struct RateWayCase {
  const char *name;
  const char *element; // launch text of the encoder; the log property follows
  // one write per line of the log: the rate it carried, or -1 for a line
  // that is no rate write; a line that breaks the case's rule fails. The
  // two numbers carry what the lines before it wrote.
  std::function<long(const std::string &line, long &first, long &second)> rate;
};

long bps_line(const std::string &line, long &bps, long &min)
{
  long value = std::stol(line.substr(line.find(' ') + 1));
  if (line.rfind("bps ", 0) == 0) {
    bps = value;
    return value;
  }
  if (line.rfind("bps-min ", 0) == 0) {
    EXPECT_EQ(value, bps / 2) << line;
    min = value;
  } else if (line.rfind("bps-max ", 0) == 0) {
    EXPECT_EQ(min, bps / 2) << line;
    EXPECT_EQ(value, bps * 5 / 4) << line;
  } else {
    ADD_FAILURE() << "not a write of the element: " << line;
  }
  return -1;
}

// The structure as gst_structure_to_string writes it:
// "controls, video_bitrate=(int)3000000, h264_i_frame_period=(int)60, ...;".
long controls_line(const std::string &line, long &, long &)
{
  std::map<std::string, std::string> fields;
  std::string text = line.substr(0, line.find_last_not_of(";") + 1);
  size_t at = text.find(", ");
  EXPECT_EQ(text.substr(0, at), "controls") << line;
  while (at != std::string::npos) {
    size_t next = text.find(", ", at + 2);
    std::string field = text.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    size_t eq = field.find('=');
    fields[field.substr(0, eq)] = eq == std::string::npos ? "" : field.substr(eq + 1);
    at = next;
  }
  EXPECT_EQ(fields.size(), 3u) << line;
  EXPECT_EQ(fields["h264_i_frame_period"], "(int)60") << line;
  EXPECT_EQ(fields["repeat_sequence_header"], "(int)1") << line;
  const std::string kInt = "(int)";
  std::string bitrate = fields["video_bitrate"];
  if (bitrate.rfind(kInt, 0) != 0) {
    ADD_FAILURE() << "no integer video_bitrate: " << line;
    return -1;
  }
  return std::stol(bitrate.substr(kInt.size()));
}

void PrintTo(const RateWayCase &c, std::ostream *os) { *os << c.name; }

class RateWay : public BitrateController, public testing::WithParamInterface<RateWayCase> {
protected:
  // A parameterised test's name holds a '/', which no file name may.
  void SetUp() override
  {
    name_ = test_name(testing::UnitTest::GetInstance()->current_test_info()->name());
    log_ = scratch_dir() + "/" + name_ + ".writes";
    unlink(log_.c_str());
  }

  std::string way_pipeline()
  {
    return file(".pipeline", std::string("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! ") +
                                 GetParam().element + " log=" + log_ + " name=venc_bps ! appsink name=appsink");
  }

  // The rates written so far, each line checked against the case's rule.
  std::vector<long> rates()
  {
    std::vector<long> values;
    std::ifstream f(log_);
    long first = -1, second = -1;
    for (std::string line; std::getline(f, line);)
      if (long v = GetParam().rate(line, first, second); v >= 0)
        values.push_back(v);
    return values;
  }

  // Runs the child until a rate after the first `after` ones satisfies want.
  bool wait_rate(Child &child, size_t after, const std::function<bool(long)> &want, int timeout_ms)
  {
    long deadline = now_ms() + wait_ms(timeout_ms);
    while (now_ms() < deadline) {
      std::vector<long> r = rates();
      for (size_t i = after; i < r.size(); ++i)
        if (want(r[i]))
          return true;
      keep_running(child, 50);
    }
    return false;
  }
};

TEST_P(RateWay, ControllerRatesReachTheEncoder)
{
  SrtSink sink;
  ASSERT_GT(sink.port(), 0);
  std::string settings = file(".bitrate", "500000\n3000000\n");
  Child child = start_korvanta({way_pipeline(), "127.0.0.1", std::to_string(sink.port()), "-b", settings},
                               recorder_env());
  ASSERT_TRUE(wait_for_bytes(sink, 10000)) << child.err;
  EXPECT_EQ(rates(), std::vector<long>{3000000}) << "the start-up value, and nothing above the maximum";

  file(".bitrate", "500000\n1000000\n");
  kill(child.pid, SIGHUP);
  ASSERT_TRUE(wait_rate(child, 1, [](long v) { return v == 1000000; }, 3000)) << child.err;
  size_t lowered = rates().size();

  file(".bitrate", "500000\n3000000\n");
  kill(child.pid, SIGHUP);
  // 1/30 and 30 kbit/s every 500 ms: 1100000 is the second climb's cut value
  ASSERT_TRUE(wait_rate(child, lowered, [](long v) { return v >= 1100000; }, 5000)) << child.err;

  kill(child.pid, SIGTERM);
  RunResult r = finish(child, 10000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("did not take"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("no dynamic bitrate control"), std::string::npos) << r.err;
  std::vector<long> w = rates();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0], 3000000);
  for (long v : w) {
    EXPECT_GE(v, 500000);
    EXPECT_LE(v, 3000000);
    EXPECT_EQ(v % 100000, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    HardwareWays, RateWay,
    testing::Values(RateWayCase{"Bps", "bpsrecorder bps=4000000 bps-min=2000000 bps-max=5000000", bps_line},
                    RateWayCase{"ExtraControls",
                                "ctrlsrecorder extra-controls=\"controls,video_bitrate=4000000,h264_i_frame_period=60,"
                                "repeat_sequence_header=1\"",
                                controls_line}),
    [](const testing::TestParamInfo<RateWayCase> &info) { return std::string(info.param.name); });

// An element that does not take a write says so once; the run goes on.
TEST_F(BitrateProcess, RefusedWriteSaysSoAndTheRunGoesOn)
{
  std::string text = "fakesrc num-buffers=3 ! bpsrecorder bps=2000000 refuse-above=2000000 log=" + log_ +
                     " name=venc_bps ! fakesink";
  RunResult r = run_korvanta({file(".pipeline", text), "127.0.0.1", "9"}, 20000, recorder_env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nMax bitrate: 6000000\nThe encoder venc_bps did not take 6000000 bit/s, the stream stays "
                       "at 2000000 bit/s\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("gstreamer eos from"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(log_), "");
}

// The controller is chosen by name; any other word is a usage error before
// anything else happens.
TEST_F(BitrateProcess, UnknownControllerGivesTheUsage)
{
  std::string pipeline = file(".pipeline", "fakesrc num-buffers=1 ! fakesink");
  for (const char *word : {"bogus", "", "Delivery", "buffer2"}) {
    SCOPED_TRACE(word);
    RunResult r = run_korvanta({pipeline, "127.0.0.1", "9", "-a", word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "The bitrate controller (-a) must be buffer or delivery, not \"" + std::string(word) + "\"\n\n" +
                         kUsage);
  }
}

TEST_F(BitrateProcess, BothControllerNamesAreTaken)
{
  std::string text = "fakesrc num-buffers=3 ! bitraterecorder log=" + log_ + " name=venc_bps ! fakesink";
  for (const char *word : {"buffer", "delivery"}) {
    SCOPED_TRACE(word);
    unlink(log_.c_str());
    RunResult r = run_korvanta({file(".pipeline", text), "127.0.0.1", "9", "-a", word}, 20000, recorder_env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Gstreamer pipeline: " + text + "\nMax bitrate: 6000000\n"), 0u) << r.err;
    EXPECT_EQ(writes(), std::vector<long>{6000000});
  }
}

// -a delivery over a real connection. The "encoder" passes raw video of
// about 6 Mbit/s whatever it is told, so the link on loopback is seen to
// carry far more than any maximum here: at the maximum nothing is written; a
// reload that raises it is followed at the next steps, straight to the new
// maximum, since what the link was seen to deliver allows it; one that lowers
// it is written at the next step.
TEST_F(BitrateController, DeliveryControllerFollowsReloadsOverARealConnection)
{
  SrtSink sink;
  ASSERT_GT(sink.port(), 0);
  std::string settings = file(".bitrate", "500000\n1000000\n");
  Child child = start_korvanta(
      {pipeline("venc_bps"), "127.0.0.1", std::to_string(sink.port()), "-b", settings, "-a", "delivery"},
      recorder_env());
  ASSERT_TRUE(wait_for_bytes(sink, 10000)) << child.err;
  keep_running(child, 1000); // the link is measured; at the maximum nothing is written
  EXPECT_EQ(writes(), std::vector<long>{1000000});

  file(".bitrate", "500000\n3000000\n");
  kill(child.pid, SIGHUP);
  ASSERT_TRUE(wait_writes_beyond(1, 3000)) << child.err;
  file(".bitrate", "500000\n700000\n");
  kill(child.pid, SIGHUP);
  ASSERT_TRUE(wait_writes_beyond(2, 3000)) << child.err;
  kill(child.pid, SIGTERM);
  RunResult r = finish(child, 10000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(sink.bytes(), 0);
  EXPECT_EQ(writes(), (std::vector<long>{1000000, 3000000, 700000})) << r.err;
}

} // namespace
