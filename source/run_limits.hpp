// What a run needs of the machine: open files and tasks, checked at the start against the limits in force.
#pragma once

#include <string>

#include <sys/resource.h>

// Descriptors a run may hold at once: it holds about a dozen (GLib's wakeup
// pipes and eventfds, libsrt's UDP socket and epoll, the pipeline's files
// and devices); the rest is room for plug-ins that open more. Below a dozen
// GLib aborts, and just above it libsrt fails to connect and GStreamer
// writes its criticals many times a second.
constexpr rlim_t kDescriptorsNeeded = 64;

// Tasks a run starts beside its main thread: GLib's worker, libsrt's three
// (its collector, its sending and its receiving queue), a streaming thread
// and room for one more. A pipeline's own threads (one per source and
// queue, an encoder's, a text overlay's) come on top; how many it needs is
// known only once it plays.
constexpr long kTasksNeeded = 8;

constexpr const char *kProcSelfCgroup = "/proc/self/cgroup";
constexpr const char *kCgroupRoot = "/sys/fs/cgroup";

// The line that refuses an open-file limit (soft, hard) that cannot give
// kDescriptorsNeeded; empty when it can. raise_to is the soft limit to set
// first (0 to leave it), for a soft limit below the need that the hard one allows.
std::string descriptor_limit_fault(rlim_t soft, rlim_t hard, rlim_t &raise_to);

// The tightest pids limit over the process's cgroup and its ancestors: the
// directory, its pids.max and pids.current. found is false when no level
// has a limit (no pids controller, "max" everywhere).
struct TaskLimit {
  bool found = false;
  std::string dir;
  long max = 0;
  long current = 0;
};

// Reads the limit for the cgroup that proc_cgroup (the text of
// /proc/self/cgroup) names, below cgroup_root: cgroup v2's unified tree, or
// v1's pids hierarchy under cgroup_root/pids.
TaskLimit read_task_limit(const char *proc_cgroup = kProcSelfCgroup, const char *cgroup_root = kCgroupRoot);

// The line that refuses a task limit that leaves fewer than kTasksNeeded
// tasks; empty when it leaves enough or there is none.
std::string task_limit_fault(const TaskLimit &limit);

// The start's check, before GStreamer is initialised: raises the soft
// open-file limit where it is below the need and the hard one allows, and
// returns the line that refuses the machine (empty when it can run).
std::string check_run_limits(const char *proc_cgroup = kProcSelfCgroup, const char *cgroup_root = kCgroupRoot);

// The line for a fatal error of GLib's that a want of a resource caused
// (a thread it could not create under the task limit, the pipes of a wakeup
// under the open-file limit), naming it; empty for any other message.
std::string glib_resource_fault(const char *message);

// Makes such a fatal error end the run with its line and status 1 instead
// of GLib's abort with its own words; any other fatal error keeps GLib's
// default handling. Before GStreamer is initialised.
void watch_glib_resource_faults();
