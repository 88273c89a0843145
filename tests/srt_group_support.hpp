// Helpers of the socket group tests: the group listener, and an input whose bytes the test knows.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_support.hpp"

// Bytes of a fixed pseudo-random sequence in a scratch file; its path.
inline std::string random_fixture(const std::string &name, size_t size)
{
  std::string data(size, '\0');
  uint32_t x = 0x9e3779b9u ^ static_cast<uint32_t>(size);
  for (auto &c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return write_temp_file(name, data);
}

// The group listener, on loopback or in a namespace on every address.
struct GroupListener {
  Child child;
  int port = 0;
  std::string data_path;

  ~GroupListener()
  {
    if (child.owns_process()) {
      child.send_signal(SIGKILL);
      finish(child, 2000);
    }
  }

  bool start(const std::string &ns, const std::vector<std::string> &options = {})
  {
    std::vector<std::string> argv;
    if (!ns.empty())
      argv = {"ip", "netns", "exec", ns};
    static int serial = 0;
    data_path = scratch_dir() + "/group-listener-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".data";
    std::vector<std::string> own{SRT_GROUP_LISTENER_PATH, "--bind", ns.empty() ? "127.0.0.1" : "0.0.0.0",
                                 "--port", "0", "--data", data_path};
    argv.insert(argv.end(), own.begin(), own.end());
    argv.insert(argv.end(), options.begin(), options.end());
    child = start_program(argv);
    if (!wait_for_stderr(child, "listening on ", 5000))
      return false;
    port = atoi(child.err.c_str() + child.err.find("listening on ") + 13);
    return port > 0;
  }
};

// A file of random bytes that a pipeline reads at rate_kbit: what reaches
// appsink is the file, byte for byte.
struct PacedInput {
  std::string path;
  std::string bytes;
  std::string pipeline;
};

inline PacedInput paced_input(const std::string &name, int rate_kbit, int seconds)
{
  PacedInput in;
  // Blocks of ten payloads, each followed by its share of a second.
  constexpr int kBlock = 13160;
  size_t size = static_cast<size_t>(rate_kbit) * 1000 / 8 * static_cast<size_t>(seconds);
  in.path = random_fixture(name, size);
  in.bytes = read_file(in.path);
  long sleep_us = static_cast<long>(kBlock) * 8 * 1000 / rate_kbit;
  in.pipeline = write_temp_file(name + ".pipeline", "filesrc location=" + in.path + " blocksize=" +
                                                        std::to_string(kBlock) + " ! identity sleep-time=" +
                                                        std::to_string(sleep_us) + " ! appsink name=appsink\n");
  return in;
}

