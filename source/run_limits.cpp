// What a run needs of the machine: open files and tasks, checked at the start against the limits in force.
#include "run_limits.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <glib.h>
#include <unistd.h>

#include "forced_exit.hpp"
#include "startup_watch.hpp"
#include "text_util.hpp"

std::string descriptor_limit_fault(rlim_t soft, rlim_t hard, rlim_t &raise_to)
{
  raise_to = 0;
  if (soft == RLIM_INFINITY || soft >= kDescriptorsNeeded)
    return {};
  if (hard == RLIM_INFINITY || hard >= kDescriptorsNeeded) {
    raise_to = kDescriptorsNeeded;
    return {};
  }
  return "The limit of open files (ulimit -n) is " + std::to_string(hard) + ", a run needs at least " +
         std::to_string(kDescriptorsNeeded) + ", exiting\n";
}

// The first line of a small file, or empty.
static std::string first_line(const std::string &path)
{
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// A count in a pids file; false for "max" and anything that is no number.
static bool read_count(const std::string &path, long &value)
{
  std::string text = first_line(path);
  char *end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || v < 0)
    return false;
  value = v;
  return true;
}

// The cgroup path of the pids controller in /proc/self/cgroup's text: v1's
// "N:...pids...:/path" first, else v2's "0::/path"; base is where its tree lies.
static bool cgroup_of(const std::string &text, const std::string &root, std::string &base, std::string &path)
{
  std::istringstream lines(text);
  std::string line, unified;
  while (std::getline(lines, line)) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos)
      continue;
    std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    std::string where = line.substr(second + 1);
    if (controllers.find(",pids,") != std::string::npos) {
      base = root + "/pids";
      path = where;
      return true;
    }
    if (controllers == ",," && line.compare(0, first, "0") == 0)
      unified = where;
  }
  if (unified.empty())
    return false;
  base = root;
  path = unified;
  return true;
}

TaskLimit read_task_limit(const char *proc_cgroup, const char *cgroup_root)
{
  TaskLimit tightest;
  std::ifstream f(proc_cgroup);
  std::stringstream text;
  text << f.rdbuf();
  std::string base, path;
  if (!cgroup_of(text.str(), cgroup_root, base, path) || path.empty() || path[0] != '/')
    return tightest;
  // From the process's own cgroup up to the root: a parent's limit counts
  // every task below it, its children's included. Bounded by the path's depth.
  for (int depth = 0; depth < 64; ++depth) {
    std::string dir = base + (path == "/" ? "" : path);
    long max = 0, current = 0;
    if (read_count(dir + "/pids.max", max) && read_count(dir + "/pids.current", current)) {
      if (!tightest.found || max - current < tightest.max - tightest.current)
        tightest = {true, dir, max, current};
    }
    if (path == "/")
      break;
    size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return tightest;
}

std::string task_limit_fault(const TaskLimit &limit)
{
  if (!limit.found)
    return {};
  if (limit.max - limit.current >= kTasksNeeded)
    return {};
  return "The task limit of the cgroup " + journal_text(limit.dir) + " (pids.max " + std::to_string(limit.max) +
         ", " + std::to_string(limit.current) + " in use) leaves too few tasks: a run needs " +
         std::to_string(kTasksNeeded) + " more, exiting\n";
}

std::string check_run_limits(const char *proc_cgroup, const char *cgroup_root)
{
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    rlim_t raise_to = 0;
    std::string fault = descriptor_limit_fault(files.rlim_cur, files.rlim_max, raise_to);
    if (!fault.empty())
      return fault;
    if (raise_to != 0) {
      files.rlim_cur = raise_to;
      setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  return task_limit_fault(read_task_limit(proc_cgroup, cgroup_root));
}

std::string glib_resource_fault(const char *message)
{
  if (message == nullptr)
    return {};
  std::string_view m = message;
  bool thread = m.find("creating thread") != std::string_view::npos;
  bool descriptors = m.find("Too many open files") != std::string_view::npos;
  if (!thread && !descriptors)
    return {};
  std::string line = "GLib could not ";
  line += thread ? "start a thread" : "open a descriptor";
  line += " (" + journal_text(m) + ")";
  if (thread) {
    TaskLimit limit = read_task_limit();
    if (limit.found)
      line += ": the task limit of the cgroup " + journal_text(limit.dir) + " is " + std::to_string(limit.max) +
              ", " + std::to_string(limit.current) + " in use";
  } else {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
      line += ": the limit of open files (ulimit -n) is " + std::to_string(files.rlim_cur);
  }
  return line + ", exiting\n";
}

// Any thread that GLib reports a fatal error on. The process ends here:
// GLib would abort right after the handler returns.
static void cb_glib_fatal(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
  std::string line = glib_resource_fault(message);
  if (line.empty()) {
    g_log_default_handler(domain, level, message, nullptr);
    return;
  }
  // The thread that failed may hold GLib's locks, and nothing bounds this
  // ending: the line must not wait for a journal that stopped reading.
  write_without_blocking(STDERR_FILENO, line.data(), line.size());
  end_process(1);
}

void watch_glib_resource_faults()
{
  g_log_set_handler("GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                    cb_glib_fatal, nullptr);
}
