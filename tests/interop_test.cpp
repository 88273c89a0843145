// Interoperability: korvanta's stream received by three independent SRT listeners.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"
#include "users_support.hpp"

static const std::string kExample = std::string(KORVANTA_SOURCE_DIR) + "/examples/pipelines/x264.pipeline";

static void PrintTo(Receiver r, std::ostream *os) { *os << receiver_name(r); }

class Interop : public ::testing::TestWithParam<Receiver> {};

// Each receiver listens, korvanta calls it and streams for a few seconds,
// and ffprobe must decode H.264 video and AAC audio from what it wrote.
TEST_P(Interop, ReceiverGetsDecodableVideoAndAudio)
{
  Receiver receiver = GetParam();
  if (!have_program(receiver_program(receiver)) || !have_program("ffprobe"))
    GTEST_SKIP() << receiver_program(receiver) << " or ffprobe missing";
  auto missing = missing_elements(read_file(kExample));
  if (receiver == Receiver::GstSrtsrc)
    for (const auto &m : missing_elements("srtsrc ! filesink"))
      missing.push_back(m);
  if (!missing.empty())
    GTEST_SKIP() << "missing GStreamer element " << missing.front();

  std::string out = scratch_dir() + "/" + receiver_name(receiver) + ".ts";
  StreamRun run = stream_to_receiver(kExample, receiver, 4000, out);

  ASSERT_TRUE(run.connected) << run.sender.err << "\nreceiver: " << run.receiver.err;
  EXPECT_EQ(run.sender.status, 0) << run.sender.err;
  EXPECT_FALSE(run.receiver.timed_out) << run.receiver.err;
  EXPECT_GE(decoded_frames(run.streams, "video", "h264"), 50) << "receiver: " << run.receiver.err;
  EXPECT_GE(decoded_frames(run.streams, "audio", "aac"), 80);
  if (!HasFailure())
    std::filesystem::remove(out);
}

INSTANTIATE_TEST_SUITE_P(Receivers, Interop,
                         ::testing::Values(Receiver::SrtLiveTransmit, Receiver::Ffmpeg, Receiver::GstSrtsrc),
                         [](const auto &info) { return std::string(receiver_name(info.param)); });
