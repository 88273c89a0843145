// Test helpers around the SRT test listener: start it on a free port, read what it recorded.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

// A UDP peer on 127.0.0.1 that is no SRT listener: it sends every datagram
// straight back to where it came from (echo), or takes them in without a
// word (silent). It counts what it got and when (now_ms). It runs on a
// thread of the test process that ends with it, on every path.
struct UdpResponder {
  enum class Kind { echo, silent };

  int fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> datagrams{0};
  std::vector<long> arrivals; // written by the thread; read after stop()
  std::thread worker;

  UdpResponder() = default;
  UdpResponder(const UdpResponder &) = delete;
  UdpResponder &operator=(const UdpResponder &) = delete;
  ~UdpResponder() { stop(); }

  // Binds a port of the kernel's choice (none given) or the given one; false when it cannot.
  bool start(Kind kind, int wanted_port = 0)
  {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(wanted_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    worker = std::thread([this, kind] {
      char buf[2048];
      while (!stopping.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) != 1)
          continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0)
          continue;
        arrivals.push_back(now_ms());
        datagrams.fetch_add(1);
        if (kind == Kind::echo)
          sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), from_len);
      }
    });
    return true;
  }

  std::string port_text() const { return std::to_string(port); }

  void stop()
  {
    stopping = true;
    if (worker.joinable())
      worker.join();
    if (fd >= 0)
      close(fd);
    fd = -1;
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

// Two network namespaces joined by a veth pair, 10.77.0.1/30 in a (for
// korvanta) and 10.77.0.2/30 in b (for the listener), named from the prefix
// and the process ID; removed, with the pair, when it goes out of scope.
struct NetnsPair {
  std::string prefix;
  std::string a, b, veth_a, veth_b;
  bool up = false;

  explicit NetnsPair(std::string name_prefix) : prefix(std::move(name_prefix)) {}
  NetnsPair(const NetnsPair &) = delete;
  NetnsPair &operator=(const NetnsPair &) = delete;

  bool create()
  {
    std::string id = std::to_string(getpid());
    a = prefix + "m" + id + "a";
    b = prefix + "m" + id + "b";
    veth_a = prefix + id + "a";
    veth_b = prefix + id + "b";
    std::string script = "set -e; ip netns add " + a + "; ip netns add " + b + "; ip link add " + veth_a +
                         " netns " + a + " type veth peer name " + veth_b + " netns " + b + "; ip -n " + a +
                         " addr add 10.77.0.1/30 dev " + veth_a + "; ip -n " + b + " addr add 10.77.0.2/30 dev " +
                         veth_b + "; ip -n " + a + " link set " + veth_a + " up; ip -n " + b + " link set " +
                         veth_b + " up; ip -n " + a + " link set lo up; ip -n " + b + " link set lo up";
    up = system(script.c_str()) == 0;
    return up;
  }

  ~NetnsPair()
  {
    if (!a.empty())
      system(("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null").c_str());
  }
};
