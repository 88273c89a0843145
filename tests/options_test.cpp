// In-process tests of the command line parser: one table of command lines and what each asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"

namespace {

// What a command line gives; the fields of the options only for a run.
struct OptionsCase {
  // Becomes the last part of the test's name through the generator at the end, so it must be
  // unique in the table and made only of letters, digits and underscores, as GoogleTest requires.
  const char *name;
  std::vector<std::string> args; // after argv[0]
  OptionsOutcome outcome;
  // Compared exactly for each outcome, so a row that leaves it empty also demands that the parser
  // gives no message, as for a version request or a wrong number of operands.
  std::string message = "";
  // for a run
  std::vector<std::string> operands = {};
  // From here on the defaults are what the parser must report when the option is absent. Rows fill
  // the fields by position, so a row that sets the latency has to spell out the delay of 0 first,
  // and a new field is best added at the end, where existing rows keep their meaning.
  int av_delay = 0;
  int srt_latency = kDefaultSrtLatency;
  int srt_pkt_size = kSrtPktSize;
  // Null means not in force. With -s cam followed by -S id.txt, the row expects null here and
  // id.txt in the next field, since each of the two options cancels the other.
  const char *streamid = nullptr;
  const char *streamid_filename = nullptr;
  const char *bitrate_filename = nullptr;
  const char *passphrase_filename = nullptr;
  BitrateAlgorithm bitrate_algorithm = BitrateAlgorithm::buffer;
  const char *status_filename = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OptionsCase. Without it the parameter would be printed as raw bytes.
void PrintTo(const OptionsCase &c, std::ostream *os)
{
  *os << c.name;
}

// Messages about an unknown option or a missing argument are expected to begin with this whole
// path, not just its last component.
constexpr const char *kArgv0 = "/usr/bin/korvanta";
// These constants must stay above the table: objects at namespace scope in one source file are
// initialised in order of definition, and the rows copy them.
const std::vector<std::string> kOperands = {"p.txt", "10.0.0.1", "9000"};
// Both bounds are accepted and 10001 is refused. 4294967296 is 2 to the power 32, which would
// become 0 and pass if it were cut to 32 bits before the range check.
const std::string kDelayRange = "Maximum sound delay +/- 10000\n\n";
// Text without digits counts as 0, so "-l x" falls below 100 and gets this message, while "-d abc"
// is a valid delay of 0.
const std::string kLatencyRange = "The SRT latency must be between 100 and 10000 ms\n\n";

std::vector<std::string> with_operands(std::vector<std::string> options)
{
  options.insert(options.end(), kOperands.begin(), kOperands.end());
  return options;
}

const OptionsCase kCases[] = {
    {"NoOptions", with_operands({}), OptionsOutcome::run, "", kOperands},
    {"Version", {"-v"}, OptionsOutcome::version},
    {"VersionWithoutOperands", {"a", "-v"}, OptionsOutcome::version},
    {"GroupedFlagsReachVersion", {"-rv"}, OptionsOutcome::version},
    {"FaultBeforeVersionWins", {"-l", "50", "-v"}, OptionsOutcome::usage, kLatencyRange},
    {"VersionBeforeFaultWins", {"-v", "-l", "50"}, OptionsOutcome::version},
    {"DelayBounds", with_operands({"-d", "-10000"}), OptionsOutcome::run, "", kOperands, -10000},
    {"DelayUpperBound", with_operands({"-d", "10000"}), OptionsOutcome::run, "", kOperands, 10000},
    {"DelayAboveRange", with_operands({"-d", "10001"}), OptionsOutcome::usage, kDelayRange},
    {"DelayBeyond32Bits", with_operands({"-d", "4294967296"}), OptionsOutcome::usage, kDelayRange},
    {"DelayWithoutDigitsIsZero", with_operands({"-d", "abc"}), OptionsOutcome::run, "", kOperands, 0},
    {"DelaySpaceSignAndTail", with_operands({"-d", " +250ms"}), OptionsOutcome::run, "", kOperands, 250},
    {"LatencyBounds", with_operands({"-l", "100"}), OptionsOutcome::run, "", kOperands, 0, 100},
    {"LatencyUpperBound", with_operands({"-l10000"}), OptionsOutcome::run, "", kOperands, 0, 10000},
    {"LatencyBelowRange", with_operands({"-l", "99"}), OptionsOutcome::usage, kLatencyRange},
    {"LatencyWithoutDigits", with_operands({"-l", "x"}), OptionsOutcome::usage, kLatencyRange},
    {"ReducedPayload", with_operands({"-r"}), OptionsOutcome::run, "", kOperands, 0, kDefaultSrtLatency,
     kSrtPktSizeReduced},
    {"StreamIdThenFileLastWins", with_operands({"-s", "cam", "-S", "id.txt"}), OptionsOutcome::run, "", kOperands, 0,
     kDefaultSrtLatency, kSrtPktSize, nullptr, "id.txt"},
    {"StreamIdFileThenIdLastWins", with_operands({"-S", "id.txt", "-s", "cam"}), OptionsOutcome::run, "", kOperands,
     0, kDefaultSrtLatency, kSrtPktSize, "cam", nullptr},
    {"Files", with_operands({"-b", "rates", "-k", "secret"}), OptionsOutcome::run, "", kOperands, 0,
     kDefaultSrtLatency, kSrtPktSize, nullptr, nullptr, "rates", "secret"},
    {"DeliveryController", with_operands({"-a", "delivery"}), OptionsOutcome::run, "", kOperands, 0,
     kDefaultSrtLatency, kSrtPktSize, nullptr, nullptr, nullptr, nullptr, BitrateAlgorithm::delivery},
    {"BufferController", with_operands({"-a", "delivery", "-a", "buffer"}), OptionsOutcome::run, "", kOperands},
    {"UnknownController", with_operands({"-a", "fast"}), OptionsOutcome::usage,
     "The bitrate controller (-a) must be buffer or delivery, not \"fast\"\n\n"},
    // Outside text in the messages has its control bytes escaped.
    {"UnknownControllerWithEscape", with_operands({"-a", "\x1b[2Jfast"}), OptionsOutcome::usage,
     "The bitrate controller (-a) must be buffer or delivery, not \"\\x1b[2Jfast\"\n\n"},
    {"ControlCharacterAsOption", with_operands({"-\x1b"}), OptionsOutcome::usage,
     std::string(kArgv0) + ": invalid option -- '\\x1b'\n"},
    {"OptionsAfterOperands", {"p.txt", "10.0.0.1", "9000", "-d", "5"}, OptionsOutcome::run, "", kOperands, 5},
    {"OptionsBetweenOperands", {"p.txt", "-d", "7", "10.0.0.1", "9000"}, OptionsOutcome::run, "", kOperands, 7},
    {"LastDelayWins", with_operands({"-d", "3", "-d", "4"}), OptionsOutcome::run, "", kOperands, 4},
    // The last one wins for every option: a bad value that a later one replaces is no fault,
    // a bad last one is, and -v checks the values in force when it is met.
    {"LastControllerReplacesABadOne", with_operands({"-a", "bogus", "-a", "buffer"}), OptionsOutcome::run, "",
     kOperands},
    {"BadLastControllerIsRefused", with_operands({"-a", "buffer", "-a", "bogus"}), OptionsOutcome::usage,
     "The bitrate controller (-a) must be buffer or delivery, not \"bogus\"\n\n"},
    {"LastLatencyReplacesABadOne", with_operands({"-l", "50", "-l", "2000"}), OptionsOutcome::run, "", kOperands, 0,
     2000},
    {"LastDelayReplacesABadOne", with_operands({"-d", "10001", "-d", "-5"}), OptionsOutcome::run, "", kOperands, -5},
    {"BadLastDelayIsRefused", with_operands({"-d", "5", "-d", "10001"}), OptionsOutcome::usage, kDelayRange},
    {"VersionAfterAReplacedFault", {"-l", "50", "-l", "2000", "-v"}, OptionsOutcome::version},
    {"VersionAfterAFaultInForce", {"-l", "2000", "-l", "50", "-v"}, OptionsOutcome::usage, kLatencyRange},
    {"DoubleDashEndsOptions", {"--", "p.txt", "-x", "9000"}, OptionsOutcome::run, "", {"p.txt", "-x", "9000"}},
    {"StatusFile", with_operands({"-j", "/run/korvanta/status.json"}), OptionsOutcome::run, "", kOperands, 0,
     kDefaultSrtLatency, kSrtPktSize, nullptr, nullptr, nullptr, nullptr, BitrateAlgorithm::buffer,
     "/run/korvanta/status.json"},
    {"LastStatusFileWins", with_operands({"-j", "a.json", "-jb.json"}), OptionsOutcome::run, "", kOperands, 0,
     kDefaultSrtLatency, kSrtPktSize, nullptr, nullptr, nullptr, nullptr, BitrateAlgorithm::buffer, "b.json"},
    {"MissingStatusFileArgument", {"p.txt", "h", "p", "-j"}, OptionsOutcome::usage,
     std::string(kArgv0) + ": option requires an argument -- 'j'\n"},
    {"DoubleDashMakesVersionAnOperand", {"p.txt", "h", "p", "--", "-v"}, OptionsOutcome::usage},
    {"NoArguments", {}, OptionsOutcome::usage},
    {"TwoOperands", {"p.txt", "h"}, OptionsOutcome::usage},
    {"FourOperands", {"p.txt", "h", "p", "extra"}, OptionsOutcome::usage},
    {"UnknownOption", with_operands({"-x"}), OptionsOutcome::usage, std::string(kArgv0) + ": invalid option -- 'x'\n"},
    {"LongOption", with_operands({"--latency"}), OptionsOutcome::usage,
     std::string(kArgv0) + ": invalid option -- '-'\n"},
    {"MissingArgument", {"p.txt", "h", "p", "-d"}, OptionsOutcome::usage,
     std::string(kArgv0) + ": option requires an argument -- 'd'\n"},
    {"MissingControllerArgument", {"p.txt", "h", "p", "-a"}, OptionsOutcome::usage,
     std::string(kArgv0) + ": option requires an argument -- 'a'\n"},
};

// Holds no state of its own; each row runs as a separate test.
class OptionsTable : public testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTable, Parses)
{
  const OptionsCase &c = GetParam();
  // Owns the characters that argv points to. It must be filled completely before the pointers are
  // taken, as a later insertion could move the strings.
  std::vector<std::string> words = {kArgv0};
  words.insert(words.end(), c.args.begin(), c.args.end());
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  // By the convention for main, argv[argc] is null. The count passed below therefore comes from
  // words, not argv: with no arguments it is 1 while argv holds two entries.
  argv.push_back(nullptr);

  OptionsResult r = parse_options(static_cast<int>(words.size()), argv.data());
  // Cast to int so that a failure shows plain numbers. As an EXPECT, it lets the message be
  // compared as well when the outcome differs.
  EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(c.outcome));
  EXPECT_EQ(r.message, c.message);
  // Goes by the expected outcome, so the options are left unchecked for version and usage rows.
  if (c.outcome != OptionsOutcome::run)
    return;
  const Options &o = r.options;
  // Has to be an ASSERT: it ends the test before the next check builds a std::string from a null
  // pointer, which is undefined.
  ASSERT_NE(o.pipeline_path, nullptr);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((std::vector<std::string>{o.pipeline_path, o.host, o.port}), c.operands);
  EXPECT_EQ(o.av_delay, c.av_delay);
  EXPECT_EQ(o.srt_latency, c.srt_latency);
  EXPECT_EQ(o.srt_pkt_size, c.srt_pkt_size);
  // Makes the checks compare contents rather than addresses and gives null a printable form. A row
  // must not use "(none)" as a real value, since it would match null.
  auto text = [](const char *s) { return s != nullptr ? std::string(s) : std::string("(none)"); };
  EXPECT_EQ(text(o.streamid), text(c.streamid));
  EXPECT_EQ(text(o.streamid_filename), text(c.streamid_filename));
  EXPECT_EQ(text(o.bitrate_filename), text(c.bitrate_filename));
  EXPECT_EQ(text(o.passphrase_filename), text(c.passphrase_filename));
  EXPECT_EQ(text(o.status_filename), text(c.status_filename));
  EXPECT_EQ(o.bitrate_algorithm == BitrateAlgorithm::delivery, c.bitrate_algorithm == BitrateAlgorithm::delivery);
}

// The generator replaces the default numeric suffix, giving names such as
// CommandLines/OptionsTable.Parses/NoOptions, so one row can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(CommandLines, OptionsTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<OptionsCase> &info) { return std::string(info.param.name); });

} // namespace
