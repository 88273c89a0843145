// Test helpers around the SRT test listener: start it on a free port, read what it recorded.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

// One running srt_test_listener with its record files.
struct TestListener {
  Child child;
  int port = 0;
  std::string data_path;
  std::string sizes_path;
  std::string streamid_path;

  TestListener() = default;
  TestListener(const TestListener &) = delete;
  TestListener &operator=(const TestListener &) = delete;
  ~TestListener() { kill_now(); }

  // Starts the listener with extra options, inside the network namespace
  // netns when one is given; false when it did not come up.
  bool start(const std::vector<std::string> &options = {}, const std::string &bind = "127.0.0.1",
             const std::string &netns = "")
  {
    static int serial = 0;
    std::string base = scratch_dir() + "/listener-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    data_path = base + ".data";
    sizes_path = base + ".sizes";
    streamid_path = base + ".streamid";
    std::vector<std::string> argv;
    if (!netns.empty())
      argv = {"ip", "netns", "exec", netns};
    std::vector<std::string> own{SRT_TEST_LISTENER_PATH, "--bind", bind, "--port", "0",
                                 "--data", data_path, "--sizes", sizes_path, "--streamid", streamid_path};
    argv.insert(argv.end(), own.begin(), own.end());
    argv.insert(argv.end(), options.begin(), options.end());
    child = start_program(argv);
    if (!wait_for_stderr(child, "listening on ", 5000))
      return false;
    size_t at = child.err.find("listening on ") + 13;
    port = atoi(child.err.c_str() + at);
    return port > 0;
  }

  std::string port_text() const { return std::to_string(port); }

  bool wait_for(const std::string &text, int timeout_ms) { return wait_for_stderr(child, text, timeout_ms); }

  void freeze() { child.send_signal(SIGSTOP); }

  void kill_now()
  {
    if (!child.owns_process())
      return;
    child.send_signal(SIGKILL);
    finish(child, 2000);
  }
};

inline std::vector<int> read_sizes(const std::string &path)
{
  std::vector<int> sizes;
  std::ifstream f(path);
  for (int n; f >> n;)
    sizes.push_back(n);
  return sizes;
}

// Number of open descriptors of a process.
inline int count_fds(pid_t pid)
{
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      ++n;
  closedir(d);
  return n;
}
