// Process-level tests of SRT encryption (-k): the passphrase file's rules, and the real binary against the test listener with a passphrase.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "srt_output.hpp"
#include "srt_test_util.hpp"

namespace {

constexpr const char *kConnectedLine = "SRT connected to ";
// Spaces and symbols are bytes of the secret like any other.
const std::string kPhrase = "korvanta test secret %&? 7f3a";
const std::string kOtherPhrase = "korvanta-test-secret-0000";

std::string passphrase_file(const std::string &name, const std::string &content, mode_t mode = 0600)
{
  std::string path = write_temp_file(name, content);
  chmod(path.c_str(), mode);
  return path;
}

// Ends by itself at once and has no appsink: nothing but start-up runs.
std::string short_pipeline_file()
{
  return write_temp_file("short.pipeline", "fakesrc num-buffers=1 ! fakesink\n");
}

// Random bytes that reach appsink as they are, at about 1 MB/s.
std::string fixture_pipeline_file(std::string &fixture)
{
  fixture.assign(3 << 20, '\0');
  uint32_t x = 0x2545f491u;
  for (auto &c : fixture) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::string data = write_temp_file("encrypted.fixture", fixture);
  return write_temp_file("encrypted.pipeline", "filesrc location=" + data +
                                                   " blocksize=1316 ! identity sleep-time=1316 ! appsink name=appsink\n");
}

bool proc_cmdline_contains(pid_t pid, const std::string &text)
{
  return read_file("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos;
}

TEST(ConnectFailureReasonEncryption, DependsOnWhetherAPassphraseIsSet)
{
  EXPECT_EQ(connect_failure_reason(SRT_REJ_BADSECRET, false), "wrong passphrase");
  EXPECT_EQ(connect_failure_reason(SRT_REJ_BADSECRET, true), "wrong passphrase");
  EXPECT_EQ(connect_failure_reason(SRT_REJ_UNSECURE, false), "the listener requires a passphrase");
  EXPECT_EQ(connect_failure_reason(SRT_REJ_UNSECURE, true), "the listener does not use a passphrase");
  // Everything else reads the same with a passphrase.
  for (int r : std::initializer_list<int>{kConnectResolveFailed, kConnectNoSocket, kConnectNoAddress, kConnectNoReason, SRT_REJ_TIMEOUT,
                SRT_REJ_VERSION, SRT_REJX_FORBIDDEN, SRT_REJX_CONFLICT, 1404})
    EXPECT_EQ(connect_failure_reason(r, true), connect_failure_reason(r, false)) << r;
}

struct FileCase {
  const char *name;
  std::string content; // "" with missing set: no file at all
  mode_t mode;
  const char *line; // the rule's line after "<path>"-substitution, "" when the file is good
  bool warning;
  bool missing = false;
  bool directory = false;
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class PassphraseFile : public ::testing::TestWithParam<FileCase> {};

std::string replace_path(std::string text, const std::string &path)
{
  size_t at = text.find("%s");
  if (at != std::string::npos)
    text.replace(at, 2, path);
  return text;
}

// A bad file: its line and the usage text, status 1. A good one: start-up
// goes on (this pipeline ends by itself, status 0), with the mode warning
// only for a file that others may read. Never the passphrase.
TEST_P(PassphraseFile, RuleLineOrStartUp)
{
  if (!have_elements({"fakesrc", "fakesink"}))
    GTEST_SKIP() << "core elements missing";
  const FileCase &c = GetParam();
  std::string path;
  if (c.missing)
    path = scratch_dir() + "/no-such-passphrase-file";
  else if (c.directory)
    path = scratch_dir();
  else
    path = passphrase_file(std::string("pass-") + c.name, c.content, c.mode);

  RunResult r = run_korvanta({short_pipeline_file(), "127.0.0.1", "9", "-k", path}, 20000);
  ASSERT_FALSE(r.timed_out);
  std::string warning = "The passphrase file " + path +
                        " can be read by other users than its owner, consider chmod 600\n";
  if (*c.line != '\0') {
    EXPECT_EQ(r.status, 1);
    std::string expected = replace_path(c.line, path) + kUsageText;
    EXPECT_TRUE(r.err.size() >= expected.size() && r.err.ends_with(expected)) << r.err;
    EXPECT_EQ(count_occurrences(r.err, path), 1) << r.err;
    EXPECT_EQ(r.err.find(warning), std::string::npos);
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_occurrences(r.err, warning), c.warning ? 1 : 0) << r.err;
    EXPECT_EQ(r.err.find("Syntax:"), std::string::npos) << r.err;
  }
  // Every secret-looking part of the file stays unprinted, the rejected
  // ones included.
  std::string first = c.content.substr(0, c.content.find_first_of("\r\n"));
  if (first.size() >= 5) {
    EXPECT_EQ(r.err.find(first), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(first), std::string::npos) << r.out;
  }
}

const std::string k9 = "abcdefgh9";
const std::string k10 = "abcdefgh10";
const std::string k79 = std::string(77, 'z') + "79";
const std::string k80 = std::string(78, 'z') + "80";
constexpr const char *kLengthRule = "The passphrase in %s must be 10 to 79 bytes long\n";
constexpr const char *kKeyRule = "The key length in %s must be 16, 24 or 32\n";

INSTANTIATE_TEST_SUITE_P(
    Files, PassphraseFile,
    ::testing::Values(
        FileCase{"missing", "", 0600, "Failed to read the passphrase file %s: No such file or directory\n", false, true},
        FileCase{"directory", "", 0700, "Failed to read the passphrase file %s: not a regular file\n", false, false,
                 true},
        FileCase{"empty", "", 0600, kLengthRule, false},
        FileCase{"bytes9", k9 + "\n", 0600, kLengthRule, false},
        FileCase{"bytes10", k10 + "\n", 0600, "", false},
        FileCase{"bytes79", k79 + "\n", 0600, "", false},
        FileCase{"bytes80", k80 + "\n", 0600, kLengthRule, false},
        FileCase{"crlf", k10 + "\r\n", 0600, "", false},
        FileCase{"crlf_bytes9", k9 + "\r\n", 0600, kLengthRule, false},
        FileCase{"nul_byte", std::string("abcd\0fghij\n", 11), 0600,
                 "The passphrase in %s must not contain a NUL byte\n", false},
        FileCase{"key16", k10 + "\n16\n", 0600, "", false},
        FileCase{"key24", k10 + "\n24\n", 0600, "", false},
        FileCase{"key32", k10 + "\r\n32\r\n", 0600, "", false},
        FileCase{"key20", k10 + "\n20\n", 0600, kKeyRule, false},
        FileCase{"key_text", k10 + "\naes256\n", 0600, kKeyRule, false},
        FileCase{"mode0644", k10 + "\n", 0644, "", true},
        FileCase{"mode0640", k10 + "\n", 0640, "", true},
        FileCase{"mode0600", k10 + "\n", 0600, "", false},
        FileCase{"mode0400", k10 + "\n", 0400, "", false},
        // A bad file is refused whatever its mode, without the warning.
        FileCase{"mode0644_bytes9", k9 + "\n", 0644, kLengthRule, false}),
    [](const ::testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

// The file is read after the pipeline was accepted, as the bitrate file is.
TEST(PassphraseFileOrder, ReadAfterThePipelineIsAccepted)
{
  std::string bad_pipeline = write_temp_file("bad.pipeline", "no-such-element-here ! fakesink\n");
  RunResult r = run_korvanta({bad_pipeline, "127.0.0.1", "9", "-k", scratch_dir() + "/none"}, 20000);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.err.find("passphrase"), std::string::npos) << r.err;
}

struct StreamCase {
  const char *name;
  std::string file;                   // korvanta's passphrase file
  std::vector<std::string> listener;  // the listener's options besides the passphrase file
  int key_length;                     // as the listener reports the connection
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class EncryptedDelivery : public ::testing::TestWithParam<StreamCase> {};

// With the right passphrase the stream arrives byte for byte, in whole
// payloads, as a receiver with default settings (TSBPD) hands it out, with
// the key length both sides asked for.
TEST_P(EncryptedDelivery, ByteExactWithTheRightPassphrase)
{
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  const StreamCase &c = GetParam();
  std::string fixture;
  std::string pipeline = fixture_pipeline_file(fixture);
  std::string lfile = passphrase_file(std::string("listener-") + c.name, kPhrase + "\n");
  std::string kfile = passphrase_file(std::string("korvanta-") + c.name, c.file);

  TestListener listener;
  std::vector<std::string> lopts{"--passphrase-file", lfile};
  lopts.insert(lopts.end(), c.listener.begin(), c.listener.end());
  ASSERT_TRUE(listener.start(lopts));

  Child k = start_korvanta({pipeline, "127.0.0.1", listener.port_text(), "-l", "200", "-k", kfile});
  ASSERT_TRUE(wait_for_stderr(k, kConnectedLine, 8000)) << k.err << "\nlistener: " << listener.child.err;
  ASSERT_TRUE(listener.wait_for("key length ", 3000)) << listener.child.err;
  EXPECT_NE(listener.child.err.find("key length " + std::to_string(c.key_length) + "\n"), std::string::npos)
      << listener.child.err;
  EXPECT_FALSE(proc_cmdline_contains(k.pid, kPhrase));

  constexpr size_t kEnough = 300 * 1316;
  // Bounded: 10 s, well over the 0.4 s that the stream needs at 1 MB/s.
  for (long deadline = now_ms() + wait_ms(10000); bytes_in_file(listener.data_path) < static_cast<long>(kEnough) &&
                                          now_ms() < deadline;)
    usleep(20000);
  kill(k.pid, SIGINT);
  RunResult r = finish(k, 5000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(refused_attempts(r.err), 0) << r.err;
  EXPECT_EQ(r.err.find(kPhrase), std::string::npos);
  EXPECT_EQ(r.out.find(kPhrase), std::string::npos);

  std::string received = read_file(listener.data_path);
  ASSERT_GE(received.size(), kEnough);
  EXPECT_EQ(received.size() % 1316, 0u);
  EXPECT_TRUE(received == fixture.substr(0, received.size())) << "received bytes differ from the stream";
  for (int size : read_sizes(listener.sizes_path))
    ASSERT_EQ(size, 1316);
}

INSTANTIATE_TEST_SUITE_P(
    KeyLengths, EncryptedDelivery,
    ::testing::Values(StreamCase{"default_both", kPhrase + "\n", {}, 16},
                      StreamCase{"key16_both", kPhrase + "\n16\n", {"--pbkeylen", "16"}, 16},
                      StreamCase{"key32_both", kPhrase + "\n32\n", {"--pbkeylen", "32"}, 32},
                      // The listener takes the caller's key length: korvanta really set it.
                      StreamCase{"key32_caller_only", kPhrase + "\n32\n", {}, 32},
                      // The CR of a CRLF line end is not part of the secret.
                      StreamCase{"crlf_file", kPhrase + "\r\n24\r\n", {}, 24}),
    [](const ::testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

struct MismatchCase {
  const char *name;
  std::string listener_phrase; // "" for a listener without encryption
  std::string korvanta_phrase; // "" for no -k
  std::string reason;
};

void PrintTo(const MismatchCase &c, std::ostream *os) { *os << c.name; }

class EncryptionMismatch : public ::testing::TestWithParam<MismatchCase> {};

// Each side of a mismatch gets its own reason, and is retried every half
// second like any other rejection; nothing is ever delivered.
TEST_P(EncryptionMismatch, ReasonLineRepeats)
{
  if (!have_elements({"fakesrc", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  const MismatchCase &c = GetParam();
  std::string pipeline = write_temp_file("mismatch.pipeline", "fakesrc is-live=true sizetype=fixed sizemax=188 "
                                                              "filltype=random ! appsink name=appsink\n");
  TestListener listener;
  std::vector<std::string> lopts;
  if (!c.listener_phrase.empty())
    lopts = {"--passphrase-file", passphrase_file(std::string("ml-") + c.name, c.listener_phrase + "\n")};
  ASSERT_TRUE(listener.start(lopts));
  std::vector<std::string> args{pipeline, "127.0.0.1", listener.port_text()};
  if (!c.korvanta_phrase.empty()) {
    args.push_back("-k");
    args.push_back(passphrase_file(std::string("mk-") + c.name, c.korvanta_phrase + "\n"));
  }
  Child k = start_korvanta(args);
  std::string line = "Failed to establish an SRT connection: " + c.reason + ". Retrying...\n";
  std::string three = line + line + line;
  EXPECT_TRUE(wait_for_stderr(k, three, 8000)) << k.err;
  kill(k.pid, SIGTERM);
  RunResult r = finish(k, 3000);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err.find(kConnectedLine), std::string::npos);
  EXPECT_EQ(count_occurrences(r.err, "Failed to establish an SRT connection: "), count_occurrences(r.err, line))
      << r.err;
  EXPECT_EQ(listener.child.err.find("accepted"), std::string::npos);
  EXPECT_EQ(read_file(listener.data_path), "");
  for (const std::string &secret : {c.listener_phrase, c.korvanta_phrase})
    if (!secret.empty()) {
      EXPECT_EQ(r.err.find(secret), std::string::npos);
      EXPECT_EQ(r.out.find(secret), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, EncryptionMismatch,
                         ::testing::Values(MismatchCase{"wrong", kPhrase, kOtherPhrase, "wrong passphrase"},
                                           MismatchCase{"missing", kPhrase, "", "the listener requires a passphrase"},
                                           MismatchCase{"unexpected", "", kPhrase,
                                                        "the listener does not use a passphrase"}),
                         [](const ::testing::TestParamInfo<MismatchCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
