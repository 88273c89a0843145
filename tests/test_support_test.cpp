// Tests of the test helpers themselves where a fault would hide others: who owns a child process.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace {

// A process that would outlive any test unless someone ends it.
Child start_sleeper()
{
  return start_program({"sleep", "600"});
}

// Not ours any more: the pid is gone or is not our child (waitpid says ECHILD).
bool reaped_by_someone(pid_t pid)
{
  return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

} // namespace

TEST(ChildOwnership, DroppedChildIsKilledAndReaped)
{
  pid_t pid;
  {
    Child c = start_sleeper();
    pid = c.pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(process_alive(pid));
  }
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(reaped_by_someone(pid));
}

TEST(ChildOwnership, MoveHandsTheProcessOver)
{
  Child a = start_sleeper();
  pid_t pid = a.pid;
  Child b = std::move(a);
  EXPECT_FALSE(a.owns_process());
  EXPECT_TRUE(b.owns_process());
  EXPECT_TRUE(process_alive(pid)) << "the moved-from Child ended the process";
  // Assigning over a Child ends what it held.
  Child c = start_sleeper();
  pid_t second = c.pid;
  b = std::move(c);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(reaped_by_someone(pid));
  EXPECT_TRUE(process_alive(second));
  EXPECT_EQ(b.pid, second);
}

TEST(ChildOwnership, FinishedChildIsNotSignalledAgain)
{
  Child c = start_program({"sh", "-c", "exit 3"});
  RunResult r = finish(c, 5000);
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(c.owns_process());
  EXPECT_FALSE(c.send_signal(SIGTERM));
  // A second finish reports the same end instead of waiting for a process that is gone:
  // it returns well before the bound it was given.
  long before = now_ms();
  RunResult again = finish(c, 60000);
  EXPECT_EQ(again.status, 3);
  // Catches a second finish that waits out its 60 s.
  EXPECT_LT(now_ms() - before, bound_below(1000, 60000));
}

TEST(ChildOwnership, UnknownProgramEndsWith127)
{
  RunResult r = run_program({"korvanta-no-such-program"}, 5000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 127);
}

TEST(Programs, FoundOnPathWithoutAShell)
{
  EXPECT_TRUE(have_program("sh"));
  EXPECT_FALSE(have_program("korvanta-no-such-program"));
  EXPECT_FALSE(have_program(""));
  // A name with a shell's meaning in it is a file name, nothing else.
  EXPECT_FALSE(have_program("sh; true"));
  EXPECT_EQ(find_program("/bin/sh"), "/bin/sh");
}

TEST(Ports, FreeUdpPortIsFree)
{
  int port = free_udp_port();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(udp_port_taken(port));
}

// The waits that something does not happen: a text that never comes keeps the quiet for
// the whole time, one that comes breaks it as soon as it is there, also after the end.
TEST(Quiet, StderrStaysWithoutOnlyWhileTheTextIsAbsent)
{
  Child c = start_program({"sh", "-c", "echo early >&2; sleep 0.3; echo late >&2; sleep 600"});
  ASSERT_TRUE(wait_for_stderr(c, "early\n", 5000)) << c.err;
  long before = now_ms();
  EXPECT_TRUE(stderr_stays_without(c, "never", 100));
  EXPECT_GE(now_ms() - before, 100);
  EXPECT_FALSE(stderr_stays_without(c, "late", 60000)) << c.err;
  // Catches a quiet that lasts its whole 60 s though the text came at 0.3 s.
  EXPECT_LT(now_ms() - before, bound_below(5000, 60000)) << "the text that came did not end the wait";
  EXPECT_FALSE(stderr_stays_without(c, "early", 60000)) << "text seen before the wait counts too";

  Child ended = start_program({"sh", "-c", "echo gone >&2"});
  EXPECT_FALSE(stderr_stays_without(ended, "gone", 60000));
  EXPECT_TRUE(stderr_stays_without(ended, "never", 60000)) << "an ended process keeps the quiet";
  finish(ended, 5000);
}

TEST(Names, TestNameKeepsLettersAndDigits)
{
  EXPECT_EQ(test_name("rule 1: fast-decrease.pipeline"), "rule_1__fast_decrease_pipeline");
  EXPECT_EQ(test_name("abcXYZ09"), "abcXYZ09");
}

TEST(Attempts, OnlyTimeoutsAreForgiven)
{
  const std::string timeout = "Failed to establish an SRT connection: connection timed out. Retrying...\n";
  const std::string rejected = "Failed to establish an SRT connection: rejected by the listener, code 1401. Retrying...\n";
  EXPECT_EQ(refused_attempts(""), 0);
  EXPECT_EQ(refused_attempts(timeout + timeout + "SRT connected to 127.0.0.1:9. Negotiated latency: 200 ms\n"), 0);
  EXPECT_EQ(refused_attempts(timeout + rejected), 1);
}

// A bound grows with the build but never reaches the value of the fault it
// catches; one that could never see its fault fails the test that asks for
// it. A wait's deadline only grows.
TEST(TimeFigures, BoundStaysBelowItsFaultAndAWaitOnlyGrows)
{
  for (long right : {100L, 700L, 2500L, 7000L})
    EXPECT_LT(bound_below(right, right + 200), right + 200) << right;
  EXPECT_EQ(bound_below(700, 2500), std::min(static_cast<long>(700 * build_slowdown()), 2400L));
  EXPECT_EQ(bound_below(700, 100000), static_cast<long>(700 * build_slowdown()));
  EXPECT_NONFATAL_FAILURE(bound_below(3000, 3000), "a bound of 3000 ms cannot catch a fault of 3000 ms");
  EXPECT_GE(wait_ms(1000), static_cast<long>(1000 * build_slowdown()));
}
