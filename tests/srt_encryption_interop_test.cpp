// SRT encryption (-k) against independent peers: srt-live-transmit, ffmpeg and GStreamer's srtsrc as encrypted listeners.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "users_support.hpp"

namespace {

// Only characters that every peer's URI parser takes as they are (srtsrc
// decodes percent escapes, srt-live-transmit and ffmpeg do not).
const std::string kPhrase = "interop-secret-4c91e2";
const std::string kOtherPhrase = "interop-secret-not-the-same";
// The test hands this path to korvanta and also reads the file's text to find out which GStreamer
// elements it needs.
const std::string kExample = std::string(KORVANTA_SOURCE_DIR) + "/examples/pipelines/x264.pipeline";

// Writes the file for -k and narrows it to mode 0600, because korvanta adds a warning to its
// standard error for a file that others may read.
std::string passphrase_file(const std::string &name, const std::string &content)
{
  std::string path = write_temp_file(name, content);
  chmod(path.c_str(), 0600);
  return path;
}

// The leading '&' means that the result can only extend a query that has a parameter already. The
// phrase goes in unescaped, so one with '&' or '%' in it would be cut or altered on the way.
std::string uri_passphrase(const std::string &phrase)
{
  return "&passphrase=" + phrase;
}

// Fills fixture with 3 MiB from a xorshift generator and returns the path of a pipeline that plays
// it. The caller keeps fixture to compare with what arrives. The fixed seed gives the same bytes
// in each run, and it must not be 0, as xorshift would then yield zeros for ever.
std::string fixture_pipeline(std::string &fixture)
{
  fixture.assign(3 << 20, '\0');
  uint32_t x = 0x6b8b4567u;
  for (auto &c : fixture) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::string data = write_temp_file("interop-encrypted.fixture", fixture);
  // One buffer is 1316 bytes and identity sleeps 1316 microseconds for each, which makes about 1
  // MB/s, so the fixture lasts a little over 3 s.
  return write_temp_file("interop-encrypted.pipeline",
                         "filesrc location=" + data + " blocksize=1316 ! identity sleep-time=1316 ! appsink name=appsink\n");
}

struct KeyCase {
  const char *name;
  const char *key_line;  // the passphrase file's second line, "" for none
  const char *uri_key;   // the listener's pbkeylen query, "" for its default
};

// GoogleTest finds this overload by argument lookup and prints the case's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class SltEncrypted : public ::testing::TestWithParam<KeyCase> {};

// srt-live-transmit decrypts what it hands out (TSBPD, its defaults): the
// bytes that reached appsink, exactly, in whole payloads.
TEST_P(SltEncrypted, ByteExact)
{
  if (!have_program("srt-live-transmit"))
    GTEST_SKIP() << "srt-live-transmit missing";
  if (!missing_elements("filesrc ! identity ! appsink").empty())
    GTEST_SKIP() << "core or app plug-ins missing";
  const KeyCase &c = GetParam();
  std::string fixture;
  std::string pipeline = fixture_pipeline(fixture);
  std::string file = passphrase_file(std::string("slt-") + c.name, kPhrase + "\n" + c.key_line);
  std::string out = scratch_dir() + "/slt-encrypted-" + c.name + ".bin";
  // An empty uri_key adds no pbkeylen at all, which leaves the listener at its default. For
  // key16_both the query is "&passphrase=interop-secret-4c91e2&pbkeylen=16".
  std::string query = uri_passphrase(kPhrase) + (*c.uri_key ? std::string("&pbkeylen=") + c.uri_key : "");

  int port = free_udp_port();
  Child rx = start_receiver(Receiver::SrtLiveTransmit, port, out, query);
  Child tx = start_korvanta({pipeline, "127.0.0.1", std::to_string(port), "-l", "200", "-k", file});
  // The result is only asserted after both children have been stopped, so that a failure can show
  // what each of them printed.
  bool connected = wait_for_stderr(tx, "SRT connected to", 10000);
  // 394800 bytes, about 0.4 s of the stream. Stopping this early also stays clear of the fixture's
  // last buffer, which has only 488 bytes (3145728 - 2390 * 1316) and would break the
  // whole-payload check below.
  constexpr long kEnough = 300 * 1316;
  for (long deadline = now_ms() + wait_ms(10000); connected && bytes_in_file(out) < kEnough && now_ms() < deadline;)
    keep_running(tx, 50);
  RunResult sender = stop_child(tx, SIGINT, 8000);
  // The receiver outlives the sender for a moment, so that payloads still held back by TSBPD get
  // into the file.
  keep_running(rx, 500);
  RunResult receiver = stop_child(rx, SIGINT, 5000);

  ASSERT_TRUE(connected) << sender.err << "\nreceiver: " << receiver.err;
  // SIGINT is korvanta's regular way to end, with status 0.
  EXPECT_EQ(sender.status, 0) << sender.err;
  EXPECT_EQ(sender.err.find(kPhrase), std::string::npos);
  std::string received = read_file(out);
  // This has to be fatal: an empty file would pass both checks below, as 0 is a multiple of 1316
  // and "" is a prefix of the fixture.
  ASSERT_GE(static_cast<long>(received.size()), kEnough) << receiver.err;
  EXPECT_EQ(received.size() % 1316, 0u);
  // The stream was cut off, so only a prefix can match, and a payload lost at the start or in
  // between fails too. EXPECT_TRUE on the comparison keeps binary data out of the failure message.
  EXPECT_TRUE(received == fixture.substr(0, received.size())) << "received bytes differ from the stream";
  if (!HasFailure())
    std::filesystem::remove(out);
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, SltEncrypted,
                         ::testing::Values(KeyCase{"default_both", "", ""}, KeyCase{"key16_both", "16\n", "16"},
                                           KeyCase{"key32_both", "32\n", "32"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct SltMismatchCase {
  const char *name;
  std::string listener_phrase; // "" for a listener without encryption
  std::string korvanta_phrase; // "" for no -k
  std::string reason;
};

void PrintTo(const SltMismatchCase &c, std::ostream *os) { *os << c.name; }

class SltMismatch : public ::testing::TestWithParam<SltMismatchCase> {};

TEST_P(SltMismatch, ReasonLineRepeats)
{
  if (!have_program("srt-live-transmit"))
    GTEST_SKIP() << "srt-live-transmit missing";
  if (!missing_elements("fakesrc ! appsink").empty())
    GTEST_SKIP() << "core or app plug-ins missing";
  const SltMismatchCase &c = GetParam();
  // fakesrc has no buffer limit here, so the pipeline does not end by itself while korvanta
  // retries.
  std::string pipeline = write_temp_file("slt-mismatch.pipeline", "fakesrc is-live=true sizetype=fixed sizemax=188 "
                                                                  "filltype=random ! appsink name=appsink\n");
  std::string out = scratch_dir() + "/slt-mismatch-" + c.name + ".bin";
  int port = free_udp_port();
  Child rx = start_receiver(Receiver::SrtLiveTransmit, port, out,
                            c.listener_phrase.empty() ? "" : uri_passphrase(c.listener_phrase));
  std::vector<std::string> args{pipeline, "127.0.0.1", std::to_string(port)};
  if (!c.korvanta_phrase.empty()) {
    args.push_back("-k");
    args.push_back(passphrase_file(std::string("slt-mismatch-") + c.name, c.korvanta_phrase + "\n"));
  }
  Child tx = start_korvanta(args);
  std::string line = "Failed to establish an SRT connection: " + c.reason + ". Retrying...\n";
  // Three copies back to back show that korvanta goes on retrying and prints nothing else between
  // the attempts.
  bool repeated = wait_for_stderr(tx, line + line + line, 10000);
  RunResult sender = stop_child(tx, SIGTERM, 3000);
  RunResult receiver = stop_child(rx, SIGINT, 3000);
  EXPECT_TRUE(repeated) << sender.err << "\nreceiver: " << receiver.err;
  EXPECT_EQ(sender.err.find("SRT connected to"), std::string::npos);
  // Equal counts mean that no attempt failed for another reason: one timeout among three expected
  // lines would give 4 against 3.
  EXPECT_EQ(count_occurrences(sender.err, "Failed to establish an SRT connection: "), count_occurrences(sender.err, line))
      << sender.err;
  EXPECT_EQ(read_file(out), "");
}

// In "missing" and "unexpected" only one side has a passphrase, and the reason depends on which
// side that is.
INSTANTIATE_TEST_SUITE_P(Sides, SltMismatch,
                         ::testing::Values(SltMismatchCase{"wrong", kPhrase, kOtherPhrase, "wrong passphrase"},
                                           SltMismatchCase{"missing", kPhrase, "",
                                                           "the listener requires a passphrase"},
                                           SltMismatchCase{"unexpected", "", kPhrase,
                                                           "the listener does not use a passphrase"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Unlike in KeyCase, uri_key must not be empty, since the test appends "&pbkeylen=" without a
// check.
struct ReceiverCase {
  Receiver receiver;
  const char *key_line;
  const char *uri_key;
};

void PrintTo(const ReceiverCase &c, std::ostream *os) { *os << receiver_name(c.receiver) << "_" << c.uri_key; }

class EncryptedInterop : public ::testing::TestWithParam<ReceiverCase> {};

// An encrypted listener of another make decrypts korvanta's stream into a
// file that ffprobe decodes, video and audio.
TEST_P(EncryptedInterop, ReceiverDecodesVideoAndAudio)
{
  const ReceiverCase &c = GetParam();
  if (!have_program(receiver_program(c.receiver)) || !have_program("ffprobe"))
    GTEST_SKIP() << receiver_program(c.receiver) << " or ffprobe missing";
  auto missing = missing_elements(read_file(kExample));
  // srtsrc and filesink run in the receiver, so they are required only when GStreamer is the
  // listener.
  if (c.receiver == Receiver::GstSrtsrc)
    for (const auto &m : missing_elements("srtsrc ! filesink"))
      missing.push_back(m);
  if (!missing.empty())
    GTEST_SKIP() << "missing GStreamer element " << missing.front();

  std::string name = std::string(receiver_name(c.receiver)) + "-key" + c.uri_key;
  std::string file = passphrase_file("interop-" + name, kPhrase + "\n" + c.key_line);
  std::string out = scratch_dir() + "/encrypted-" + name + ".ts";
  StreamRun run = stream_to_receiver(kExample, c.receiver, 4000, out, {"-k", file},
                                     uri_passphrase(kPhrase) + "&pbkeylen=" + c.uri_key);

  ASSERT_TRUE(run.connected) << run.sender.err << "\nreceiver: " << run.receiver.err;
  EXPECT_EQ(run.sender.status, 0) << run.sender.err;
  EXPECT_EQ(run.sender.err.find(kPhrase), std::string::npos);
  EXPECT_FALSE(run.receiver.timed_out) << run.receiver.err;
  // Lower bounds, not exact counts, as the length of the captured part varies with start-up.
  // Frames that decode also show that the decryption worked.
  EXPECT_GE(decoded_frames(run.streams, "video", "h264"), 50) << "receiver: " << run.receiver.err;
  EXPECT_GE(decoded_frames(run.streams, "audio", "aac"), 80);
  if (!HasFailure())
    std::filesystem::remove(out);
}

INSTANTIATE_TEST_SUITE_P(Receivers, EncryptedInterop,
                         ::testing::Values(ReceiverCase{Receiver::Ffmpeg, "16\n", "16"},
                                           ReceiverCase{Receiver::Ffmpeg, "32\n", "32"},
                                           ReceiverCase{Receiver::GstSrtsrc, "16\n", "16"},
                                           ReceiverCase{Receiver::GstSrtsrc, "32\n", "32"}),
                         [](const auto &info) {
                           // Each receiver appears twice, so the key length is needed to keep the
                           // names unique. The '_' stands where the file names have '-', which
                           // GoogleTest does not accept in test names.
                           return std::string(receiver_name(info.param.receiver)) + "_key" + info.param.uri_key;
                         });

} // namespace
