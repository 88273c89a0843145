// Helpers for process-level tests: run programs with a time bound and capture their output.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

struct RunResult {
  int status = -1;        // exit status, or 128 + signal number
  bool timed_out = false; // killed because it outlived its bound
  std::string out;        // standard output
  std::string err;        // standard error
  long elapsed_ms = 0;
};

// A program running in the background whose output is collected while it runs.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string out;
  std::string err;
  long start_ms = 0;
};

// The usage text, byte for byte, as korvanta writes it to standard error.
constexpr char kUsageText[] =
    "Syntax: korvanta PIPELINE_FILE ADDR PORT [options]\n"
    "\n"
    "Options:\n"
    "  -v                  Print the version and exit\n"
    "  -d <delay>          Audio-video delay in milliseconds\n"
    "  -s <streamid>       SRT stream ID\n"
    "  -l <latency>        SRT latency in milliseconds\n"
    "  -r                  Reduced SRT packet size\n"
    "  -b <bitrate file>   Bitrate settings file, see below\n"
    "  -k <passfile>       SRT passphrase file, see below\n"
    "\n"
    "Bitrate settings file syntax:\n"
    "MIN BITRATE (bps)\n"
    "MAX BITRATE (bps)\n"
    "---\n"
    "    printf \"500000\\n6000000\" > bitrate_file\n"
    "\n"
    "---\n"
    "Send SIGHUP to reload the bitrate settings while running.\n"
    "\n"
    "Passphrase file syntax (encrypts the SRT link; chmod 600 it):\n"
    "PASSPHRASE (10 to 79 bytes)\n"
    "KEY LENGTH (16, 24 or 32; optional second line, else libsrt's default)\n";

// Path of the built binary.
std::string korvanta_bin();

// Milliseconds of a monotonic clock.
long now_ms();

// Starts argv with extra environment entries ("NAME=value"), which replace
// inherited entries of the same name.
Child start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
Child start_korvanta(const std::vector<std::string> &args, const std::vector<std::string> &env = {});

// Collects output until the child's standard error holds text; false on timeout.
bool wait_for_stderr(Child &child, const std::string &text, int timeout_ms);

// Waits for the end of the child (killing it with SIGKILL after timeout_ms)
// and collects the rest of its output.
RunResult finish(Child &child, int timeout_ms);

RunResult run_program(const std::vector<std::string> &argv, int timeout_ms = 20000,
                      const std::vector<std::string> &env = {});
RunResult run_korvanta(const std::vector<std::string> &args, int timeout_ms = 20000,
                       const std::vector<std::string> &env = {});

// A scratch directory that lives as long as the test process.
std::string scratch_dir();

// Writes text to a file in the scratch directory; returns its path.
std::string write_temp_file(const std::string &name, const std::string &text);

// Number of times text occurs in haystack.
int count_occurrences(const std::string &haystack, const std::string &text);
