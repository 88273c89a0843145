// Tests of the runnable example pipelines: each streams as shipped to a local SRT listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gst/gst.h>

#include "test_support.hpp"
#include "users_support.hpp"

namespace fs = std::filesystem;

static const std::string kPipelines = std::string(KORVANTA_SOURCE_DIR) + "/examples/pipelines";

struct RunnableExample {
  const char *file;
  const char *framerate_line; // what the jitter remover reports for the example's video
};

static const RunnableExample kRunnable[] = {
    {"x264.pipeline", "cb_ptsfixup: framerate: 25 / 1, period is 40000000\n"},
    {"openh264.pipeline", "cb_ptsfixup: framerate: 30 / 1, period is 33333333\n"},
};

TEST(ExamplePipelines, EveryRunnableFileIsListedHere)
{
  std::vector<std::string> listed;
  for (const auto &e : kRunnable)
    listed.push_back(e.file);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(files_with_suffix(kPipelines, ".pipeline"), listed);
}

static void PrintTo(const RunnableExample &e, std::ostream *os) { *os << e.file; }

class RunnablePipeline : public ::testing::TestWithParam<RunnableExample> {};

// Runs a pipeline file as it ships against srt-live-transmit on loopback and
// checks that the receiver got decodable H.264 video and AAC audio.
static void expect_streams_to_local_listener(const std::string &path, const RunnableExample &example)
{
  std::string text = read_file(path);
  ASSERT_FALSE(text.empty()) << path;
  if (!have_program("srt-live-transmit") || !have_program("ffprobe"))
    GTEST_SKIP() << "srt-live-transmit or ffprobe missing";
  auto missing = missing_elements(text);
  if (!missing.empty())
    GTEST_SKIP() << "missing GStreamer element " << missing.front();

  std::string out = scratch_dir() + "/" + test_name(example.file) + ".ts";
  StreamRun run = stream_to_receiver(path, Receiver::SrtLiveTransmit, 4000, out);

  ASSERT_TRUE(run.connected) << run.sender.err;
  EXPECT_EQ(run.sender.status, 0) << run.sender.err;
  EXPECT_FALSE(run.sender.timed_out);
  // Every element that korvanta drives is found under its name.
  EXPECT_EQ(run.sender.err.find("Failed to get"), std::string::npos) << run.sender.err;
  EXPECT_NE(run.sender.out.find(example.framerate_line), std::string::npos) << run.sender.out;
  // 4 s of streaming; a few frames may still be in flight at the end.
  EXPECT_GE(decoded_frames(run.streams, "video", "h264"), 50) << read_file(out).size() << " bytes received";
  EXPECT_GE(decoded_frames(run.streams, "audio", "aac"), 80);
  if (!::testing::Test::HasFailure())
    fs::remove(out);
}

TEST_P(RunnablePipeline, StreamsToLocalListener)
{
  expect_streams_to_local_listener(kPipelines + "/" + GetParam().file, GetParam());
}

// The demo's pipeline streams like the examples, with every element that
// korvanta drives found under its name.
TEST(DemoPipeline, StreamsToLocalListener)
{
  expect_streams_to_local_listener(std::string(KORVANTA_SOURCE_DIR) + "/examples/demo.pipeline",
                                   {"demo.pipeline", "cb_ptsfixup: framerate: 30 / 1, period is 33333333\n"});
}

INSTANTIATE_TEST_SUITE_P(Examples, RunnablePipeline, ::testing::ValuesIn(kRunnable),
                         [](const auto &info) { return test_name(info.param.file); });


// -d in either direction: the delayed branch starts that much later at the
// receiver, and the pipeline keeps flowing (a delay element in the wrong
// place makes the multiplexer wait and the stall check end the run).
class ExampleDelay : public ::testing::TestWithParam<int> {};

TEST_P(ExampleDelay, DelayedBranchStartsLaterAndNothingStalls)
{
  int delay_ms = GetParam();
  std::string path = kPipelines + "/x264.pipeline";
  if (!have_program("srt-live-transmit") || !have_program("ffprobe"))
    GTEST_SKIP() << "srt-live-transmit or ffprobe missing";
  auto missing = missing_elements(read_file(path));
  if (!missing.empty())
    GTEST_SKIP() << "missing GStreamer element " << missing.front();

  std::string out = scratch_dir() + "/delay" + std::to_string(delay_ms) + ".ts";
  StreamRun run = stream_to_receiver(path, Receiver::SrtLiveTransmit, 7000, out, {"-d", std::to_string(delay_ms)});

  ASSERT_TRUE(run.connected) << run.sender.err;
  EXPECT_EQ(run.sender.status, 0);
  EXPECT_EQ(run.sender.err.find("stall"), std::string::npos) << run.sender.err;
  EXPECT_EQ(run.sender.err.find("Failed to get a delay element"), std::string::npos);
  const ProbedStream *video = find_stream(run.streams, "video");
  const ProbedStream *audio = find_stream(run.streams, "audio");
  ASSERT_TRUE(video && audio) << run.sender.err << "\nreceiver: " << run.receiver.err;
  // The last |delay| seconds of the delayed branch are still in the pipeline
  // when the run ends: 7 s of streaming leave 2 s of it.
  EXPECT_GE(video->decoded_frames, 40);
  EXPECT_GE(audio->decoded_frames, 80);
  // The first frames of each stream that reach the receiver depend on how fast
  // the encoders start (slow in sanitizer builds and on a loaded machine), so
  // the slack is generous but stays short of half the delay: it catches a
  // shift of half the delay or less, none at all (5 s off) and one the wrong
  // way (10 s off); the exact shift is checked by the timestamp tests.
  long slack_ms = bound_below(2000, std::abs(delay_ms) / 2);
  EXPECT_NEAR(audio->start_time - video->start_time, delay_ms / 1000.0, slack_ms / 1000.0);
  if (!HasFailure())
    fs::remove(out);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleDelay, ::testing::Values(5000, -5000), [](const auto &info) {
  return info.param < 0 ? "video_" + std::to_string(-info.param) + "ms" : "audio_" + std::to_string(info.param) + "ms";
});
