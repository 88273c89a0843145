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
  std::string positions_path; // each payload at its place by message number (--positions)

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
    positions_path = data_path + ".positions";
    std::vector<std::string> own{SRT_GROUP_LISTENER_PATH, "--bind", ns.empty() ? "127.0.0.1" : "0.0.0.0",
                                 "--port", "0", "--data", data_path, "--positions", positions_path};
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


// The listener's payloads at their places against what reached appsink:
// a payload slot is equal, a hole (never handed out: zeros, or past the
// end) or wrong.
struct PlacedPayloads {
  long equal = 0;
  long holes = 0;
  long wrong = 0;
  long first_hole = -1;
  long last_hole = -1;
};

inline PlacedPayloads compare_placed(const std::string &placed, const std::string &sent, size_t payload = 1316)
{
  PlacedPayloads p;
  for (size_t at = 0, slot = 0; at < sent.size(); at += payload, slot++) {
    std::string want = sent.substr(at, payload);
    std::string got = at < placed.size() ? placed.substr(at, payload) : std::string();
    if (got == want) {
      p.equal++;
    } else if (got.find_first_not_of('\0') == std::string::npos) {
      p.holes++;
      if (p.first_hole < 0)
        p.first_hole = static_cast<long>(slot);
      p.last_hole = static_cast<long>(slot);
    } else {
      p.wrong++;
    }
  }
  return p;
}
