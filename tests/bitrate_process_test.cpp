// Process-level tests of bitrate control: the settings file, the encoder's first value, SIGHUP.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_support.hpp"

namespace {

const std::string kUsage =
    "Syntax: korvanta PIPELINE_FILE ADDR PORT [options]\n"
    "\n"
    "Options:\n"
    "  -v                  Print the version and exit\n"
    "  -d <delay>          Audio-video delay in milliseconds\n"
    "  -s <streamid>       SRT stream ID\n"
    "  -l <latency>        SRT latency in milliseconds\n"
    "  -r                  Reduced SRT packet size\n"
    "  -b <bitrate file>   Bitrate settings file, see below\n"
    "\n"
    "Bitrate settings file syntax:\n"
    "MIN BITRATE (bps)\n"
    "MAX BITRATE (bps)\n"
    "---\n"
    "    printf \"500000\\n6000000\" > bitrate_file\n"
    "\n"
    "---\n"
    "Send SIGHUP to reload the bitrate settings while running.\n";

const std::string kNoEncoder = "Failed to get an encoder element from the pipeline, no dynamic bitrate control\n";

// The recorder plug-in, and a registry of these tests' own so that adding
// the plug-in path does not make other tests rescan theirs.
std::vector<std::string> recorder_env()
{
  return {"GST_PLUGIN_PATH=" BITRATE_RECORDER_PLUGIN_DIR};
}

// True while pid has not ended (a zombie has ended).
bool running(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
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
                       "\n" + kUsage);
}

TEST_F(BitrateProcess, InvalidSettingsFiles)
{
  std::string text = "fakesrc num-buffers=1 ! fakesink";
  std::string pipeline = file(".pipeline", text);
  for (const char *content : {"6e6\n8000000\n", "500000\n30000001\n", "", "500000\n"}) {
    SCOPED_TRACE(content);
    std::string settings = file(".bitrate", content);
    RunResult r = run_korvanta({pipeline, "127.0.0.1", "9", "-b", settings});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Gstreamer pipeline: " + text + "\n" + "Failed to read valid bitrate settings from " +
                         settings + "\n" + kUsage);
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
      wait_for_stderr(child, "\x01 never printed", 300); // collects what comes meanwhile
    }
    // still running after the signals, and nothing printed by them
    EXPECT_TRUE(running(child.pid));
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

} // namespace
