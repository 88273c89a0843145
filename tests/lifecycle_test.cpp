// Process-level tests of the command line, the pipeline file and the shutdown paths.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "clock.hpp"
#include "pipeline_file.hpp"
#include "stall_watch.hpp"
#include "startup_watch.hpp"
#include "test_support.hpp"

namespace {

const std::string kUsage = kUsageText;

const std::string kVersion = "5d0a7e2-tarnvix-network-overlay-1.2.0\n";
const std::string kDelayRange = "Maximum sound delay +/- 10000\n\n";
const std::string kLatencyRange = "The SRT latency must be between 100 and 10000 ms\n\n";

// What start-up prints for a pipeline without any of the named elements.
std::string startup_lines(const std::string &text, int delay = 0)
{
  return "Gstreamer pipeline: " + text + "\n" +
         "Max bitrate: 6000000\n"
         "Failed to get an encoder element from the pipeline, no dynamic bitrate control\n"
         "A-V delay: " + std::to_string(delay) + " ms\n"
         "Failed to get a delay element from the pipeline, not applying a delay\n"
         "Failed to get a ptsfixup element from the pipeline, not removing PTS jitter\n";
}

const std::string kShortText = "fakesrc num-buffers=1 ! fakesink";

std::string short_pipeline()
{
  return write_temp_file("short.pipeline", kShortText);
}

// A live source that sends one frame and then nothing for a long time:
// the position stops moving while the pipeline stays healthy.
const std::string kStallText = "videotestsrc is-live=true ! video/x-raw,framerate=1/1000 ! fakesink";

// A live pipeline whose streaming thread sleeps for a minute in every
// buffer, so that the change to NULL at teardown cannot finish.
const std::string kHangText = "videotestsrc is-live=true ! identity sleep-time=60000000 ! fakesink";

const std::string kLiveText = "videotestsrc is-live=true ! fakesink";

// Waits until korvanta acts on the signal: its handler and the forced-exit
// alarm's are installed (a signal before that has its default effect).
bool wait_for_handlers(Child &c, int signal_number)
{
  return wait_for_signal_handler(c, signal_number, 5000) && wait_for_signal_handler(c, SIGALRM, 5000);
}

// One thread of a process as /proc shows it.
struct ThreadState {
  long syscall = -1;               // the call it is blocked in, -1 when running
  long voluntary_switches = -1;    // times it gave up the processor
};

std::vector<std::pair<std::string, ThreadState>> threads_of(pid_t pid)
{
  std::vector<std::pair<std::string, ThreadState>> threads;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(task.c_str());
  if (d == nullptr)
    return threads;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    std::string dir = task + "/" + e->d_name;
    ThreadState state;
    std::ifstream(dir + "/syscall") >> state.syscall;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        state.voluntary_switches = std::stol(line.substr(24));
    threads.emplace_back(e->d_name, state);
  }
  closedir(d);
  return threads;
}

// Waits until a thread of the process sleeps in one long nanosleep: it is in
// the call at two looks 300 ms apart and did not wake in between. The live
// source's own clock waits last a frame (33 ms) at most.
bool wait_for_long_sleep(Child &c, int timeout_ms)
{
  auto sleeping = [](const ThreadState &t) {
    return t.syscall == SYS_clock_nanosleep || t.syscall == SYS_nanosleep;
  };
  long deadline = now_ms() + wait_ms(timeout_ms);
  while (now_ms() < deadline) {
    auto before = threads_of(c.pid);
    keep_running(c, 300);
    auto after = threads_of(c.pid);
    for (const auto &[tid, was] : before)
      for (const auto &[same, now] : after)
        if (tid == same && sleeping(was) && sleeping(now) && was.voluntary_switches == now.voluntary_switches)
          return true;
  }
  return false;
}

} // namespace

struct CommandLineCase {
  const char *name;
  std::vector<std::string> args; // "P" stands for a valid pipeline file
  int status;
  std::string out;
  // Expected standard error; "" with check_startup means the start-up lines.
  std::string err;
  bool check_startup = false;
  int delay = 0;
};

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, ExactOutputAndStatus)
{
  const CommandLineCase &c = GetParam();
  std::string pipeline = short_pipeline();
  std::vector<std::string> args;
  for (const auto &a : c.args)
    args.push_back(a == "P" ? pipeline : a);

  RunResult r = run_korvanta(args);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  std::string err = c.err;
  // getopt names the program by its argv[0].
  size_t at = err.find("ARGV0");
  if (at != std::string::npos)
    err.replace(at, 5, korvanta_bin());
  if (c.check_startup)
    err = startup_lines(kShortText, c.delay) + "gstreamer eos from pipeline0\n";
  EXPECT_EQ(r.err, err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(
        CommandLineCase{"VersionAlone", {"-v"}, 0, kVersion, ""},
        CommandLineCase{"VersionWithBadOperandCount", {"a", "b", "-v"}, 0, kVersion, ""},
        CommandLineCase{"VersionAfterOperands", {"P", "1.2.3.4", "5", "-v"}, 0, kVersion, ""},
        CommandLineCase{"LatencyCheckedBeforeVersion", {"-l", "50", "-v"}, 1, "", kLatencyRange + kUsage},
        CommandLineCase{"DelayUpperBound", {"-d", "10000", "P", "h", "p"}, 0, "", "", true, 10000},
        CommandLineCase{"DelayLowerBound", {"-d", "-10000", "P", "h", "p"}, 0, "", "", true, -10000},
        CommandLineCase{"DelayAboveRange", {"-d", "10001", "P", "h", "p"}, 1, "", kDelayRange + kUsage},
        CommandLineCase{"DelayBelowRange", {"-d", "-10001", "P", "h", "p"}, 1, "", kDelayRange + kUsage},
        CommandLineCase{"DelayWithoutDigitsIsZero", {"-d", "abc", "P", "h", "p"}, 0, "", "", true, 0},
        CommandLineCase{"DelayLeadingSpaceAndTail", {"-d", " +250ms", "P", "h", "p"}, 0, "", "", true, 250},
        CommandLineCase{"LatencyLowerBound", {"-l", "100", "P", "h", "p"}, 0, "", "", true},
        CommandLineCase{"LatencyUpperBound", {"-l", "10000", "P", "h", "p"}, 0, "", "", true},
        CommandLineCase{"LatencyBelowRange", {"-l", "99", "P", "h", "p"}, 1, "", kLatencyRange + kUsage},
        CommandLineCase{"LatencyAboveRange", {"-l", "10001", "P", "h", "p"}, 1, "", kLatencyRange + kUsage},
        CommandLineCase{"LatencyWithoutDigits", {"-l", "abc", "P", "h", "p"}, 1, "", kLatencyRange + kUsage},
        CommandLineCase{"LatencyAttached", {"-l2000", "P", "h", "p"}, 0, "", "", true},
        CommandLineCase{"OptionsAfterOperands", {"P", "h", "p", "-d", "5", "-r"}, 0, "", "", true, 5},
        CommandLineCase{"OptionsBetweenOperands", {"P", "-d", "7", "h", "p"}, 0, "", "", true, 7},
        CommandLineCase{"GroupedFlagsReachVersion", {"-rv"}, 0, kVersion, ""},
        CommandLineCase{"LastOccurrenceWins", {"-d", "3", "-d", "4", "P", "h", "p"}, 0, "", "", true, 4},
        CommandLineCase{"DoubleDashEndsOptions", {"--", "P", "-x", "p"}, 0, "", "", true},
        CommandLineCase{"DoubleDashMakesOptionAnOperand", {"P", "h", "p", "--", "-v"}, 1, "", kUsage},
        CommandLineCase{"NoArguments", {}, 1, "", kUsage},
        CommandLineCase{"TwoOperands", {"P", "h"}, 1, "", kUsage},
        CommandLineCase{"FourOperands", {"P", "h", "p", "extra"}, 1, "", kUsage},
        CommandLineCase{"UnknownOption", {"-x", "P", "h", "p"}, 1, "", "ARGV0: invalid option -- 'x'\n" + kUsage},
        CommandLineCase{"MissingArgument", {"P", "h", "p", "-d"}, 1, "",
                        "ARGV0: option requires an argument -- 'd'\n" + kUsage},
        CommandLineCase{"MissingLatencyArgument", {"P", "h", "p", "-l"}, 1, "",
                        "ARGV0: option requires an argument -- 'l'\n" + kUsage},
        // An option byte that is a control character is named escaped.
        CommandLineCase{"ControlCharacterAsOption", {"-\x1b", "P", "h", "p"}, 1, "",
                        "ARGV0: invalid option -- '\\x1b'\n" + kUsage},
        CommandLineCase{"ControlCharacterAfterAFlag", {"-r\n", "P", "h", "p"}, 1, "",
                        "ARGV0: invalid option -- '\\n'\n" + kUsage}),
    [](const testing::TestParamInfo<CommandLineCase> &info) { return std::string(info.param.name); });

TEST(PipelineFile, MissingFileNamesTheSystemError)
{
  std::string path = scratch_dir() + "/does-not-exist.pipeline";
  RunResult r = run_korvanta({path, "h", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to open the pipeline file " + path + ": No such file or directory\n");
}

TEST(PipelineFile, EmptyFileIsRefused)
{
  RunResult r = run_korvanta({write_temp_file("empty.pipeline", ""), "h", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "The pipeline file is empty, exiting\n");
}

TEST(PipelineFile, WhiteSpaceOnlyReachesTheParser)
{
  RunResult r = run_korvanta({write_temp_file("blank.pipeline", "  \n\t\n"), "h", "p"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Gstreamer pipeline:   \n\t\n\n");
  EXPECT_EQ(r.out.rfind("Failed to parse launch: ", 0), 0u) << r.out;
}

TEST(PipelineFile, WholePageEndsAtTheFileEnd)
{
  // The last byte of the page is the last byte of the description: anything
  // the parser read beyond it would break the element name.
  long page = sysconf(_SC_PAGESIZE);
  std::string tail = "fakesrc num-buffers=1 ! fakesink";
  std::string text = std::string(page - tail.size(), ' ') + tail;
  ASSERT_EQ(text.size(), static_cast<size_t>(page));
  RunResult r = run_korvanta({write_temp_file("page.pipeline", text), "h", "p"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, startup_lines(text) + "gstreamer eos from pipeline0\n");
}

TEST(PipelineFile, DirectoryGetsOneLine)
{
  std::string dir = scratch_dir() + "/a-directory";
  mkdir(dir.c_str(), 0755);
  RunResult r = run_korvanta({dir, "h", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to read the pipeline file " + dir + ": not a regular file\n");
}

TEST(PipelineFile, FifoIsRefusedWithoutWaitingForAWriter)
{
  std::string fifo = scratch_dir() + "/a-fifo";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunResult r = run_korvanta({fifo, "h", "p"}, 5000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to read the pipeline file " + fifo + ": not a regular file\n");
}

struct RejectedCase {
  const char *text;
  const char *out;
};

class RejectedLaunch : public testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedLaunch, GoesToStandardOutputWithStatus255)
{
  std::string text = GetParam().text;
  RunResult r = run_korvanta({write_temp_file("bad.pipeline", text), "h", "p"}, 10000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.err, "Gstreamer pipeline: " + text + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RejectedLaunch,
    testing::Values(
        // A syntax error yields nothing at all.
        RejectedCase{"videotestsrc ! ! fakesink", "Failed to parse launch: syntax error\n"},
        // A missing element leaves a lone element behind: no pipeline to run.
        RejectedCase{"nosuchelement_korvanta ! fakesink",
                     "Failed to parse launch: no element \"nosuchelement_korvanta\"\n"}));

TEST(PipelineFile, LoneElementRunsInAPipeline)
{
  // Its bus works: the unlinked source's error arrives and ends the run.
  std::string text = "fakesrc num-buffers=3";
  RunResult r = run_korvanta({write_temp_file("lone.pipeline", text), "h", "p"}, 10000);
  EXPECT_EQ(r.status, 0);
  std::string head = startup_lines(text) + "gstreamer error from fakesrc0\n"
                     "gstreamer error details: Internal data stream error. (";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_NE(r.err.find("reason not-linked"), std::string::npos) << r.err;
}

TEST(Shutdown, EndOfStreamEndsInOrder)
{
  std::string text = "videotestsrc num-buffers=30 ! fakesink";
  RunResult r = run_korvanta({write_temp_file("eos.pipeline", text), "h", "p"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, startup_lines(text) + "gstreamer eos from pipeline0\n");
}

TEST(Shutdown, ErrorNamesItsSourceThenItsCause)
{
  std::string text = "filesrc name=broken location=/nonexistent/korvanta ! fakesink";
  RunResult r = run_korvanta({write_temp_file("error.pipeline", text), "h", "p"});
  EXPECT_EQ(r.status, 0);
  // The debug part names GStreamer's source file and line, which change
  // between versions; the rest is fixed.
  std::string head = startup_lines(text) + "gstreamer error from broken\n"
                     "gstreamer error details: Resource not found. (";
  std::string tail = "/GstPipeline:pipeline0/GstFileSrc:broken: No such file \"/nonexistent/korvanta\")\n";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  ASSERT_GE(r.err.size(), head.size() + tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  // one line: the debug text's own line break became a space
  EXPECT_EQ(r.err.find('\n', head.size()), r.err.size() - 1) << r.err;
}

TEST(Shutdown, StalledPipelineIsDetectedAtTheSecondCheck)
{
  Child c = start_korvanta({write_temp_file("stall.pipeline", kStallText), "h", "p"});
  // The checks are set up right after the last start-up line.
  ASSERT_TRUE(wait_for_stderr(c, "not removing PTS jitter\n", 5000)) << c.err;
  long started = now_ms();
  RunResult r = finish(c, 15000);
  long took = now_ms() - started;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, startup_lines(kStallText) + "Pipeline stall detected. Will exit now\n");
  // Checks run every 2 s and the first one only takes a reference (less the
  // moment the line took to reach the test).
  EXPECT_GE(took, 2 * 2000 - 100);
  // At the second check, measured from the line before the first; catches
  // the verdict at the third check (6 s).
  EXPECT_LE(took, bound_below(2 * 2000 + 1000, 3 * 2000));
}

class SignalShutdown : public testing::TestWithParam<int> {};

TEST_P(SignalShutdown, EndsInOrderWithoutALine)
{
  Child c = start_korvanta({write_temp_file("live.pipeline", kLiveText), "h", "p"});
  ASSERT_TRUE(wait_for_stderr(c, "not removing PTS jitter\n", 5000));
  ASSERT_TRUE(wait_for_handlers(c, GetParam()));
  kill(c.pid, GetParam());
  RunResult r = finish(c, 5000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, startup_lines(kLiveText));
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, SignalShutdown, testing::Values(SIGTERM, SIGINT));

TEST(Shutdown, SecondInterruptDoesNotKill)
{
  Child c = start_korvanta({write_temp_file("live2.pipeline", kLiveText), "h", "p"});
  ASSERT_TRUE(wait_for_stderr(c, "not removing PTS jitter\n", 5000));
  ASSERT_TRUE(wait_for_handlers(c, SIGINT));
  kill(c.pid, SIGINT);
  kill(c.pid, SIGINT);
  RunResult r = finish(c, 5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, startup_lines(kLiveText));
}

// A SIGALRM that is not the forced exit's own timer is no ending: another process's kill or
// sigqueue is ignored and named once, and the run goes on until it is told to stop; before the
// main loop runs (the connection being retried) it does not end the process either.
enum class AlarmSender {
  kill,
  sigqueue,
  forged_watchdog, // the start-up watchdog timer's marks, sent before its deadline
};

struct StrayAlarmCase {
  const char *name;
  AlarmSender sender;
  bool while_retrying; // during the SRT retry loop rather than the main loop
};

// A SIGALRM dressed as the start-up watchdog's timer: rt_sigqueueinfo lets
// another process choose si_code (a negative one) and si_value.
bool send_forged_watchdog_alarm(pid_t pid)
{
  siginfo_t info{};
  info.si_signo = SIGALRM;
  info.si_code = SI_TIMER;
  info.si_value.sival_int = kStartupWatchTag;
  return syscall(SYS_rt_sigqueueinfo, pid, SIGALRM, &info) == 0;
}

void PrintTo(const StrayAlarmCase &c, std::ostream *os) { *os << c.name; }

class StrayAlarm : public testing::TestWithParam<StrayAlarmCase> {};

TEST_P(StrayAlarm, IsIgnoredAndNamedOnce)
{
  const StrayAlarmCase &c = GetParam();
  auto send_alarm = [&](pid_t pid) {
    switch (c.sender) {
    case AlarmSender::sigqueue:
      return sigqueue(pid, SIGALRM, sigval{.sival_int = 1}) == 0;
    case AlarmSender::forged_watchdog:
      return send_forged_watchdog_alarm(pid);
    default:
      return kill(pid, SIGALRM) == 0;
    }
  };
  if (c.while_retrying) {
    if (!have_elements({"videotestsrc", "appsink"}))
      GTEST_SKIP() << "videotestsrc or appsink missing";
    // Nothing listens on the discard port: every attempt times out, and the loop goes on.
    std::string text = "videotestsrc is-live=true ! appsink name=appsink";
    Child k = start_korvanta({write_temp_file("stray-retry.pipeline", text), "127.0.0.1", "9"});
    const std::string attempt = "Failed to establish an SRT connection: connection timed out. Retrying...\n";
    // After the first attempt's line the next attempt is under way, guarded by the watchdog.
    ASSERT_TRUE(wait_for_stderr(k, attempt, 10000)) << k.err;
    ASSERT_TRUE(wait_for_signal_handler(k, SIGALRM, 5000));
    ASSERT_TRUE(send_alarm(k.pid));
    EXPECT_TRUE(wait_for_stderr(k, attempt + attempt, 10000)) << k.err;
    EXPECT_TRUE(process_alive(k.pid));
    // SIGTERM keeps its default effect in the retry loop.
    RunResult r = stop_child(k, SIGTERM, 5000);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(r.err.find("did not finish within"), std::string::npos) << r.err;
    return;
  }
  Child k = start_korvanta({write_temp_file("stray.pipeline", kLiveText), "h", "p"});
  ASSERT_TRUE(wait_for_stderr(k, "not removing PTS jitter\n", 5000));
  ASSERT_TRUE(wait_for_handlers(k, SIGTERM));
  ASSERT_TRUE(send_alarm(k.pid));
  ASSERT_TRUE(send_alarm(k.pid));
  // The stall check names it, once. A forged timer signal names no sender.
  const std::string line =
      c.sender == AlarmSender::forged_watchdog
          ? std::string("Ignored a stray SIGALRM: only the forced exit's own timer ends the run\n")
          : "Ignored a SIGALRM from process " + std::to_string(getpid()) +
                ": only the forced exit's own timer ends the run\n";
  ASSERT_TRUE(wait_for_stderr(k, line, 5000)) << k.err;
  EXPECT_TRUE(stderr_stays_without(k, line + line, 2500)) << k.err;
  RunResult r = stop_child(k, SIGTERM, 5000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, startup_lines(kLiveText) + line);
}

INSTANTIATE_TEST_SUITE_P(Senders, StrayAlarm,
                         testing::Values(StrayAlarmCase{"KillWhileStreaming", AlarmSender::kill, false},
                                         StrayAlarmCase{"SigqueueWhileStreaming", AlarmSender::sigqueue, false},
                                         StrayAlarmCase{"ForgedWatchdogWhileStreaming", AlarmSender::forged_watchdog,
                                                        false},
                                         StrayAlarmCase{"KillWhileRetrying", AlarmSender::kill, true},
                                         StrayAlarmCase{"ForgedWatchdogWhileRetrying", AlarmSender::forged_watchdog,
                                                        true}),
                         [](const testing::TestParamInfo<StrayAlarmCase> &info) { return std::string(info.param.name); });

TEST(Shutdown, HangingTeardownIsCutOffAfterThreeSeconds)
{
#if defined(KORVANTA_SANITIZE_THREAD)
  // TSan holds a signal back until the thread leaves the lock it is blocked in.
  GTEST_SKIP() << "the forced exit cannot interrupt a blocked teardown under TSan";
#endif
  Child c = start_korvanta({write_temp_file("hang.pipeline", kHangText), "h", "p"});
  ASSERT_TRUE(wait_for_stderr(c, "not removing PTS jitter\n", 5000));
  ASSERT_TRUE(wait_for_handlers(c, SIGINT));
  // The first buffer holds the streaming thread: the change to NULL waits for it.
  ASSERT_TRUE(wait_for_long_sleep(c, 5000)) << "the pipeline's thread never reached its long sleep";
  long signalled = now_ms();
  kill(c.pid, SIGINT);
  // A later interrupt must not restart the count: halfway through the three seconds.
  keep_running(c, 1500);
  long second = now_ms() - signalled;
  kill(c.pid, SIGINT);
  RunResult r = finish(c, 10000);
  long took = now_ms() - signalled;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(took, 3000 - 100);
  // A restarted count would end three seconds after the second interrupt at
  // the earliest (4.5 s): measured from that signal, this catches it in
  // every build and at any load.
  EXPECT_LT(took, second + 3000);
}

TEST(Shutdown, EndOfStreamLeaksNothingOfOurOwn)
{
#if defined(KORVANTA_SANITIZE_ADDRESS) || defined(KORVANTA_SANITIZE_THREAD)
  GTEST_SKIP() << "valgrind cannot run a sanitizer build; the sanitizer checks this instead";
#endif
  const std::string valgrind = KORVANTA_VALGRIND;
  if (valgrind.empty())
    GTEST_SKIP() << "valgrind is not installed";
  std::string text = "videotestsrc num-buffers=30 ! fakesink";
  RunResult r = run_program({valgrind, "-q", "--leak-check=full", "--errors-for-leak-kinds=definite",
                             "--show-leak-kinds=definite", "--error-exitcode=99",
                             std::string("--suppressions=") + KORVANTA_SOURCE_DIR + "/tests/data/valgrind.supp",
                             korvanta_bin(), write_temp_file("leak.pipeline", text), "h", "p"},
                            60000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, startup_lines(text) + "gstreamer eos from pipeline0\n");
}

struct StallStep {
  bool query_ok;
  int64_t pos;
  bool stalled;
};

TEST(StallVerdict, Sequences)
{
  struct Case {
    const char *name;
    std::vector<StallStep> steps;
  } cases[] = {
      {"position zero twice is a stall", {{true, 0, false}, {true, 0, true}}},
      {"moving position never stalls", {{true, 10, false}, {true, 20, false}, {true, 30, false}}},
      {"unknown position never stalls", {{true, -1, false}, {true, -1, false}}},
      {"unknown in between resets", {{true, 5, false}, {true, -1, false}, {true, 5, false}}},
      {"failed query in between keeps the reference", {{true, 5, false}, {false, 0, false}, {true, 5, true}}},
      {"first check only takes a reference", {{true, 7, false}}},
  };
  for (const auto &c : cases) {
    int64_t prev = -1;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(stall_detected(prev, c.steps[i].query_ok, c.steps[i].pos), c.steps[i].stalled)
          << c.name << ", step " << i;
  }
}

// A stall verdict names a send that has waited a whole check interval as a full SRT send
// buffer; a send that just began, or none, leaves the pipeline's own stall line.
TEST(StallLine, FullSendBufferOrStall)
{
  const std::string full = "The SRT send buffer stayed full: the source delivers faster than the link takes, exiting\n";
  const std::string stall = "Pipeline stall detected. Will exit now\n";
  const struct {
    uint64_t send_began, now;
    const std::string &line;
  } table[] = {
      {0, 50000, stall}, {49000, 50000, stall}, {50000 - kStallCheckIntervalMs + 1, 50000, stall},
      {50000 - kStallCheckIntervalMs, 50000, full}, {1000, 50000, full}, {50001, 50000, stall},
  };
  for (const auto &row : table)
    EXPECT_EQ(stall_line(row.send_began, row.now), row.line) << row.send_began << " at " << row.now;
}

// The stall verdicts wait for the first buffer, for at most 10 s after the
// pipeline was set to PLAYING; after the first buffer they never wait.
TEST(FirstBufferGrace, UntilTheFirstBufferOrTenSeconds)
{
  const struct {
    uint64_t delivered, now;
    bool grace;
  } table[] = {
      {0, 1000, true}, {0, 1000 + 9999, true}, {0, 1000 + 10000, false}, {0, 60000, false},
      {1, 1000, false}, {1, 1000 + 4000, false}, {500, 1000 + 6000, false},
  };
  for (const auto &row : table)
    EXPECT_EQ(first_buffer_grace(row.delivered, row.now, 1000), row.grace) << row.delivered << " at " << row.now;
}

// getms is the raw monotonic clock in whole milliseconds: between two
// readings of that clock taken around it, in the same arithmetic, and it
// moves with the time slept.
TEST(Clock, MillisecondsOfTheRawMonotonicClock)
{
  auto raw_ms = [] {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
  };
  for (int i = 0; i < 100; ++i) {
    uint64_t before = raw_ms();
    uint64_t ms = getms();
    uint64_t after = raw_ms();
    ASSERT_LE(before, ms);
    ASSERT_LE(ms, after);
  }
  uint64_t a = getms();
  usleep(20000);
  uint64_t b = getms();
  EXPECT_GE(b - a, 19u);
  // Catches a clock in microseconds (20000 for the 20 ms slept); a sleep
  // that the load stretches by a second is not what this test is about.
  EXPECT_LT(b - a, 1000u);
}
