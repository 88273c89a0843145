// What start-up refuses, through the real binary: files that are not regular files, a
// broken address, a stream ID libsrt cannot take, an encoder of the wrong unit or none at
// all, a bitrate file by its line and rule, a pipeline that can never run; each with its
// line, its status and within its time bound, and outside text echoed with its control
// bytes escaped. And a reload that meets a FIFO leaves the process responsive.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace {

const testing::Environment *const gst_environment = testing::AddGlobalTestEnvironment(new GstEnvironment);

const std::string kUsage = kUsageText;

// A pipeline that reaches the SRT part of start-up, and one that never does.
const std::string kAppsinkText = "fakesrc num-buffers=1 ! appsink name=appsink";
const std::string kPlainText = "fakesrc num-buffers=1 ! fakesink";
// The pipeline the examples suggest, with the plug-in that brings a second libsrt.
const std::string kAacText = "audiotestsrc ! avenc_aac ! fakesink  fakesrc num-buffers=1 ! appsink name=appsink";

// The lines that start-up writes for a pipeline without any of the named elements.
const std::string kStartupTail = "Max bitrate: 6000000\n"
                                 "Failed to get an encoder element from the pipeline, no dynamic bitrate control\n"
                                 "A-V delay: 0 ms\n"
                                 "Failed to get a delay element from the pipeline, not applying a delay\n"
                                 "Failed to get a ptsfixup element from the pipeline, not removing PTS jitter\n";

enum class Before { nothing, echo, startup };

struct RefusalCase {
  const char *name;
  std::string pipeline; // the text of the file that "P" stands for
  // "P", "FIFO", "DIR", "MISSING" stand for those paths; "ODD" for a missing
  // path whose name holds an escape sequence and a line break; "ID:text" for
  // a stream ID file (mode 0600) holding text, "BR:text" for a bitrate
  // settings file; anything else is passed as it is
  std::vector<std::string> args;
  int status;
  Before before;    // what comes ahead of the lines: nothing, the echo, or all start-up lines
  std::string lines; // "{P}", "{FIFO}", "{DIR}", "{MISSING}", "{ODD}", "{ID}", "{BR}" stand for the paths
  bool usage;        // the usage text follows the lines
  long bound_ms = 5000;
  std::vector<std::string> factories = {};
  std::string echo = ""; // the echo's text where it is not the pipeline's as it is
  std::string out = "";  // standard output: only a parse failure writes there
  std::string shell = ""; // shell commands ahead of korvanta (a limit to set), if any
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

class StartRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(StartRefusal, LineStatusAndBound)
{
  const RefusalCase &c = GetParam();
  if (!have_elements(c.factories))
    GTEST_SKIP() << missing_element(c.factories) << " is not installed";

  std::string dir = scratch_dir() + "/refusal-" + c.name;
  mkdir(dir.c_str(), 0700);
  const std::string pipeline = dir + "/pipeline";
  const std::string fifo = dir + "/fifo";
  const std::string missing = dir + "/missing";
  const std::string id = dir + "/streamid";
  const std::string bitrate = dir + "/bitrate";
  const std::string odd = dir + "/odd\x1b[31m\nname";
  write_temp_file(std::string("refusal-") + c.name + "/pipeline", c.pipeline);
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  std::vector<std::string> args;
  for (const std::string &a : c.args) {
    if (a == "P")
      args.push_back(pipeline);
    else if (a == "FIFO")
      args.push_back(fifo);
    else if (a == "DIR")
      args.push_back(dir);
    else if (a == "MISSING")
      args.push_back(missing);
    else if (a == "ODD")
      args.push_back(odd);
    else if (a.rfind("BR:", 0) == 0) {
      write_temp_file(std::string("refusal-") + c.name + "/bitrate", a.substr(3));
      args.push_back(bitrate);
    }
    else if (a.rfind("ID:", 0) == 0) {
      write_temp_file(std::string("refusal-") + c.name + "/streamid", a.substr(3));
      ASSERT_EQ(chmod(id.c_str(), 0600), 0);
      args.push_back(id);
    } else
      args.push_back(a);
  }

  std::vector<std::string> argv{korvanta_bin()};
  if (!c.shell.empty())
    argv = {"sh", "-c", c.shell + " exec \"$0\" \"$@\"", korvanta_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_program(argv, static_cast<int>(c.bound_ms));
  // A refusal that hangs (a read that waits for a FIFO's writer) is what this deadline catches.
  ASSERT_FALSE(r.timed_out) << "still running after " << wait_ms(c.bound_ms) << " ms: " << r.err;
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);

  std::string expected;
  if (c.before != Before::nothing)
    expected = "Gstreamer pipeline: " + (c.echo.empty() ? c.pipeline : c.echo) + "\n";
  if (c.before == Before::startup)
    expected += kStartupTail;
  std::string lines = c.lines;
  replace_all(lines, "{P}", pipeline);
  replace_all(lines, "{FIFO}", fifo);
  replace_all(lines, "{DIR}", dir);
  replace_all(lines, "{MISSING}", missing);
  replace_all(lines, "{ID}", id);
  replace_all(lines, "{BR}", bitrate);
  replace_all(lines, "{ODD}", dir + "/odd\\x1b[31m\\nname");
  expected += lines;
  if (c.usage)
    expected += kUsage;
  EXPECT_EQ(r.err, expected);
}

const std::string kNotRegular = ": not a regular file\n";
const std::string kNoSuchFile = ": No such file or directory\n";
const std::string kBitrateFile = "Failed to read the bitrate settings file ";
const std::string kPipelineFile = "Failed to read the pipeline file ";
const std::string kStreamIdFile = "Failed to read the stream ID file ";
const std::string kInvalidBitrates = "Failed to read valid bitrate settings from {BR}: ";
const std::string kNoSource = "The pipeline has no source element, nothing can produce data, exiting\n";

INSTANTIATE_TEST_SUITE_P(
    Table, StartRefusal,
    testing::Values(
        // The bitrate settings file: read only when it is a regular file, with the reason.
        RefusalCase{"BitrateFileFifo", kAppsinkText, {"P", "127.0.0.1", "4000", "-b", "FIFO"}, 1, Before::echo,
                    kBitrateFile + "{FIFO}" + kNotRegular, true},
        RefusalCase{"BitrateFileDevZero", kAppsinkText, {"P", "127.0.0.1", "4000", "-b", "/dev/zero"}, 1,
                    Before::echo, kBitrateFile + "/dev/zero" + kNotRegular, true},
        RefusalCase{"BitrateFileDirectory", kAppsinkText, {"P", "127.0.0.1", "4000", "-b", "DIR"}, 1, Before::echo,
                    kBitrateFile + "{DIR}" + kNotRegular, true},
        RefusalCase{"BitrateFileMissing", kAppsinkText, {"P", "127.0.0.1", "4000", "-b", "MISSING"}, 1,
                    Before::echo, kBitrateFile + "{MISSING}" + kNoSuchFile, true},
        // The pipeline file: the same rule, and a NUL byte that would cut the description short.
        RefusalCase{"PipelineFileFifo", kAppsinkText, {"FIFO", "127.0.0.1", "4000"}, 1, Before::nothing,
                    kPipelineFile + "{FIFO}" + kNotRegular, false},
        RefusalCase{"PipelineFileDevZero", kAppsinkText, {"/dev/zero", "127.0.0.1", "4000"}, 1, Before::nothing,
                    kPipelineFile + "/dev/zero" + kNotRegular, false},
        RefusalCase{"PipelineFileDirectory", kAppsinkText, {"DIR", "127.0.0.1", "4000"}, 1, Before::nothing,
                    kPipelineFile + "{DIR}" + kNotRegular, false},
        RefusalCase{"PipelineFileMissing", kAppsinkText, {"MISSING", "127.0.0.1", "4000"}, 1, Before::nothing,
                    "Failed to open the pipeline file {MISSING}" + kNoSuchFile, false},
        RefusalCase{"PipelineFileNulByte", kPlainText + std::string("\0 ! fakesink", 12), {"P", "127.0.0.1", "4000"},
                    1, Before::nothing, "The pipeline file {P} holds a NUL byte (at byte 32), exiting\n", false},
        // Addresses that could only ever fail to resolve, attempt after attempt.
        RefusalCase{"AddressEmpty", kAppsinkText, {"P", "", "4000"}, 1, Before::startup,
                    "The destination address \"\" must not be empty\n\n", true},
        RefusalCase{"AddressUnclosedBracket", kAppsinkText, {"P", "[::1", "4000"}, 1, Before::startup,
                    "The destination address \"[::1\" has an unclosed bracket\n\n", true},
        RefusalCase{"AddressWithGluedPort", kAppsinkText, {"P", "127.0.0.1:5000", "4000"}, 1, Before::startup,
                    "The destination address \"127.0.0.1:5000\" has a port glued to it; give the port as its own "
                    "argument\n\n",
                    true},
        RefusalCase{"AddressWithTrailingBlank", kAppsinkText, {"P", "127.0.0.1 ", "4000"}, 1, Before::startup,
                    "The destination address \"127.0.0.1 \" holds white space or a control character\n\n", true},
        RefusalCase{"AddressWithPortAfterBracket", kAppsinkText, {"P", "[::1]:5000", "4000"}, 1, Before::startup,
                    "The destination address \"[::1]:5000\" has a port after its bracket; give the port as its own "
                    "argument\n\n",
                    true},
        // Refused before libsrt starts: with gst-libav's second libsrt in the process, an
        // exit after srt_startup() used to end in a segmentation fault.
        RefusalCase{"LongStreamIdWithAvencAac", kAacText, {"P", "127.0.0.1", "4000", "-s", std::string(513, 'x')}, 1,
                    Before::startup, "The SRT stream ID must be at most 512 bytes\n\n", true, 10000,
                    {"audiotestsrc", "avenc_aac"}},
        RefusalCase{"LongStreamIdFileWithAvencAac", kAacText,
                    {"P", "127.0.0.1", "4000", "-S", "ID:" + std::string(513, 'x')}, 1, Before::echo,
                    "The stream ID in {ID} must be 1 to 512 bytes long\n", true, 10000, {"audiotestsrc", "avenc_aac"}},
        // The stream ID file: the passphrase file's rules.
        RefusalCase{"StreamIdFileFifo", kAppsinkText, {"P", "127.0.0.1", "4000", "-S", "FIFO"}, 1, Before::echo,
                    kStreamIdFile + "{FIFO}" + kNotRegular, true},
        RefusalCase{"StreamIdFileDevZero", kAppsinkText, {"P", "127.0.0.1", "4000", "-S", "/dev/zero"}, 1,
                    Before::echo, kStreamIdFile + "/dev/zero" + kNotRegular, true},
        RefusalCase{"StreamIdFileDirectory", kAppsinkText, {"P", "127.0.0.1", "4000", "-S", "DIR"}, 1, Before::echo,
                    kStreamIdFile + "{DIR}" + kNotRegular, true},
        RefusalCase{"StreamIdFileMissing", kAppsinkText, {"P", "127.0.0.1", "4000", "-S", "MISSING"}, 1,
                    Before::echo, kStreamIdFile + "{MISSING}" + kNoSuchFile, true},
        RefusalCase{"StreamIdFileEmpty", kAppsinkText, {"P", "127.0.0.1", "4000", "-S", "ID:"}, 1, Before::echo,
                    "The stream ID in {ID} must be 1 to 512 bytes long\n", true},
        RefusalCase{"StreamIdFileNulByte", kAppsinkText, {"P", "127.0.0.1", "4000", "-S", std::string("ID:ca\0m", 7)},
                    1, Before::echo, "The stream ID in {ID} must not contain a NUL byte\n", true},
        // The encoder's name: the unit that fits, and an element that is no encoder.
        RefusalCase{"EncoderOfTheWrongUnit", "videotestsrc num-buffers=1 ! x264enc name=venc_bps ! fakesink",
                    {"P", "127.0.0.1", "4000"}, 0, Before::echo,
                    "Max bitrate: 6000000\n"
                    "The encoder venc_bps is x264enc, which counts in kbit/s: name it venc_kbps; "
                    "no dynamic bitrate control\n"
                    "A-V delay: 0 ms\n"
                    "Failed to get a delay element from the pipeline, not applying a delay\n"
                    "Failed to get a ptsfixup element from the pipeline, not removing PTS jitter\n"
                    "gstreamer eos from pipeline0\n",
                    false, 10000, {"videotestsrc", "x264enc"}},
        // 6000 lies in openh264enc's range as well: only its unit tells (no frame: the
        // library writes a line of its own at the end of a stream of a few frames)
        RefusalCase{"BitPerSecondEncoderUnderKbps", "videotestsrc num-buffers=0 ! openh264enc name=venc_kbps ! fakesink",
                    {"P", "127.0.0.1", "4000"}, 0, Before::echo,
                    "Max bitrate: 6000000\n"
                    "The encoder venc_kbps is openh264enc, which counts in bit/s: name it venc_bps; "
                    "no dynamic bitrate control\n"
                    "A-V delay: 0 ms\n"
                    "Failed to get a delay element from the pipeline, not applying a delay\n"
                    "Failed to get a ptsfixup element from the pipeline, not removing PTS jitter\n"
                    "gstreamer eos from pipeline0\n",
                    false, 10000, {"videotestsrc", "openh264enc"}},
        RefusalCase{"MuxerNamedAsEncoder", "mpegtsmux name=venc_kbps ! appsink name=appsink",
                    {"P", "127.0.0.1", "4000"}, 1, Before::echo,
                    "Max bitrate: 6000000\n"
                    "The element named venc_kbps is not an encoder (mpegtsmux), exiting\n",
                    false, 5000, {"mpegtsmux"}},
        RefusalCase{"PassThroughNamedAsEncoder", "fakesrc num-buffers=1 ! identity name=venc_bps ! fakesink",
                    {"P", "127.0.0.1", "4000"}, 1, Before::echo,
                    "Max bitrate: 6000000\n"
                    "The element named venc_bps is not an encoder (identity), exiting\n",
                    false},
        // An open-file limit that a run cannot live with is refused before anything starts,
        // rather than in GLib's abort or in connection attempts that fail for ever; a soft
        // limit that the hard one lets rise is raised.
        RefusalCase{"OpenFileLimitSix", kPlainText, {"P", "127.0.0.1", "4000"}, 1, Before::nothing,
                    "The limit of open files (ulimit -n) is 6, a run needs at least 64, exiting\n", false, 5000, {},
                    "", "", "ulimit -n 6;"},
        RefusalCase{"OpenFileLimitTwenty", kPlainText, {"P", "127.0.0.1", "4000"}, 1, Before::nothing,
                    "The limit of open files (ulimit -n) is 20, a run needs at least 64, exiting\n", false, 5000, {},
                    "", "", "ulimit -n 20;"},
        RefusalCase{"OpenFileSoftLimitRaised", kPlainText, {"P", "127.0.0.1", "4000"}, 0, Before::startup,
                    "gstreamer eos from pipeline0\n", false, 5000, {}, "", "", "ulimit -Sn 20;"},
        // A word -a does not know is named, with the two it does.
        RefusalCase{"UnknownControllerWord", kPlainText, {"P", "127.0.0.1", "4000", "-a", "bogus"}, 1,
                    Before::nothing, "The bitrate controller (-a) must be buffer or delivery, not \"bogus\"\n\n", true},
        // A bitrate settings file refused by its line and its rule; a byte order mark is no fault.
        RefusalCase{"BitrateBelowTheLowest", kPlainText, {"P", "127.0.0.1", "4000", "-b", "BR:299999\n6000000\n"}, 1,
                    Before::echo, kInvalidBitrates + "line 1, the minimum, reads as 299999, below the lowest, 300000\n",
                    true},
        RefusalCase{"BitrateMaximumNotANumber", kPlainText, {"P", "127.0.0.1", "4000", "-b", "BR:500000\nfast\r\n"}, 1,
                    Before::echo, kInvalidBitrates + "line 2, the maximum, is not a number: \"fast\"\n", true},
        RefusalCase{"BitrateSingleLine", kPlainText, {"P", "127.0.0.1", "4000", "-b", "BR:6000000"}, 1, Before::echo,
                    kInvalidBitrates + "a single line: line 2, the maximum, is missing\n", true},
        RefusalCase{"BitrateFileWithByteOrderMark", kPlainText,
                    {"P", "127.0.0.1", "4000", "-b", "BR:\xEF\xBB\xBF" "500000\r\n3000000\r\n"}, 0, Before::echo,
                    "Max bitrate: 3000000\n" + kStartupTail.substr(kStartupTail.find('\n') + 1) +
                        "gstreamer eos from pipeline0\n",
                    false},
        // The pipeline file's byte order mark is skipped, as the bitrate file's is.
        RefusalCase{"PipelineFileWithByteOrderMark", "\xEF\xBB\xBF" + kPlainText, {"P", "127.0.0.1", "4000"}, 0,
                    Before::startup, "gstreamer eos from pipeline0\n", false, 5000, {}, kPlainText},
        // Outside text reaches standard error with its control bytes escaped: no line is
        // split, no escape sequence reaches a terminal.
        RefusalCase{"AddressWithEscapeSequence", kAppsinkText, {"P", "\x1b[2J10.0.0.1\n", "4000"}, 1, Before::startup,
                    "The destination address \"\\x1b[2J10.0.0.1\\n\" holds white space or a control character\n\n",
                    true},
        RefusalCase{"PipelinePathWithEscapeSequence", kAppsinkText, {"ODD", "127.0.0.1", "4000"}, 1, Before::nothing,
                    "Failed to open the pipeline file {ODD}" + kNoSuchFile, false},
        RefusalCase{"BitratePathWithEscapeSequence", kAppsinkText, {"P", "127.0.0.1", "4000", "-b", "ODD"}, 1,
                    Before::echo, kBitrateFile + "{ODD}" + kNoSuchFile, true},
        RefusalCase{"StreamIdPathWithEscapeSequence", kAppsinkText, {"P", "127.0.0.1", "4000", "-S", "ODD"}, 1,
                    Before::echo, kStreamIdFile + "{ODD}" + kNoSuchFile, true},
        RefusalCase{"PassphrasePathWithEscapeSequence", kAppsinkText, {"P", "127.0.0.1", "4000", "-k", "ODD"}, 1,
                    Before::echo, "Failed to read the passphrase file {ODD}" + kNoSuchFile, true},
        // The description's own line breaks stay in the echo; its other control bytes, the
        // parser's message and an element's name are escaped.
        RefusalCase{"DescriptionWithEscapeSequence", "fakesrc\tnum-buffers=\"1\x1b[1m\" !\n fakesink", {"P", "h", "p"},
                    255, Before::echo, "", false, 5000, {}, "fakesrc\tnum-buffers=\"1\\x1b[1m\" !\n fakesink",
                    "Failed to parse launch: could not set property \"num-buffers\" in element \"fakesrc\" to "
                    "\"1\\x1b[1m\"\n"},
        RefusalCase{"ElementNameWithEscapeSequence", "fakesrc num-buffers=1 name=\"a\x1b[1mb\" ! fakesink",
                    {"P", "h", "p"}, 0, Before::startup, "gstreamer eos from pipeline0\n", false, 5000, {},
                    "fakesrc num-buffers=1 name=\"a\\x1b[1mb\" ! fakesink"},
        // A pipeline that can never run ends at start-up with one line, without the
        // assertion messages a bus-less bin used to bring; one that can run still runs.
        RefusalCase{"SinkAlone", "fakesink", {"P", "127.0.0.1", "4000"}, 1, Before::echo, kNoSource, false},
        RefusalCase{"ChainWithoutSource", "queue ! fakesink", {"P", "127.0.0.1", "4000"}, 1, Before::echo, kNoSource,
                    false},
        RefusalCase{"DanglingLinkInABin", "( fakesrc num-buffers=1 ! identity ! fakesink name=s ) s. ! fakesink",
                    {"P", "127.0.0.1", "4000"}, 1, Before::echo,
                    "Pipeline built with an error: could not link s to fakesink0\n"
                    "The pipeline can never start: no source feeds its sink fakesink0, exiting\n",
                    false},
        RefusalCase{"UnfedSinkBesideAChain", kPlainText + "  queue ! fakesink name=\"lonely\x07\"", {"P", "127.0.0.1", "4000"},
                    1, Before::echo, "The pipeline can never start: no source feeds its sink lonely\\x07, exiting\n", false,
                    5000, {}, kPlainText + "  queue ! fakesink name=\"lonely\\x07\""},
        RefusalCase{"TopLevelBinRuns", "( fakesrc num-buffers=1 ! fakesink )", {"P", "127.0.0.1", "4000"}, 0,
                    Before::startup, "gstreamer eos from pipeline0\n", false},
        RefusalCase{"TopLevelBinWithSyntaxError", "( fakesrc num-buffers=1 ! )", {"P", "127.0.0.1", "4000"}, 255,
                    Before::echo, "", false, 5000, {}, "", "Failed to parse launch: syntax error\n"},
        // A live pipeline streams past a sink nothing feeds: it is not refused.
        RefusalCase{"LiveChainBesideAnUnfedSink", "videotestsrc is-live=true num-buffers=5 ! fakesink  identity ! fakesink",
                    {"P", "127.0.0.1", "4000"}, 0, Before::startup, "Pipeline stall detected. Will exit now\n", false,
                    15000, {"videotestsrc"}},
        // One that prerolls and never gets there (a muxer nothing feeds) ends in its bound.
        RefusalCase{"PrerollThatNeverEnds", "mpegtsmux ! fakesink", {"P", "127.0.0.1", "4000"}, 0, Before::startup,
                    "The pipeline did not reach PLAYING within 10 s, exiting\n", false, 20000, {"mpegtsmux"}},
        // the audio encoder that every example pipeline carries, named in the video encoder's place
        RefusalCase{"AudioEncoderNamedAsEncoder",
                    "audiotestsrc num-buffers=1 ! voaacenc name=venc_bps ! appsink name=appsink",
                    {"P", "127.0.0.1", "4000"}, 1, Before::echo,
                    "Max bitrate: 6000000\n"
                    "The element named venc_bps is an audio encoder (voaacenc), not a video encoder, exiting\n",
                    false, 5000, {"voaacenc"}}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// The settings file replaced by a FIFO, then by a link to /dev/zero, while running: each
// SIGHUP gives one line and keeps the limits, and the main loop is still there to end the
// run on SIGTERM.
TEST(ReloadOfAnOddFile, OneLineAndStillResponsive)
{
  if (!have_elements({"videotestsrc"}))
    GTEST_SKIP() << "videotestsrc is not installed";
  std::string pipeline = write_temp_file("reload-odd.pipeline", "videotestsrc is-live=true ! fakesink");
  std::string settings = write_temp_file("reload-odd.bitrate", "500000\n3000000\n");
  Child k = start_korvanta({pipeline, "127.0.0.1", "4000", "-b", settings});
  ASSERT_TRUE(wait_for_stderr(k, "not removing PTS jitter\n", 10000)) << k.err;
  ASSERT_TRUE(wait_for_signal_handler(k, SIGHUP, 5000)) << k.err;

  const std::string line = "Failed to reload the bitrate settings file " + settings +
                           ": not a regular file, keeping 500000 to 3000000 bps\n";
  ASSERT_EQ(unlink(settings.c_str()), 0);
  ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
  ASSERT_TRUE(k.send_signal(SIGHUP));
  EXPECT_TRUE(wait_for_stderr(k, line, 5000)) << k.err;

  ASSERT_EQ(unlink(settings.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", settings.c_str()), 0);
  ASSERT_TRUE(k.send_signal(SIGHUP));
  EXPECT_TRUE(wait_for_stderr(k, line + line, 5000)) << k.err;

  long start = now_ms();
  RunResult r = stop_child(k, SIGTERM, 5000);
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // From the signal; catches a main loop that no longer serves SIGTERM, ended
  // by the forced exit that the signal armed (3 s, with status 0 as well).
  EXPECT_LT(now_ms() - start, bound_below(1000, 3000));
  EXPECT_EQ(count_occurrences(r.err, line), 2) << r.err;
  unlink(settings.c_str());
}

// A limit refused at the start, before any bound is armed, with a standard error that is a
// full pipe whose reader has stalled (a blocked journal): the line is dropped rather than
// waited on, and the process still ends at once with its status.
TEST(LimitRefusal, FullStandardErrorDoesNotHoldTheEnd)
{
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int reader = fds[0], writer = fds[1];
  ASSERT_GT(fcntl(writer, F_SETPIPE_SZ, 4096), 0);
  // Filled through a description of the test's own: the child's stays blocking.
  int filler = open(("/proc/self/fd/" + std::to_string(writer)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  char block[512] = {};
  for (int i = 0; i < 1000 && write(filler, block, sizeof block) > 0; ++i) {
  }
  close(filler);
  std::string pipeline = write_temp_file("limit-full-stderr.pipeline", kPlainText);
  std::string bin = korvanta_bin();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit files{20, 20};
    setrlimit(RLIMIT_NOFILE, &files);
    dup2(writer, STDERR_FILENO);
    execl(bin.c_str(), bin.c_str(), pipeline.c_str(), "127.0.0.1", "4000", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  const bool ended = reap_within(pid, 5000, status);
  close(reader);
  close(writer);
  ASSERT_TRUE(ended) << "the refusal's line held the process";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// With -k the process cannot dump core: libsrt's copies of the passphrase stay out of
// core files. The same run without -k shows that this machine would write one.
TEST(PassphraseRun, MakesTheProcessNonDumpable)
{
  if (!have_elements({"videotestsrc"}))
    GTEST_SKIP() << "videotestsrc is not installed";
  std::string pipeline = write_temp_file("dumpable.pipeline", "videotestsrc is-live=true ! fakesink");
  std::string passphrase = write_temp_file("dumpable.passphrase", "0123456789abcdef\n");
  ASSERT_EQ(chmod(passphrase.c_str(), 0600), 0);
  // Only where a core is a file in the working directory: a collector
  // behind a pipe or an absolute pattern would keep a crash report of every
  // run of this test.
  std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos)
    GTEST_SKIP() << "core files do not go to the working directory here: " << pattern;
  // The core goes into a directory of its own, the child's working directory.
  std::string cores = scratch_dir() + "/cores";
  mkdir(cores.c_str(), 0700);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = limit.rlim_max;

  auto dumped = [&](bool with_passphrase) {
    std::vector<std::string> args{pipeline, "127.0.0.1", "4000"};
    if (with_passphrase)
      args.insert(args.end(), {"-k", passphrase});
    EXPECT_EQ(chdir(cores.c_str()), 0);
    setrlimit(RLIMIT_CORE, &limit);
    Child k = start_korvanta(args);
    setrlimit(RLIMIT_CORE, &old_limit);
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(wait_for_stderr(k, "not removing PTS jitter\n", 10000)) << k.err;
    RunResult r = stop_child(k, SIGQUIT, 10000);
    EXPECT_EQ(r.status, 128 + SIGQUIT) << r.err;
    return WIFSIGNALED(k.wait_status) && WCOREDUMP(k.wait_status);
  };
  bool control = dumped(false);
  bool with_k = dumped(true);
  system(("rm -rf '" + cores + "'").c_str());
  if (!control)
    GTEST_SKIP() << "this machine writes no core files (limit or core pattern)";
  EXPECT_FALSE(with_k);
}

} // namespace
