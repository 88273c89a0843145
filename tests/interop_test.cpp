// Interoperability: korvanta's stream received by three independent SRT listeners.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>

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

// Three seconds of video and audio that end by themselves; a tee keeps the
// bytes that reached appsink in produced, written after each sample was sent.
static std::string ending_pipeline(const std::string &produced)
{
  return "videotestsrc is-live=true num-buffers=75 ! video/x-raw,width=640,height=360,framerate=25/1"
         " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=2000 ! h264parse ! queue ! mux."
         " audiotestsrc is-live=true num-buffers=75 samplesperbuffer=1920 ! audio/x-raw,rate=48000,channels=2"
         " ! audioconvert ! voaacenc ! aacparse ! queue ! mux."
         " mpegtsmux name=mux ! tee name=t t. ! appsink name=appsink sync=false"
         " t. ! filesink location=" +
         produced + " buffer-mode=unbuffered sync=false async=false";
}

struct EndCase {
  Receiver receiver;
  int latency;
};

static void PrintTo(const EndCase &c, std::ostream *os) { *os << receiver_name(c.receiver) << " " << c.latency; }

class InteropEnd : public ::testing::TestWithParam<EndCase> {};

// A live receiver holds every payload for the latency and throws away what
// it still holds when the caller closes; korvanta must close only after the
// receiver has handed everything out, and then end promptly.
TEST_P(InteropEnd, ReceiverGetsTheWholeStreamAtEndOfStream)
{
  const EndCase c = GetParam();
  if (!have_program(receiver_program(c.receiver)) || !have_program("ffprobe"))
    GTEST_SKIP() << receiver_program(c.receiver) << " or ffprobe missing";
  std::string tag = std::string(receiver_name(c.receiver)) + "-" + std::to_string(c.latency);
  std::string produced = scratch_dir() + "/end-produced-" + tag + ".ts";
  std::string text = ending_pipeline(produced);
  auto missing = missing_elements(text);
  if (c.receiver == Receiver::GstSrtsrc)
    for (const auto &m : missing_elements("srtsrc ! filesink"))
      missing.push_back(m);
  if (!missing.empty())
    GTEST_SKIP() << "missing GStreamer element " << missing.front();

  std::string out = scratch_dir() + "/end-received-" + tag + ".ts";
  int port = free_udp_port();
  Child rx = start_receiver(c.receiver, port, out);
  // korvanta retries every 500 ms until the receiver listens.
  Child tx = start_korvanta({write_temp_file("end-" + tag + ".pipeline", text), "127.0.0.1", std::to_string(port),
                             "-l", std::to_string(c.latency)});
  ASSERT_TRUE(wait_for_stderr(tx, "SRT connected to", 10000)) << tx.err << "\nreceiver: " << rx.err;
  ASSERT_TRUE(wait_for_stderr(tx, "gstreamer eos from", 20000)) << tx.err;
  long eos_at = now_ms();
  RunResult sender = finish(tx, 10000);
  long exit_ms = now_ms() - eos_at;
  EXPECT_EQ(sender.status, 0) << sender.err;
  // From the end-of-stream line; catches a forced exit a second late (4 s):
  // an instrumented build's teardown may run into the forced exit itself. In
  // a plain build the bound is the latency and 500 ms, which also catches a
  // wait for the receiver that runs to its fixed 2.5 s deadline (at 200 ms)
  // and a teardown that hangs until the forced exit (3 s).
  EXPECT_LE(exit_ms, bound_below(c.latency + 500, 3000 + 1000)) << "exit after the end of the stream";
  // The receivers see the close; those that wait for the next caller get the signal.
  keep_running(rx, 1000);
  RunResult receiver = stop_child(rx, SIGINT, 5000);

  std::string sent = read_file(produced);
  std::string got = read_file(out);
  ASSERT_GT(sent.size(), 0u);
  if (c.receiver == Receiver::Ffmpeg) {
    // ffmpeg writes the stream anew; its frames are what must all be there.
    auto sent_streams = probe_streams(produced);
    auto got_streams = probe_streams(out);
    long video = decoded_frames(sent_streams, "video", "h264");
    EXPECT_EQ(video, 75);
    EXPECT_EQ(decoded_frames(got_streams, "video", "h264"), video) << "receiver: " << receiver.err;
    EXPECT_EQ(decoded_frames(got_streams, "audio", "aac"), decoded_frames(sent_streams, "audio", "aac"));
  } else {
    EXPECT_EQ(got.size(), sent.size()) << "receiver: " << receiver.err;
    EXPECT_TRUE(got == sent) << "received bytes differ from what reached appsink";
  }
  std::cout << "[ FIGURES  ] " << receiver_name(c.receiver) << " at " << c.latency << " ms: produced " << sent.size()
            << " B, received " << got.size() << " B, exit " << exit_ms << " ms after the end of the stream\n";
  if (!HasFailure()) {
    std::filesystem::remove(out);
    std::filesystem::remove(produced);
  }
}

INSTANTIATE_TEST_SUITE_P(Receivers, InteropEnd,
                         ::testing::Values(EndCase{Receiver::SrtLiveTransmit, 200}, EndCase{Receiver::SrtLiveTransmit, 2000},
                                           EndCase{Receiver::Ffmpeg, 200}, EndCase{Receiver::Ffmpeg, 2000},
                                           EndCase{Receiver::GstSrtsrc, 200}, EndCase{Receiver::GstSrtsrc, 2000}),
                         [](const auto &info) {
                           return std::string(receiver_name(info.param.receiver)) + "_" +
                                  std::to_string(info.param.latency);
                         });
