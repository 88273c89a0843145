// Unit tests of the passphrase file reader: the parser as a table, the file checks on real files.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "srt_passphrase.hpp"
#include "test_support.hpp"

namespace {

// Exercises passphrase handling at three levels: parse_passphrase_file on strings in memory,
// read_passphrase_file on files of chosen modes and sizes, and load_passphrase_file, which turns a
// failure into a Refusal. The table rows reach one test body through GetParam, and their name
// field labels them in the report. Results come back through an SrtPassphrase that each test
// declares afresh. The files share one scratch directory, so their names have to differ.
struct ParseCase {
  const char *name;
  std::string content;
  int result;
  std::string phrase; // when result is kPassphraseFileOk
  int key_length;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase; without it a failing row would be printed as raw bytes.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class ParsePassphrase : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePassphrase, TakesTheFirstLineAndTheKeyLength)
{
  const ParseCase &c = GetParam();
  SrtPassphrase out;
  // No good row yields 99: phrases are 10 to 79 bytes long and key lengths 0, 16, 24 or 32, so any
  // write made before a failure shows.
  out.length = 99; // a failure must leave it alone
  out.key_length = 99;
  ASSERT_EQ(parse_passphrase_file(c.content, out), c.result);
  if (c.result != kPassphraseFileOk) {
    EXPECT_EQ(out.length, 99);
    EXPECT_EQ(out.key_length, 99);
    return;
  }
  // Takes the bytes by length instead of up to a NUL, so a wrong length shows here; the terminator
  // is checked separately below.
  EXPECT_EQ(std::string(out.text, static_cast<size_t>(out.length)), c.phrase);
  EXPECT_EQ(out.text[out.length], '\0');
  EXPECT_EQ(out.key_length, c.key_length);
}

// The shortest phrase accepted; the nine-byte rows sit one below it.
const std::string k10(10, 'p');
// 78 + 1 = 79 bytes, the longest phrase accepted. The differing last byte proves that the end of
// the phrase arrives intact, and one more byte makes the eighty_bytes row fail.
const std::string k79 = std::string(78, 'q') + "Z";

// Some literals are split on purpose: a hex escape swallows every hex digit after it, and "\0"
// followed by 56 would read as one octal escape. The nul_byte row passes its size, 4 + 1 + 5 = 10,
// so its length is valid and only the NUL can fail it. byte_order_mark_later_kept is 3 + 3 + 4 =
// 10 bytes; dropping the mark would leave 7, too short. A key length of 0 in a good row means the
// file named none.
INSTANTIATE_TEST_SUITE_P(
    Contents, ParsePassphrase,
    ::testing::Values(
        ParseCase{"empty", "", kPassphraseBadLength, "", 0},
        ParseCase{"only_a_line_end", "\n", kPassphraseBadLength, "", 0},
        ParseCase{"nine_bytes", "123456789\n", kPassphraseBadLength, "", 0},
        ParseCase{"ten_bytes", k10 + "\n", kPassphraseFileOk, k10, 0},
        ParseCase{"ten_bytes_no_line_end", k10, kPassphraseFileOk, k10, 0},
        ParseCase{"seventy_nine_bytes", k79 + "\n", kPassphraseFileOk, k79, 0},
        ParseCase{"eighty_bytes", k79 + "x\n", kPassphraseBadLength, "", 0},
        // The line end is not part of the secret, also when it is CRLF; a
        // CR is not taken for a tenth byte of a nine-byte phrase.
        ParseCase{"crlf", k10 + "\r\n", kPassphraseFileOk, k10, 0},
        // An editor's byte order mark is not part of the secret: skipped, not three bytes more.
        ParseCase{"byte_order_mark_skipped", "\xEF\xBB\xBF" + k10 + "\n32\n", kPassphraseFileOk, k10, 32},
        ParseCase{"byte_order_mark_nine_bytes", "\xEF\xBB\xBF" "123456789\n", kPassphraseBadLength, "", 0},
        ParseCase{"byte_order_mark_later_kept", "abc\xEF\xBB\xBF" "defg\n", kPassphraseFileOk, "abc\xEF\xBB\xBF" "defg", 0},
        ParseCase{"crlf_nine_bytes", "123456789\r\n", kPassphraseBadLength, "", 0},
        ParseCase{"crlf_seventy_nine_bytes", k79 + "\r\n", kPassphraseFileOk, k79, 0},
        ParseCase{"cr_without_lf", k10 + "\r", kPassphraseFileOk, k10, 0},
        // Spaces belong to the secret, as in any SRT peer's setting.
        ParseCase{"spaces_kept", "  correct horse  \n", kPassphraseFileOk, "  correct horse  ", 0},
        ParseCase{"nul_byte", std::string("0123\0" "56789", 10) + "\n", kPassphraseNulByte, "", 0},
        ParseCase{"key_16", k10 + "\n16\n", kPassphraseFileOk, k10, 16},
        ParseCase{"key_24", k10 + "\n24", kPassphraseFileOk, k10, 24},
        ParseCase{"key_32", k10 + "\n32\n", kPassphraseFileOk, k10, 32},
        ParseCase{"key_32_crlf", k10 + "\r\n32\r\n", kPassphraseFileOk, k10, 32},
        ParseCase{"key_with_blanks", k10 + "\n 24 \t\n", kPassphraseFileOk, k10, 24},
        ParseCase{"key_20", k10 + "\n20\n", kPassphraseBadKeyLength, "", 0},
        ParseCase{"key_text", k10 + "\nAES-256\n", kPassphraseBadKeyLength, "", 0},
        ParseCase{"key_with_suffix", k10 + "\n16 bytes\n", kPassphraseBadKeyLength, "", 0},
        ParseCase{"key_leading_zero", k10 + "\n016\n", kPassphraseBadKeyLength, "", 0},
        ParseCase{"key_0", k10 + "\n0\n", kPassphraseBadKeyLength, "", 0},
        ParseCase{"empty_second_line", k10 + "\n\n", kPassphraseFileOk, k10, 0},
        ParseCase{"blank_second_line", k10 + "\n \r\n", kPassphraseFileOk, k10, 0},
        ParseCase{"third_line_ignored", k10 + "\n32\nanything\n", kPassphraseFileOk, k10, 32},
        ParseCase{"bad_phrase_with_good_key", "short\n16\n", kPassphraseBadLength, "", 0}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

// One permission mode and the answer expected for it; the content is the same for every row.
struct FileCase {
  const char *name;
  mode_t mode;
  bool readable_by_others;
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class ReadPassphraseFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ReadPassphraseFile, ReportsWhetherOthersMayReadIt)
{
  const FileCase &c = GetParam();
  std::string path = write_temp_file(std::string("mode-") + c.name, "0123456789abc\n32\n");
  // Set after writing because chmod, unlike the mode given at creation, is not reduced by the
  // umask.
  ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
  SrtPassphrase out;
  // Starts as the opposite of the expected answer, so a reader that never sets the flag fails in
  // every row.
  bool others = !c.readable_by_others;
  ASSERT_EQ(read_passphrase_file(path.c_str(), out, others), kPassphraseFileOk);
  EXPECT_EQ(others, c.readable_by_others);
  EXPECT_STREQ(out.text, "0123456789abc");
  EXPECT_EQ(out.key_length, 32);
}

// Read permission for either the group or the rest counts as readable by others. 0620 gives the
// group write permission only and must stay false, so a test for any group or other bit would be
// wrong.
INSTANTIATE_TEST_SUITE_P(Modes, ReadPassphraseFile,
                         ::testing::Values(FileCase{"m0600", 0600, false}, FileCase{"m0400", 0400, false},
                                           FileCase{"m0640", 0640, true}, FileCase{"m0604", 0604, true},
                                           FileCase{"m0644", 0644, true}, FileCase{"m0620", 0620, false}),
                         [](const ::testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

TEST(ReadPassphraseFileFailures, MissingFileKeepsErrno)
{
  SrtPassphrase out;
  bool others = false;
  // Cleared so that an ENOENT left by an earlier call cannot satisfy the check below.
  errno = 0;
  // The temporary path string lives until the end of the full expression, so its c_str() stays
  // valid during the call.
  EXPECT_EQ(read_passphrase_file((scratch_dir() + "/no-such-passphrase").c_str(), out, others),
            kPassphraseFileUnreadable);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(out.length, 0);
}

TEST(ReadPassphraseFileFailures, DirectoryIsNotARegularFile)
{
  SrtPassphrase out;
  bool others = false;
  // Opening a directory for reading succeeds on Linux, so the reader has to look at the file type;
  // a failed open would not reveal it.
  EXPECT_EQ(read_passphrase_file(scratch_dir().c_str(), out, others), kPassphraseFileNotRegular);
  EXPECT_EQ(out.length, 0);
}

// Only the first kPassphraseFileReadLimit bytes are read: a huge file after a
// good first line still works, a huge first line is too long.
TEST(ReadPassphraseFileFailures, LargeFilesAreReadOnlyAtTheirStart)
{
  SrtPassphrase out;
  bool others = false;
  // The megabyte of x forms a third line, which the parser ignores, so cutting it short changes
  // nothing.
  std::string big = write_temp_file("big-good", "0123456789\n24\n" + std::string(1 << 20, 'x'));
  EXPECT_EQ(read_passphrase_file(big.c_str(), out, others), kPassphraseFileOk);
  EXPECT_EQ(out.key_length, 24);
  // The line end lies beyond the part that is read, so that part alone has to exceed 79 bytes for
  // the length error to come out.
  std::string long_line = write_temp_file("big-line", std::string(1 << 20, 'y') + "\n");
  EXPECT_EQ(read_passphrase_file(long_line.c_str(), out, others), kPassphraseBadLength);
}

} // namespace

// The start-up load refuses with the line and the usage text for main to write, and writes
// nothing itself; a good file is taken.
TEST(LoadPassphraseFile, RefusesWithItsLineForMainToWrite)
{
  std::string missing = scratch_dir() + "/no-such-passphrase";
  // "too short" is 9 bytes without its line end, one below the minimum.
  std::string short_one = write_temp_file("short.passphrase", "too short\n");
  std::string good = write_temp_file("good.passphrase", "a passphrase long enough\n");
  // The row for this file expects nothing on standard error, so it gets a mode that only its owner
  // can read.
  chmod(good.c_str(), 0600);
  const struct {
    std::string path;
    bool refused;
    std::string lines;
  } table[] = {
      {missing, true, "Failed to read the passphrase file " + missing + ": No such file or directory\n"},
      {short_one, true, "The passphrase in " + short_one + " must be 10 to 79 bytes long\n"},
      {scratch_dir(), true, "Failed to read the passphrase file " + scratch_dir() + ": not a regular file\n"},
      {good, false, ""},
  };
  for (const auto &row : table) {
    SrtPassphrase out;
    // GoogleTest allows one stderr capture at a time. GetCapturedStderr ends it, so nothing that
    // can leave the loop body may come between the two, or the next capture would abort the test
    // program.
    testing::internal::CaptureStderr();
    Refusal refused = load_passphrase_file(row.path.c_str(), out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << row.path;
    EXPECT_EQ(refused.refused, row.refused) << row.path;
    EXPECT_EQ(refused.lines, row.lines);
    // Each refusal here asks for the usage text, the unreadable file as well as the bad phrase;
    // the accepted file must not.
    EXPECT_EQ(refused.with_usage, row.refused) << row.path;
    EXPECT_EQ(refused.status, row.refused ? 1 : 0) << row.path;
  }
  unlink(short_one.c_str());
  unlink(good.c_str());
}
