// Unit tests of what a run needs of the machine: the open-file limit's verdict and the tightest
// pids limit of a cgroup tree that the test lays out itself (v1 and v2).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "run_limits.hpp"
#include "test_support.hpp"

namespace {

// Checks three preflight or failure-time verdicts that a run turns into one-line messages:
// open-file limits, cgroup task limits and fatal GLib texts. An empty string means no fault, and
// refusals end in "exiting" and a newline. The limits tests feed in made-up rlimit values, or a
// cgroup tree and a proc-style file written to scratch space, so those verdicts don't depend on
// the machine's own limits. The descriptor cases are a table run through one parameterized test.
struct DescriptorCase {
  const char *name;
  rlim_t soft, hard;
  rlim_t raise_to;
  bool refused;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; without it a failing case prints as raw bytes.
void PrintTo(const DescriptorCase &c, std::ostream *os) { *os << c.name; }

class OpenFileLimit : public testing::TestWithParam<DescriptorCase> {};

TEST_P(OpenFileLimit, Verdict)
{
  const DescriptorCase &c = GetParam();
  // Starts at a value no case expects, so the cases that want 0 also prove that the function
  // writes its output when nothing has to be raised.
  rlim_t raise_to = 12345;
  std::string fault = descriptor_limit_fault(c.soft, c.hard, raise_to);
  EXPECT_EQ(raise_to, c.raise_to);
  if (c.refused) {
    // The message quotes the hard limit, not the soft one: soft 8 with hard 63 reports 63, since
    // the hard limit is what stops a raise to 64.
    EXPECT_EQ(fault, "The limit of open files (ulimit -n) is " + std::to_string(c.hard) + ", a run needs at least 64, exiting\n");
  } else {
    EXPECT_EQ(fault, "");
  }
}

// 64 passes and 63 is refused, which pins the boundary. A low soft limit is raised to just 64,
// even under a hard limit of 4096 or none. The names become test names, so they must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFileLimit,
    testing::Values(DescriptorCase{"Plenty", 1024, 4096, 0, false}, DescriptorCase{"Exactly", 64, 64, 0, false},
                    DescriptorCase{"Unlimited", RLIM_INFINITY, RLIM_INFINITY, 0, false},
                    DescriptorCase{"SoftRaised", 8, 4096, 64, false},
                    DescriptorCase{"SoftRaisedToAnUnlimitedHard", 8, RLIM_INFINITY, 64, false},
                    DescriptorCase{"HardTooLow", 8, 63, 0, true}, DescriptorCase{"BothTen", 10, 10, 0, true}),
    [](const testing::TestParamInfo<DescriptorCase> &info) { return std::string(info.param.name); });

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// read, and an existing file is replaced.
void write_text(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// A tree with a limit at each of three levels; the tightest (least room) wins, whichever level.
TEST(TaskLimit, TightestLevelOfTheTree)
{
  for (const char *version : {"v2", "v1"}) {
    SCOPED_TRACE(version);
    std::string root = scratch_dir() + "/cgroup-" + version + "-" + std::to_string(getpid());
    bool v1 = std::string(version) == "v1";
    // In v1 each controller has its own hierarchy, here a pids directory below the root; v2 has
    // one tree for all.
    std::string base = v1 ? root + "/pids" : root;
    // Parents come first because mkdir creates one level at a time.
    for (const std::string &d : {root, base, base + "/system.slice", base + "/system.slice/korvanta.service"})
      mkdir(d.c_str(), 0755);
    write_text(base + "/system.slice/pids.max", "100\n");
    write_text(base + "/system.slice/pids.current", "95\n");
    // "max" means no limit at this level, so the parent's 100 has to win although the process sits
    // in the service's own cgroup.
    write_text(base + "/system.slice/korvanta.service/pids.max", "max\n");
    write_text(base + "/system.slice/korvanta.service/pids.current", "3\n");
    // The v1 text surrounds the pids line with another controller's path and a "0::" entry, so
    // picking the wrong line leads to a directory that doesn't exist here.
    std::string self = write_temp_file(std::string("proc-cgroup-") + version,
                                       v1 ? "12:cpu,cpuacct:/other\n5:pids:/system.slice/korvanta.service\n0::/x\n"
                                          : "0::/system.slice/korvanta.service\n");
    TaskLimit limit = read_task_limit(self.c_str(), root.c_str());
    ASSERT_TRUE(limit.found);
    EXPECT_EQ(limit.dir, base + "/system.slice");
    EXPECT_EQ(limit.max, 100);
    EXPECT_EQ(limit.current, 95);
    // 100 less 95 leaves room for 5 tasks, short of the 8 needed; with 92 in use exactly 8 remain,
    // which is enough.
    EXPECT_EQ(task_limit_fault(limit), "The task limit of the cgroup " + base +
                                           "/system.slice (pids.max 100, 95 in use) leaves too few tasks: a run "
                                           "needs 8 more, exiting\n");

    // Room again: no fault.
    write_text(base + "/system.slice/pids.current", "92\n");
    EXPECT_EQ(task_limit_fault(read_task_limit(self.c_str(), root.c_str())), "");
  }
}

TEST(TaskLimit, NoneWithoutAPidsController)
{
  // Neither a pids line nor a "0::" line, so there is no cgroup path to look up.
  std::string self = write_temp_file("proc-cgroup-none", "3:memory:/a\n");
  TaskLimit limit = read_task_limit(self.c_str(), (scratch_dir() + "/nowhere").c_str());
  EXPECT_FALSE(limit.found);
  EXPECT_EQ(task_limit_fault(limit), "");
  // The root may be a real cgroup mount here, so the result has to come from the unreadable
  // process file alone.
  TaskLimit missing = read_task_limit((scratch_dir() + "/no-proc-file").c_str(), "/sys/fs/cgroup");
  EXPECT_FALSE(missing.found);
}

// Only GLib's errors for want of a thread or a descriptor are taken over; every other fatal
// error keeps GLib's own handling.
TEST(GlibResourceFault, ThreadsAndDescriptorsOnly)
{
  std::string thread = glib_resource_fault("creating thread 'gmain': Error creating thread: Resource temporarily unavailable");
  EXPECT_TRUE(thread.starts_with("GLib could not start a thread (creating thread 'gmain': Error creating thread: "
                                 "Resource temporarily unavailable)"))
      << thread;
  EXPECT_TRUE(thread.ends_with(", exiting\n")) << thread;
  // The expected start breaks off before the number, which depends on the limit of the machine
  // running the test.
  std::string pipes = glib_resource_fault("Creating pipes for GWakeup: Too many open files");
  EXPECT_TRUE(pipes.starts_with("GLib could not open a descriptor (Creating pipes for GWakeup: Too many open files): "
                                "the limit of open files (ulimit -n) is "))
      << pipes;
  EXPECT_TRUE(pipes.ends_with(", exiting\n")) << pipes;
  EXPECT_EQ(glib_resource_fault("g_main_loop_run: assertion failed"), "");
  EXPECT_EQ(glib_resource_fault(nullptr), "");
  // outside text stays one line
  std::string odd = glib_resource_fault("creating thread 'a\nb': Error creating thread");
  // The one newline left is the message's own ending; the one inside the thread name must not
  // split the line.
  EXPECT_EQ(count_occurrences(odd, "\n"), 1) << odd;
}

} // namespace
