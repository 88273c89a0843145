// Start-up under a task limit, as systemd's TasksMax sets one: a streaming thread that cannot
// start ends the run with a line that names the step, never a silent hang; libsrt's own
// complaint comes through korvanta's handler. A step made of parts (the addresses of one
// connection attempt) has its bound for each part. The test makes its
// own pids cgroup (v2, or v1's pids hierarchy) and puts korvanta alone into it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_resources.hpp"
#include "signals.hpp"
#include "run_limits.hpp"
#include "srt_test_util.hpp"
#include "startup_watch.hpp"
#include "test_support.hpp"

namespace {

const testing::Environment *const gst_environment = testing::AddGlobalTestEnvironment(new GstEnvironment);

bool write_text(const std::string &path, const std::string &text)
{
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

// A pids cgroup of the test's own; empty path when this machine has none it may make.
struct TaskLimit {
  std::string path;
  std::string why_not;

  int tasks = 0;

  // The limit is set once korvanta has passed its own check at the start
  // (start() lowers it), so that what runs under it is the run itself.
  explicit TaskLimit(int tasks_later) : tasks(tasks_later)
  {
    static int serial = 0;
    std::string name = "korvanta-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    // cgroup v2 where its root offers the pids controller to children, else v1's pids hierarchy.
    for (const std::string &root : {std::string("/sys/fs/cgroup"), std::string("/sys/fs/cgroup/pids")}) {
      std::string dir = root + "/" + name;
      if (mkdir(dir.c_str(), 0755) != 0) {
        why_not += root + ": " + strerror(errno) + "; ";
        continue;
      }
      if (access((dir + "/pids.max").c_str(), W_OK) == 0 && write_text(dir + "/pids.max", "max")) {
        path = dir;
        return;
      }
      why_not += root + ": no pids controller; ";
      rmdir(dir.c_str());
    }
  }

  ~TaskLimit()
  {
    // Whatever ran in it has ended (the Child is gone first); the kernel may
    // take a moment to let go of its tasks.
    for (int i = 0; !path.empty() && i < 100 && rmdir(path.c_str()) != 0 && errno == EBUSY; ++i)
      usleep(10000);
  }

  // korvanta, moved into the cgroup by the shell that then becomes it; the
  // limit is lowered to tasks once it has echoed the pipeline, after its
  // check and before GStreamer starts a thread of its own (or, with
  // at_start, is set before korvanta runs at all).
  Child start(const std::vector<std::string> &args, bool at_start = false) const
  {
    if (at_start)
      write_text(path + "/pids.max", std::to_string(tasks));
    std::vector<std::string> argv{"sh", "-c", "echo $$ > '" + path + "/cgroup.procs' && exec \"$0\" \"$@\"",
                                  korvanta_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
#if defined(KORVANTA_SANITIZE_ADDRESS)
    // LeakSanitizer's check at the end needs a task of its own, which the
    // limit refuses: the check is what fails then, not korvanta.
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
#endif
    Child child = start_program(argv, env);
    if (!at_start) {
      EXPECT_TRUE(wait_for_stderr(child, "Gstreamer pipeline: ", 10000)) << child.err;
      EXPECT_TRUE(write_text(path + "/pids.max", std::to_string(tasks)));
    }
    return child;
  }
};

struct BoundCase {
  const char *name;
  const char *pipeline;
  int tasks;        // the cgroup's limit: korvanta's main thread and GLib's worker, and no more
  std::string line; // korvanta's last line
  // From the moment the limit is set to the end: at least min_ms, at most
  // max_ms in a plain build, stretched for an instrumented one but always
  // below wrong_ms, the end of the fault that the bound catches.
  long min_ms, max_ms, wrong_ms;
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class StartUnderTaskLimit : public testing::TestWithParam<BoundCase> {};

TEST_P(StartUnderTaskLimit, EndsWithTheStepsLine)
{
#if defined(KORVANTA_SANITIZE_THREAD)
  GTEST_SKIP() << "ThreadSanitizer's own thread counts against the task limit";
#endif
  const BoundCase &c = GetParam();
  if (!have_elements({"audiotestsrc", "audiomixer", "queue", "fakesink"}))
    GTEST_SKIP() << "a plug-in of the test pipeline is missing";
  TaskLimit limit(c.tasks);
  if (limit.path.empty())
    GTEST_SKIP() << "no pids cgroup can be made here: " << limit.why_not;

  Child k = limit.start({write_temp_file(std::string("bound-") + c.name + ".pipeline", c.pipeline), "h", "p"});
  long limited_at = now_ms();
  RunResult r = finish(k, static_cast<int>(c.wrong_ms));
  long took = now_ms() - limited_at;
  ASSERT_FALSE(r.timed_out) << "still running after " << took << " ms: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // GStreamer's own warning says which thread; the last line is korvanta's.
  EXPECT_NE(r.err.find("failed to create thread"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(c.line)) << r.err;
  EXPECT_EQ(count_occurrences(r.err, "exiting\n"), 1) << r.err;
  EXPECT_GE(took, c.min_ms);
  EXPECT_LE(took, bound_below(c.max_ms, c.wrong_ms));
}

INSTANTIATE_TEST_SUITE_P(
    Threads, StartUnderTaskLimit,
    testing::Values(
        // A queue's thread cannot start: the state change fails at once.
        // Catches a failure that waits for the watchdog's 10 s.
        BoundCase{"QueueThread", "audiotestsrc is-live=true ! queue ! queue ! fakesink", 2,
                  "Setting the pipeline to PLAYING failed, exiting\n", 0, 3000, kStateChangeBoundSeconds * 1000},
        // An aggregator's thread cannot start: the state change waits for a thread that
        // never ran, and the watchdog ends it in its bound. Catches a watchdog
        // that gives the state change its bound a second time (20 s).
        BoundCase{"AggregatorThread", "audiotestsrc is-live=true ! audiomixer ! fakesink", 2,
                  "Setting the pipeline to PLAYING did not finish within 10 s, exiting\n",
                  kStateChangeBoundSeconds * 1000 - 100, kStateChangeBoundSeconds * 1000 + 2000,
                  2 * kStateChangeBoundSeconds * 1000}),
    [](const testing::TestParamInfo<BoundCase> &info) { return std::string(info.param.name); });

// A cgroup whose limit leaves fewer tasks than a run needs is refused at the start with one
// line that names it, before GStreamer or libsrt could abort or retry for ever; one that leaves
// enough starts.
struct RefusalCase {
  const char *name;
  int tasks;
  bool refused;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class TaskLimitAtStart : public testing::TestWithParam<RefusalCase> {};

TEST_P(TaskLimitAtStart, RefusedWithTheLimitsLine)
{
#if defined(KORVANTA_SANITIZE_THREAD)
  GTEST_SKIP() << "ThreadSanitizer's own thread counts against the task limit";
#endif
  const RefusalCase &c = GetParam();
  TaskLimit limit(c.tasks);
  if (limit.path.empty())
    GTEST_SKIP() << "no pids cgroup can be made here: " << limit.why_not;
  Child k = limit.start({write_temp_file("limit-start.pipeline", "videotestsrc num-buffers=5 ! fakesink"), "h", "p"},
                        true);
  RunResult r = finish(k, 10000);
  ASSERT_FALSE(r.timed_out) << r.err;
  if (c.refused) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The task limit of the cgroup " + limit.path + " (pids.max " + std::to_string(c.tasks) +
                         ", 1 in use) leaves too few tasks: a run needs " + std::to_string(kTasksNeeded) +
                         " more, exiting\n");
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("gstreamer eos from pipeline0\n"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, TaskLimitAtStart,
                         testing::Values(RefusalCase{"One", 1, true}, RefusalCase{"Four", 4, true},
                                         RefusalCase{"JustShort", 1 + static_cast<int>(kTasksNeeded) - 1, true},
                                         RefusalCase{"Enough", 1 + static_cast<int>(kTasksNeeded), false}),
                         [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// A limit that passes the start's check but cannot give a thread that GLib itself must start
// (a text overlay's font thread, GLib's own worker) ends the run with one line that names the
// limit, rather than GLib's abort in its own words.
TEST(GlibUnderTaskLimit, ThreadThatCannotStartIsNamed)
{
#if defined(KORVANTA_SANITIZE_THREAD)
  GTEST_SKIP() << "ThreadSanitizer's own thread counts against the task limit";
#endif
  if (!have_elements({"videotestsrc", "textoverlay", "fakesink"}))
    GTEST_SKIP() << "a plug-in of the test pipeline is missing";
  TaskLimit limit(1);
  if (limit.path.empty())
    GTEST_SKIP() << "no pids cgroup can be made here: " << limit.why_not;
  Child k = limit.start({write_temp_file("glib-limit.pipeline",
                                         "videotestsrc num-buffers=20 ! textoverlay name=overlay ! fakesink"),
                         "h", "p"});
  RunResult r = finish(k, 10000);
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("GLib-ERROR"), std::string::npos) << r.err;
  size_t at = r.err.rfind("GLib could not start a thread (creating thread '");
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string line = r.err.substr(at);
  EXPECT_NE(line.find("Error creating thread: Resource temporarily unavailable): the task limit of the cgroup " +
                      limit.path + " is 1, "),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with(" in use, exiting\n")) << line;
  EXPECT_EQ(count_occurrences(line, "\n"), 1) << line;
}

// libsrt's own complaint under the same limit comes through korvanta's handler: one line with
// korvanta's prefix, without libsrt's time and thread, before each failed attempt's line; the
// attempt's line names the resource that libsrt lacked.
TEST(SrtUnderTaskLimit, LibraryLinesThroughTheHandler)
{
#if defined(KORVANTA_SANITIZE_THREAD)
  GTEST_SKIP() << "ThreadSanitizer's own thread counts against the task limit";
#endif
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc or appsink missing";
  TestListener listener;
  ASSERT_TRUE(listener.start());
  // The main thread, GLib's worker and libsrt's collector: its send queue's thread cannot start.
  TaskLimit limit(3);
  if (limit.path.empty())
    GTEST_SKIP() << "no pids cgroup can be made here: " << limit.why_not;
  std::string text = "videotestsrc is-live=true ! appsink name=appsink";
  Child k = limit.start({write_temp_file("bound-srt.pipeline", text), "127.0.0.1", listener.port_text()});
  const std::string attempt = "libsrt: pthread_create failed with 11\n"
                              "Failed to establish an SRT connection: libsrt lacks a system resource: Resource "
                              "temporarily unavailable. Retrying...\n";
  EXPECT_TRUE(wait_for_stderr(k, attempt + attempt, 10000)) << k.err;
  // SIGTERM keeps its default effect in the retry loop.
  RunResult r = stop_child(k, SIGTERM, 5000);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  // Every line of libsrt's came through the handler.
  EXPECT_EQ(count_occurrences(r.err, "pthread_create"), count_occurrences(r.err, "libsrt: pthread_create")) << r.err;
  EXPECT_EQ(r.err.find("SRT:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("SRT connected"), std::string::npos) << r.err;
}

// A guarded step of parts in a child process, with the real SIGALRM handler: each part
// takes 0.6 s of a 1 s bound, and the step renews its bound at each part or not.
struct PartsCase {
  const char *name;
  bool renewed;
  int status; // 0: the watchdog ended it; 7: the step ended in time
};

void PrintTo(const PartsCase &c, std::ostream *os) { *os << c.name; }

class StepOfParts : public testing::TestWithParam<PartsCase> {};

TEST_P(StepOfParts, EachPartHasItsBound)
{
  const PartsCase &c = GetParam();
  constexpr int kParts = 3;
  constexpr useconds_t kPartUs = 600000;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    install_alarm_handler();
    guard_startup_step("A step of parts", 1);
    for (int i = 0; i < kParts; ++i) {
      if (i > 0 && c.renewed)
        renew_startup_step(1);
      usleep(kPartUs);
    }
    end_startup_step();
    _exit(7);
  }
  int status = 0;
  const bool ended = reap_within(pid, 10000, status);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.status);
}

INSTANTIATE_TEST_SUITE_P(Renewal, StepOfParts,
                         testing::Values(PartsCase{"RenewedAtEachPart", true, 7}, PartsCase{"NeverRenewed", false, 0}),
                         [](const testing::TestParamInfo<PartsCase> &info) { return std::string(info.param.name); });

// The watchdog's line goes to a standard error that is a pipe: one with room gets the line, one
// that is full and whose reader has stalled (a blocked journal) does not hold the ending,
// which must still come in the step's bound. A child process with the real SIGALRM handler.
struct FullPipeCase {
  const char *name;
  bool socket; // a stream socket, as the journal gives, instead of a pipe
  bool full;
  const char *line; // what the reader finds after the filling
};

void PrintTo(const FullPipeCase &c, std::ostream *os) { *os << c.name; }

class WatchdogLine : public testing::TestWithParam<FullPipeCase> {};

TEST_P(WatchdogLine, NeverHoldsTheEnding)
{
  const FullPipeCase &c = GetParam();
  int fds[2];
  if (c.socket) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  } else {
    ASSERT_EQ(pipe(fds), 0);
  }
  OwnedFd reader{fds[0]}, writer{fds[1]};
  if (!c.socket) {
    ASSERT_GT(fcntl(writer.fd, F_SETPIPE_SZ, 4096), 0);
  }
  size_t filled = 0;
  if (c.full && c.socket) {
    char block[512] = {};
    for (int i = 0; i < 100000; ++i) {
      ssize_t n = send(writer.fd, block, sizeof block, MSG_DONTWAIT);
      if (n <= 0)
        break;
      filled += static_cast<size_t>(n);
    }
    ASSERT_GT(filled, 0u);
  } else if (c.full) {
    // Filled through a description of the test's own: the child's stays blocking.
    OwnedFd filler{open(("/proc/self/fd/" + std::to_string(writer.fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_GE(filler.fd, 0);
    char block[512] = {};
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = write(filler.fd, block, sizeof block);
      if (n <= 0)
        break;
      filled += static_cast<size_t>(n);
    }
    ASSERT_GT(filled, 0u);
  }
  long forked_at = now_ms();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGPIPE, SIG_IGN);
    dup2(writer.fd, STDERR_FILENO);
    install_alarm_handler();
    guard_startup_step("A stuck step", 1);
    for (int i = 0; i < 100; ++i)
      usleep(100000);
    _exit(7);
  }
  int status = 0;
  const bool ended = reap_within(pid, 5000, status);
  long took = now_ms() - forked_at;
  ASSERT_TRUE(ended) << "the watchdog's write held the process";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The step's 1 s bound, from the fork; catches an ending that the write
  // holds past it until something else ends the process (2.5 s and later).
  EXPECT_LE(took, bound_below(1000 + 500, 2500));
  close(writer.release());
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(reader.fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ASSERT_GE(got.size(), filled);
  EXPECT_EQ(got.substr(filled), c.line);
}

INSTANTIATE_TEST_SUITE_P(Pipes, WatchdogLine,
                         testing::Values(FullPipeCase{"PipeWithRoom", false, false, "A stuck step did not finish within 1 s, exiting\n"},
                                         FullPipeCase{"PipeFullAndStalled", false, true, ""},
                                         FullPipeCase{"SocketWithRoom", true, false, "A stuck step did not finish within 1 s, exiting\n"},
                                         FullPipeCase{"SocketFullAndStalled", true, true, ""}),
                         [](const testing::TestParamInfo<FullPipeCase> &info) { return std::string(info.param.name); });

} // namespace
