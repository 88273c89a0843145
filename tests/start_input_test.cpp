// Unit tests of the start-up input readers: regular files only and capped, the stream ID
// file, the pipeline file and its echo, the destination address.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bitrate_control.hpp"
#include "destination.hpp"
#include "pipeline_file.hpp"
#include "regular_file.hpp"
#include "srt_streamid.hpp"
#include "test_support.hpp"

namespace {

// Paths of the kinds of file a user may name by mistake, made once.
struct OddFiles {
  // The suites below name this FIFO in their tables by the word "fifo". No process here opens it
  // for writing, so a plain blocking open for reading would hang on it.
  std::string fifo = scratch_dir() + "/odd-fifo";
  std::string zero_link = scratch_dir() + "/odd-zero-link";
  // The constructor makes nothing under this name, so opening it is expected to fail with ENOENT.
  std::string missing = scratch_dir() + "/odd-missing";
  // The scratch directory doubles as the directory case, so nothing extra has to be made for it.
  std::string dir = scratch_dir();

  // mkfifo and symlink fail with EEXIST when the name is taken, so each name is unlinked first; a
  // leftover from an earlier run would otherwise stay in place.
  OddFiles()
  {
    unlink(fifo.c_str());
    mkfifo(fifo.c_str(), 0600);
    unlink(zero_link.c_str());
    // An open follows the link to a character device that never reaches end of file, so a reader
    // that trusted the path's look would read on until its own cap.
    symlink("/dev/zero", zero_link.c_str());
  }
};

// The function-local static makes the files on the first call and reuses them after that. Tables
// built at start-up hold kind words instead of paths, so the files are made when a test first asks
// for one.
const OddFiles &odd()
{
  static OddFiles files;
  return files;
}

// Stands for one of the odd files in a table, or for a regular file with the given content.
std::string path_for(const std::string &kind, const std::string &content, const std::string &name)
{
  // For the odd kinds, content and name go unused. Any word not matched here falls through to the
  // last line and yields a regular file, so a new kind needs its own branch.
  if (kind == "fifo")
    return odd().fifo;
  if (kind == "dev_zero")
    return "/dev/zero";
  if (kind == "zero_link")
    return odd().zero_link;
  if (kind == "missing")
    return odd().missing;
  if (kind == "dir")
    return odd().dir;
  // Callers put their suite's prefix before the case name, as in "head-empty_file" and
  // "whole-empty_file", because the two tables share case names and would otherwise share a file.
  return write_temp_file(name, content);
}

// Shared by the tests of the head reader and of the whole-file reader; kCap is the limit in both.
struct ReadCase {
  const char *name;
  std::string kind; // "file" or one of the odd kinds
  std::string content;
  int result;
  std::string bytes; // what is read, when result is kRegularFileOk
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

// Kept small so that the cases around the limit stay short: it is the buffer size for ReadHead and
// the allowed maximum for ReadWhole.
constexpr size_t kCap = 16;

// A head read treats the cap as a place to stop, not as a fault: 40 bytes of content give
// kRegularFileOk with the first 16. An empty file is a success with no bytes.
const std::vector<ReadCase> kHeadCases = {
    {"small_file", "file", "abc\n", kRegularFileOk, "abc\n"},
    {"empty_file", "file", "", kRegularFileOk, ""},
    {"cut_at_the_cap", "file", std::string(40, 'z'), kRegularFileOk, std::string(kCap, 'z')},
    {"fifo_without_writer", "fifo", "", kRegularFileNotRegular, ""},
    {"dev_zero", "dev_zero", "", kRegularFileNotRegular, ""},
    {"link_to_dev_zero", "zero_link", "", kRegularFileNotRegular, ""},
    {"directory", "dir", "", kRegularFileNotRegular, ""},
    {"missing", "missing", "", kRegularFileUnreadable, ""},
};

class ReadHead : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadHead, RegularFilesOnlyAndNoMoreThanTheCap)
{
  const ReadCase &c = GetParam();
  std::string path = path_for(c.kind, c.content, std::string("head-") + c.name);
  char buf[kCap];
  // Starts at a value that no case expects and that exceeds the 16-byte buffer, so a success that
  // leaves it unset, most easily with the empty file, does not match.
  size_t got = 99;
  long start = now_ms();
  // Cleared after the file has been prepared, so that the ENOENT checked below must come from the
  // read itself.
  errno = 0;
  int result = read_regular_file_head(path.c_str(), buf, sizeof buf, got);
  EXPECT_EQ(result, c.result);
  // Nothing waits for a writer or reads without end: catches a wait for a
  // FIFO's writer that gives up after a second or more.
  EXPECT_LT(now_ms() - start, bound_below(500, 1000));
  if (result == kRegularFileOk) {
    // The buffer holds no terminating NUL, so the length has to come from got.
    EXPECT_EQ(std::string(buf, got), c.bytes);
  }
  // A missing file must leave its reason in errno, since the result code alone does not say why
  // the open failed.
  if (result == kRegularFileUnreadable) {
    EXPECT_EQ(errno, ENOENT);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within the suite; the same names also go into the file names.
INSTANTIATE_TEST_SUITE_P(Kinds, ReadHead, testing::ValuesIn(kHeadCases),
                         [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// Here the limit refuses instead of cutting: 16 bytes pass and 17 give kRegularFileTooLarge. The
// two cases pin the boundary from both sides.
const std::vector<ReadCase> kWholeCases = {
    {"up_to_the_maximum", "file", std::string(kCap, 'a'), kRegularFileOk, std::string(kCap, 'a')},
    {"one_byte_over", "file", std::string(kCap + 1, 'a'), kRegularFileTooLarge, ""},
    {"empty_file", "file", "", kRegularFileOk, ""},
    {"fifo_without_writer", "fifo", "", kRegularFileNotRegular, ""},
    {"dev_zero", "dev_zero", "", kRegularFileNotRegular, ""},
    {"directory", "dir", "", kRegularFileNotRegular, ""},
    {"missing", "missing", "", kRegularFileUnreadable, ""},
};

class ReadWhole : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadWhole, RegularFilesOnlyUpToTheMaximum)
{
  const ReadCase &c = GetParam();
  std::string path = path_for(c.kind, c.content, std::string("whole-") + c.name);
  // Filled beforehand so that a success must replace the old text instead of appending to it; the
  // empty file has to turn it into an empty string. After a refusal the content is not checked.
  std::string out = "left over";
  EXPECT_EQ(read_regular_file(path.c_str(), kCap, out), c.result);
  if (c.result == kRegularFileOk) {
    EXPECT_EQ(out, c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadWhole, testing::ValuesIn(kWholeCases),
                         [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// A file larger than one read piece comes back whole.
TEST(ReadWhole, ManyPieces)
{
  std::string text;
  // Counting numbers give 588,890 bytes without a repeating pattern, so a piece that is lost,
  // doubled or out of order shows up in the comparison.
  for (int i = 0; i < 100000; ++i)
    text += std::to_string(i) + ' ';
  std::string path = write_temp_file("whole-many-pieces", text);
  std::string out;
  ASSERT_EQ(read_regular_file(path.c_str(), text.size(), out), kRegularFileOk);
  EXPECT_EQ(out, text);
  // The same file with a maximum one byte lower is refused, so the limit also holds at the end of
  // a read in many pieces.
  EXPECT_EQ(read_regular_file(path.c_str(), text.size() - 1, out), kRegularFileTooLarge);
}

// A plain TEST may share the name with the fixture above, because the parameterized cases are
// registered as Kinds/ReadHead.
TEST(ReadHead, TellsWhetherOthersMayRead)
{
  std::string path = write_temp_file("head-mode", "x");
  // Read permission for the group alone (0640) or for the rest alone (0604) is enough to count as
  // readable by others; the owner's bits do not matter.
  const struct {
    mode_t mode;
    bool others;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
  for (const auto &c : cases) {
    // The trace prints the mode in decimal, so a failure at 0600 is shown as 384.
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    char buf[4];
    size_t got = 0;
    RegularFileFacts facts;
    // Preset to the opposite of what is expected, so that a reader that leaves the field alone
    // fails every case.
    facts.readable_by_others = !c.others;
    ASSERT_EQ(read_regular_file_head(path.c_str(), buf, sizeof buf, got, &facts), kRegularFileOk);
    EXPECT_EQ(facts.readable_by_others, c.others);
  }
}

// ---- stream ID file ----

struct StreamIdParseCase {
  const char *name;
  std::string content;
  int result;
  std::string id;
};

void PrintTo(const StreamIdParseCase &c, std::ostream *os) { *os << c.name; }

class ParseStreamId : public testing::TestWithParam<StreamIdParseCase> {};

TEST_P(ParseStreamId, TakesTheFirstLine)
{
  const StreamIdParseCase &c = GetParam();
  std::string out = "untouched";
  EXPECT_EQ(parse_streamid_file(c.content, out), c.result);
  // A refusal must leave the caller's string as it was, which is why the refused cases can have an
  // empty id that is never compared.
  EXPECT_EQ(out, c.result == kStreamIdFileOk ? c.id : "untouched");
}

// The limit of 512 bytes applies to the first line after its line end and a leading byte order
// mark are gone, so "longest" passes with 513 bytes in the file. A NUL counts as a fault only
// within that line. Strings holding a NUL need an explicit length, or they would end there. The
// byte order mark is a literal of its own because a hex escape would swallow the "ca" of "cam1" as
// further digits.
INSTANTIATE_TEST_SUITE_P(
    Contents, ParseStreamId,
    testing::Values(StreamIdParseCase{"plain", "cam1\n", kStreamIdFileOk, "cam1"},
                    StreamIdParseCase{"no_line_end", "cam1", kStreamIdFileOk, "cam1"},
                    StreamIdParseCase{"crlf", "cam1\r\n", kStreamIdFileOk, "cam1"},
                    StreamIdParseCase{"later_lines_ignored", "cam1\nsecond\n", kStreamIdFileOk, "cam1"},
                    StreamIdParseCase{"blanks_kept", " a b \n", kStreamIdFileOk, " a b "},
                    StreamIdParseCase{"access_control", "#!::r=live/cam,m=publish\n", kStreamIdFileOk,
                                      "#!::r=live/cam,m=publish"},
                    StreamIdParseCase{"longest", std::string(512, 'x') + "\n", kStreamIdFileOk, std::string(512, 'x')},
                    StreamIdParseCase{"one_too_long", std::string(513, 'x') + "\n", kStreamIdBadLength, ""},
                    StreamIdParseCase{"empty", "", kStreamIdBadLength, ""},
                    StreamIdParseCase{"byte_order_mark_skipped", "\xEF\xBB\xBF" "cam1\n", kStreamIdFileOk, "cam1"},
                    StreamIdParseCase{"only_a_byte_order_mark", "\xEF\xBB\xBF\n", kStreamIdBadLength, ""},
                    StreamIdParseCase{"empty_first_line", "\ncam1\n", kStreamIdBadLength, ""},
                    StreamIdParseCase{"only_a_cr", "\r\n", kStreamIdBadLength, ""},
                    StreamIdParseCase{"nul_byte", std::string("ca\0m1\n", 6), kStreamIdNulByte, ""},
                    StreamIdParseCase{"nul_after_the_line", std::string("cam1\n\0", 6), kStreamIdFileOk, "cam1"}),
    [](const testing::TestParamInfo<StreamIdParseCase> &info) { return std::string(info.param.name); });

TEST(ReadStreamIdFile, FileKinds)
{
  std::string owner_only = write_temp_file("streamid-owner", "cam1\n");
  // The mode is set explicitly because the process's umask can shape the mode a file is created
  // with, and the expected value of others depends on it.
  chmod(owner_only.c_str(), 0600);
  std::string shared = write_temp_file("streamid-shared", "cam2\n");
  chmod(shared.c_str(), 0644);
  // One line without an end, four times the read limit: it must be refused for its length, not as
  // a read failure. Its mode is not set here, so the expected true for others rests on the mode
  // the helper gives it.
  std::string huge = write_temp_file("streamid-huge", std::string(kStreamIdFileReadLimit * 4, 'k'));
  const struct {
    std::string path;
    int result;
    std::string id;
    bool others;
  } cases[] = {
      {owner_only, kStreamIdFileOk, "cam1", false},
      {shared, kStreamIdFileOk, "cam2", true},
      {huge, kStreamIdBadLength, "", true},
      {odd().fifo, kStreamIdFileNotRegular, "", false},
      {"/dev/zero", kStreamIdFileNotRegular, "", false},
      {odd().dir, kStreamIdFileNotRegular, "", false},
      {odd().missing, kStreamIdFileUnreadable, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    bool others = false;
    EXPECT_EQ(read_streamid_file(c.path.c_str(), out, others), c.result);
    EXPECT_EQ(out, c.id);
    EXPECT_EQ(others, c.others);
  }
}

TEST(StreamIdLength, LibsrtLimit)
{
  // An empty ID passes this check although an empty first line in a stream ID file is refused.
  EXPECT_TRUE(streamid_length_valid(""));
  EXPECT_TRUE(streamid_length_valid(std::string(512, 'x').c_str()));
  EXPECT_FALSE(streamid_length_valid(std::string(513, 'x').c_str()));
}

// ---- pipeline file ----

struct PipelineCase {
  const char *name;
  std::string kind;
  std::string content;
  int status;
  std::string line; // "{}" stands for the path
  // A marker meaning "same as content". An empty default would not do, as it could not be told
  // from an expected empty text.
  std::string text = "\x01"; // the text read, where it is not the content as it is
};

void PrintTo(const PipelineCase &c, std::ostream *os) { *os << c.name; }

class PipelineFileRead : public testing::TestWithParam<PipelineCase> {};

TEST_P(PipelineFileRead, TextOrOneLine)
{
  const PipelineCase &c = GetParam();
  std::string path = path_for(c.kind, c.content, std::string("pipeline-") + c.name);
  PipelineFile file;
  // What is printed directly and what is handed back in the refusal are joined and compared as
  // one, so a message must appear exactly once by either route, and a successful read must stay
  // silent.
  testing::internal::CaptureStderr();
  Refusal refused = read_pipeline_file(path.c_str(), file);
  std::string err = testing::internal::GetCapturedStderr() + refused.lines;
  int status = refused.status;
  EXPECT_FALSE(refused.with_usage);
  EXPECT_EQ(status, c.status);
  std::string line = c.line;
  // The path is known only at run time, so the first "{}" is filled in here; messages without one,
  // such as that for an empty file, are compared as they are.
  if (size_t at = line.find("{}"); at != std::string::npos)
    line.replace(at, 2, path);
  EXPECT_EQ(err, line);
  if (status == 0) {
    EXPECT_EQ(file.text, c.text == "\x01" ? c.content : c.text);
  }
}

// The NUL position counts from zero: "fakesrc ! fakesink" is 18 bytes, so the NUL after it is byte
// 18. Emptiness is judged once the byte order mark is gone, so a file with nothing else gets the
// same message as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PipelineFileRead,
    testing::Values(
        PipelineCase{"plain", "file", "fakesrc ! fakesink\n", 0, ""},
        PipelineCase{"empty", "file", "", 1, "The pipeline file is empty, exiting\n"},
        // An editor's byte order mark is no part of the description.
        PipelineCase{"byte_order_mark", "file", "\xEF\xBB\xBF" "fakesrc ! fakesink\n", 0, "", "fakesrc ! fakesink\n"},
        PipelineCase{"only_a_byte_order_mark", "file", "\xEF\xBB\xBF", 1, "The pipeline file is empty, exiting\n"},
        PipelineCase{"byte_order_mark_later_kept", "file", "fakesrc ! \xEF\xBB\xBF", 0, ""},
        PipelineCase{"nul_byte", "file", std::string("fakesrc ! fakesink\0 x", 21), 1,
                     "The pipeline file {} holds a NUL byte (at byte 18), exiting\n"},
        PipelineCase{"fifo", "fifo", "", 1, "Failed to read the pipeline file {}: not a regular file\n"},
        PipelineCase{"dev_zero", "dev_zero", "", 1, "Failed to read the pipeline file {}: not a regular file\n"},
        PipelineCase{"directory", "dir", "", 1, "Failed to read the pipeline file {}: not a regular file\n"},
        PipelineCase{"missing", "missing", "", 1, "Failed to open the pipeline file {}: No such file or directory\n"}),
    [](const testing::TestParamInfo<PipelineCase> &info) { return std::string(info.param.name); });

// A sparse file over the maximum is refused without being read into memory whole.
TEST(PipelineFileSize, OverTheMaximumIsRefused)
{
  std::string path = write_temp_file("pipeline-too-large", "");
  // truncate extends the empty file to one byte over the maximum as a hole, so the test need not
  // write the data.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kMaxPipelineFileSize) + 1), 0);
  PipelineFile file;
  Refusal refused = read_pipeline_file(path.c_str(), file);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.lines, "Failed to read the pipeline file " + path + ": larger than 64 MiB\n");
  unlink(path.c_str());
}

TEST(PipelineEcho, CutAtTheLimitWithTheFullSize)
{
  const std::string at_limit(kPipelineEchoLimit, ' ');
  const std::string over = std::string(kPipelineEchoLimit, 'a') + "tail";
  // a two-byte character that would straddle the cut goes whole to the next part
  const std::string straddling = std::string(kPipelineEchoLimit - 1, 'a') + "\xc3\xa9" + "tail";
  // The expected sizes are written out for a limit of 4096 and must change with it: 4096 + 4 =
  // 4100 bytes for the plain cut, 4095 + 2 + 4 = 4101 for the straddling one, which shows 4095.
  // Text of exactly the limit gets no notice. The first case ends in two newlines because the
  // pipeline's own is kept.
  const struct {
    std::string text;
    std::string echo;
  } cases[] = {
      {"fakesrc ! fakesink\n", "Gstreamer pipeline: fakesrc ! fakesink\n\n"},
      {at_limit, "Gstreamer pipeline: " + at_limit + "\n"},
      {over, "Gstreamer pipeline: " + std::string(kPipelineEchoLimit, 'a') + "... (4100 bytes, only the first 4096 shown)\n"},
      {straddling, "Gstreamer pipeline: " + std::string(kPipelineEchoLimit - 1, 'a') +
                       "... (4101 bytes, only the first 4095 shown)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(pipeline_echo(c.text), c.echo);
  }
}

// ---- destination address ----

TEST(DestinationAddress, RefusedAndAccepted)
{
  // A single colon after a name or IPv4 address marks a glued port, while addresses with several
  // colons pass as IPv6. White space is reported even inside brackets, as in "[::1 ]".
  const struct {
    const char *host;
    const char *fault; // nullptr: left to the resolver
  } cases[] = {
      {"", "must not be empty"},
      {"[]", "must not be empty"},
      {"[::1", "has an unclosed bracket"},
      {"[", "has an unclosed bracket"},
      {"127.0.0.1:5000", "has a port glued to it; give the port as its own argument"},
      {"example.net:4000", "has a port glued to it; give the port as its own argument"},
      {"[::1]:5000", "has a port after its bracket; give the port as its own argument"},
      {"::1]", "has a stray bracket"},
      {"a[b", "has a stray bracket"},
      {"192.0.2.10 ", "holds white space or a control character"},
      {" 192.0.2.10", "holds white space or a control character"},
      {"receiver\texample", "holds white space or a control character"},
      {"[::1 ]", "holds white space or a control character"},
      {"127.0.0.1", nullptr},
      {"::1", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%lo", nullptr},
      {"::ffff:192.0.2.1", nullptr},
      {"receiver.example.net", nullptr},
      {"localhost", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    const char *fault = destination_address_fault(c.host);
    // The null case needs its own branch: EXPECT_EQ compares the pointer, and the text is streamed
    // only on failure, when there is one. EXPECT_STREQ fails cleanly if an expected fault comes
    // back as nullptr.
    if (c.fault == nullptr)
      EXPECT_EQ(fault, nullptr) << fault;
    else
      EXPECT_STREQ(fault, c.fault);
  }
}

} // namespace

// The bitrate settings file's content: the reason for a refusal names the line and the rule,
// and an accepted file gives both limits (a byte order mark at the start is no fault).
TEST(BitrateSettingsFault, LineAndRule)
{
  // Each limit must lie between 300000 and 30000000, but their order is not judged: 6000000 before
  // 300000 is accepted. Reading stops at the first character that is no digit, so "6e6" counts as
  // 6. 4295267296 is 2^32 + 300000, which would pass as 300000 if cut to 32 bits. Quoted input is
  // held to 32 characters, so the plus sign leaves room for 31 nines, and the escape character is
  // shown as \x1b.
  const struct {
    std::string content;
    // Empty when the content is accepted; otherwise the whole reason, compared word for word.
    std::string fault;
    long min, max; // when accepted
  } cases[] = {
      {"500000\n6000000\n", "", 500000, 6000000},
      {"500000\n6000000", "", 500000, 6000000},
      {"\xEF\xBB\xBF" "500000\r\n6000000\r\n", "", 500000, 6000000},
      {"300000\n30000000\njunk\n", "", 300000, 30000000},
      {" +6000000 bps\n300000\n", "", 6000000, 300000},
      {"", "the file is empty", 0, 0},
      {"\xEF\xBB\xBF", "the file is empty", 0, 0},
      {"6000000", "a single line: line 2, the maximum, is missing", 0, 0},
      {"6000000\n", "line 2, the maximum, is missing", 0, 0},
      {"299999\n6000000\n", "line 1, the minimum, reads as 299999, below the lowest, 300000", 0, 0},
      {"500000\n30000001\n", "line 2, the maximum, reads as 30000001, above the highest, 30000000", 0, 0},
      {"6e6\n8000000\n", "line 1, the minimum, reads as 6, below the lowest, 300000", 0, 0},
      {"4295267296\n6000000\n", "line 1, the minimum, reads as 4295267296, above the highest, 30000000", 0, 0},
      // Beyond what a long holds: named as written, not as the saturated value.
      {"500000\n99999999999999999999999\n",
       "line 2, the maximum, reads as 99999999999999999999999, above the highest, 30000000", 0, 0},
      {" -99999999999999999999999 bps\n6000000\n",
       "line 1, the minimum, reads as -99999999999999999999999, below the lowest, 300000", 0, 0},
      {"+" + std::string(40, '9') + "\n6000000\n",
       "line 1, the minimum, reads as +" + std::string(31, '9') + "..., above the highest, 30000000", 0, 0},
      {"fast\nslow\n", "line 1, the minimum, is not a number: \"fast\"", 0, 0},
      {"500000\n\x1b[2Jslow\r\n", "line 2, the maximum, is not a number: \"\\x1b[2Jslow\"", 0, 0},
      {std::string(40, 'x') + "\n1\n", "line 1, the minimum, is not a number: \"" + std::string(32, 'x') + "...\"", 0, 0},
      // A second byte order mark is no longer at the start.
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "500000\n6000000\n", "line 1, the minimum, is not a number: \"\xEF\xBB\xBF" "500000\"", 0, 0},
  };
  for (const auto &c : cases) {
    // Both start at 0, below the lowest accepted value, so an accepted file has to set each of
    // them.
    long min = 0;
    long max = 0;
    EXPECT_EQ(bitrate_settings_fault(c.content, min, max), c.fault) << c.content;
    if (c.fault.empty()) {
      EXPECT_EQ(min, c.min) << c.content;
      EXPECT_EQ(max, c.max) << c.content;
    }
  }
}
