// Process-level tests of the A-V delay and the PTS jitter remover: the real binary on real pipelines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gst/gst.h>

#include "test_support.hpp"

namespace {

constexpr int kRunBoundMs = 20000;

const std::string kDelayMissing = "Failed to get a delay element from the pipeline, not applying a delay\n";
const std::string kFixupMissing =
    "Failed to get a ptsfixup element from the pipeline, not removing PTS jitter\n";

const testing::Environment *const gst_environment =
    testing::AddGlobalTestEnvironment(new GstEnvironment);

std::string pipeline_file(const std::string &text)
{
  static int count = 0;
  return write_temp_file("ts-" + std::to_string(getpid()) + "-" + std::to_string(count++) + ".pipeline",
                         text);
}

struct LinesCase {
  const char *what;
  const char *launch;
  std::vector<std::string> args;
  std::string expected; // the wiring's lines, in this order and nothing between them
  bool delay_missing;
  bool fixup_missing;
};

// No appsink: the pipeline runs to its end without any SRT activity.
TEST(Wiring, StartupLinesInOrder)
{
  const LinesCase cases[] = {
      {"no elements at all", "videotestsrc num-buffers=5 ! fakesink", {},
       "A-V delay: 0 ms\n" + kDelayMissing + kFixupMissing, true, true},
      {"negative delay without v_delay",
       "videotestsrc num-buffers=5 ! identity name=a_delay ! identity name=ptsfixup ! fakesink",
       {"-d", "-300"}, "A-V delay: -300 ms\n" + kDelayMissing + "gstreamer eos", true, false},
      {"positive delay without a_delay",
       "videotestsrc num-buffers=5 ! identity name=v_delay ! fakesink", {"-d", "500"},
       "A-V delay: 500 ms\n" + kDelayMissing + kFixupMissing, true, true},
      {"both present", "videotestsrc num-buffers=5 ! identity name=a_delay ! identity name=ptsfixup ! fakesink",
       {"-d", "500"}, "A-V delay: 500 ms\ngstreamer eos", false, false},
      {"delay element that has no handoff",
       "videotestsrc num-buffers=5 ! queue name=v_delay ! identity name=ptsfixup ! fakesink",
       {"-d", "-10000"}, "A-V delay: -10000 ms\n" + kDelayMissing + "gstreamer eos", true, false},
  };
  for (const LinesCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{pipeline_file(c.launch), "127.0.0.1", "9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_korvanta(args, kRunBoundMs);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(count_occurrences(r.err, kDelayMissing), c.delay_missing ? 1 : 0);
    EXPECT_EQ(count_occurrences(r.err, kFixupMissing), c.fixup_missing ? 1 : 0);
    // after the encoder and overlay steps, before the pipeline plays
    size_t delay_line = r.err.find("A-V delay: ");
    EXPECT_LT(r.err.find("Max bitrate: "), delay_line);
    EXPECT_LT(delay_line, r.err.find("gstreamer eos from"));
    EXPECT_EQ(r.err.find("CRITICAL"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
  }
}

// videotestsrc starts at PTS 0, so the remover starts twice; the line goes
// to standard output and must survive the pipe.
TEST(Wiring, FrameRateLineOnStandardOutput)
{
  struct {
    const char *caps;
    std::string line;
  } const cases[] = {
      {"framerate=25/1", "cb_ptsfixup: framerate: 25 / 1, period is 40000000\n"},
      {"framerate=30000/1001", "cb_ptsfixup: framerate: 30000 / 1001, period is 33366666\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.caps);
    std::string launch = std::string("videotestsrc num-buffers=10 ! video/x-raw,width=64,height=48,") + c.caps +
                         " ! identity name=ptsfixup ! fakesink";
    RunResult r = run_korvanta({pipeline_file(launch), "127.0.0.1", "9"}, kRunBoundMs);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.line + c.line);
    EXPECT_EQ(count_occurrences(r.err, "cb_ptsfixup"), 0);
  }
}

// Presentation times of the packets of one stream of a recording, in seconds.
std::vector<double> packet_pts(const std::string &file, const char *stream)
{
  RunResult r = run_program({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                             "packet=pts_time", "-of", "csv=p=0", file},
                            kRunBoundMs);
  std::vector<double> pts;
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    line.erase(std::remove(line.begin(), line.end(), ','), line.end());
    if (!line.empty())
      pts.push_back(std::strtod(line.c_str(), nullptr));
  }
  return pts;
}

// First audio PTS minus first video PTS, in seconds; NAN when a stream is missing.
double audio_lead(const std::string &file)
{
  std::vector<double> video = packet_pts(file, "v:0");
  std::vector<double> audio = packet_pts(file, "a:0");
  // a few packets at the very end may be cut off with the connection
  EXPECT_GE(video.size(), 15u);
  EXPECT_GE(audio.size(), 15u);
  if (video.empty() || audio.empty())
    return NAN;
  return *std::min_element(audio.begin(), audio.end()) - *std::min_element(video.begin(), video.end());
}

// Audio and video, each with its delay element after the encoder, muxed to
// MPEG-TS; sink is the end of the pipeline. The sources are not live, so the
// timestamps are the same in every run; appsink syncs to the clock and so
// paces the SRT route in real time, while filesink runs as fast as it can.
std::string av_pipeline(const std::string &sink)
{
  return "videotestsrc num-buffers=25 ! video/x-raw,width=320,height=240,framerate=25/1 ! "
         "x264enc tune=zerolatency speed-preset=ultrafast bitrate=300 key-int-max=25 ! h264parse ! "
         "identity name=v_delay ! mux.\n"
         "audiotestsrc num-buffers=25 samplesperbuffer=1920 ! audio/x-raw,rate=48000,channels=2 ! "
         "avenc_aac ! aacparse ! identity name=a_delay ! mux.\n"
         "mpegtsmux name=mux ! " + sink + "\n";
}

const std::vector<std::string> kAvElements{"videotestsrc", "audiotestsrc", "x264enc",  "h264parse", "avenc_aac",
                                           "aacparse",     "mpegtsmux",    "filesink", "appsink"};

struct Recording {
  RunResult sender;
  std::string file; // what reached the end of the route
};

// Runs korvanta with the file route: the muxer writes straight to a file.
Recording record_to_file(const std::string &name, const std::vector<std::string> &options)
{
  Recording rec;
  rec.file = scratch_dir() + "/" + name + ".ts";
  std::vector<std::string> args{pipeline_file(av_pipeline("filesink location=" + rec.file)), "127.0.0.1", "9"};
  args.insert(args.end(), options.begin(), options.end());
  rec.sender = run_korvanta(args, kRunBoundMs);
  return rec;
}

// Runs korvanta with the SRT route: appsink, an SRT caller, and
// srt-live-transmit listening on loopback, writing what it receives to its
// standard output, which becomes the file.
Recording record_over_srt(const std::string &name, const std::vector<std::string> &options)
{
  Recording rec;
  rec.file = scratch_dir() + "/" + name + ".ts";
  // The port may be taken between the probe and the listener's bind: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = free_udp_port();
    if (port < 0)
      continue;
    Child listener = start_program({"srt-live-transmit", "-a:no", "-q",
                                    "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&latency=100",
                                    "file://con"});
    bool up = false;
    for (long deadline = now_ms() + wait_ms(2000); !up && now_ms() < deadline;) {
      up = udp_port_taken(port);
      if (!up)
        keep_running(listener, 20);
    }
    if (!up) {
      kill(listener.pid, SIGKILL);
      finish(listener, 2000);
      continue;
    }
    std::vector<std::string> args{pipeline_file(av_pipeline("appsink name=appsink")), "127.0.0.1",
                                  std::to_string(port), "-l", "100"};
    args.insert(args.end(), options.begin(), options.end());
    rec.sender = run_korvanta(args, kRunBoundMs);
    // Let the receiver's latency pass so that it delivers the tail, then end it
    // (it shows nothing of what it holds until it ends).
    keep_running(listener, static_cast<int>(wait_ms(400)));
    kill(listener.pid, SIGINT);
    RunResult received = finish(listener, 3000);
    std::ofstream(rec.file, std::ios::binary | std::ios::trunc) << received.out;
    return rec;
  }
  ADD_FAILURE() << "no SRT listener could be started";
  return rec;
}

struct Route {
  const char *name;
  Recording (*record)(const std::string &name, const std::vector<std::string> &options);
  const char *program; // an outside program the route needs, or nullptr
};

// The delay is measured on what the far end received: the lead of the first
// audio PTS over the first video PTS, against the same run without -d.
TEST(AvDelay, ShiftsTheDelayedStreamInTheReceivedStream)
{
  if (std::string m = missing_element(kAvElements); !m.empty())
    GTEST_SKIP() << "missing GStreamer element " << m;
  if (!have_program("ffprobe"))
    GTEST_SKIP() << "ffprobe is not installed";

  const Route routes[] = {
      {"srt", record_over_srt, "srt-live-transmit"},
      {"file", record_to_file, nullptr},
  };
  struct {
    const char *delay;
    double audio_shift; // change of the audio lead against the run without -d
  } const cases[] = {{nullptr, 0.0}, {"500", 0.5}, {"-300", -0.3}};

  for (const Route &route : routes) {
    SCOPED_TRACE(route.name);
    if (route.program != nullptr && !have_program(route.program)) {
      ADD_FAILURE() << route.program << " is not installed";
      continue;
    }
    double base = NAN;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.delay ? c.delay : "no -d");
      std::vector<std::string> options;
      if (c.delay != nullptr)
        options = {"-d", c.delay};
      std::string name = std::string("av-") + std::to_string(getpid()) + "-" + route.name + "-" +
                         (c.delay ? c.delay : "none");
      Recording rec = route.record(name, options);
      ASSERT_FALSE(rec.sender.timed_out) << rec.sender.err;
      ASSERT_EQ(rec.sender.status, 0) << rec.sender.err;
      EXPECT_NE(rec.sender.err.find(std::string("A-V delay: ") + (c.delay ? c.delay : "0") + " ms\n"),
                std::string::npos);
      EXPECT_EQ(count_occurrences(rec.sender.err, kDelayMissing), 0) << rec.sender.err;
      double lead = audio_lead(rec.file);
      if (c.delay == nullptr)
        base = lead;
      // MPEG-TS keeps 90 kHz ticks: a few microseconds of rounding
      EXPECT_NEAR(lead - base, c.audio_shift, 0.0005) << "audio lead " << lead << " s, base " << base << " s";
    }
  }
}

} // namespace
