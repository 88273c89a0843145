// Helpers for process-level tests: run programs with a time bound and capture their output.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

struct RunResult {
  int status = -1;        // exit status, or 128 + signal number
  bool timed_out = false; // killed because it outlived its bound
  std::string out;        // standard output
  std::string err;        // standard error
  long elapsed_ms = 0;
};

// A program running in the background whose output is collected while it
// runs. It owns the process: a Child that goes out of scope before finish()
// kills and reaps it, so a failed assertion leaves nothing running.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string out;
  std::string err;
  long start_ms = 0;
  bool reaped = false; // finish() collected the status; pid may belong to another process now
  int wait_status = 0;

  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  ~Child();

  // True while there is an unreaped process behind this Child.
  bool owns_process() const { return pid > 0 && !reaped; }
  // Sends a signal while the process is still ours; false otherwise.
  bool send_signal(int signal_number) const;
};

// The usage text, byte for byte, as korvanta writes it to standard error.
constexpr char kUsageText[] =
    "Syntax: korvanta PIPELINE_FILE ADDR PORT [options]\n"
    "\n"
    "Options:\n"
    "  -v                  Print the version and exit\n"
    "  -d <delay>          Audio-video delay in milliseconds\n"
    "  -s <streamid>       SRT stream ID\n"
    "  -S <streamid file>  SRT stream ID read from a file (chmod 600 it)\n"
    "  -l <latency>        SRT latency in milliseconds\n"
    "  -r                  Reduced SRT packet size\n"
    "  -b <bitrate file>   Bitrate settings file, see below\n"
    "  -a <controller>     Bitrate controller: buffer (default) or delivery\n"
    "  -k <passfile>       SRT passphrase file, see below\n"
    "  -j <status file>    Status as JSON, written every second\n"
    "  -m <member>         SRT socket group member ADDR,PORT,VIA[,WEIGHT]; once per link,\n"
    "                      then PIPELINE_FILE is the only operand\n"
    "  -g <type>           Socket group type: broadcast (default) or backup\n"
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

// One factor for every upper time bound and every deadline of the tests:
// instrumented builds run several times slower, and a machine with more
// runnable work than cores stretches every process. KORVANTA_TEST_TIME_FACTOR
// (a number, at least 1) replaces the measured load. Lower bounds that the
// behaviour defines are never scaled.
double time_scale();

// An upper bound of ms milliseconds on an idle machine, stretched by time_scale().
long scaled_ms(long ms);

// Starts argv with extra environment entries ("NAME=value"), which replace
// inherited entries of the same name. A program name without a slash is
// looked up on PATH; one that is not found ends with status 127.
Child start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
Child start_korvanta(const std::vector<std::string> &args, const std::vector<std::string> &env = {});

// The deadlines of these waits are scaled by time_scale().

// Collects output until the child's standard error holds text; false on timeout.
bool wait_for_stderr(Child &child, const std::string &text, int timeout_ms);

// Waits for the end of the child (killing it with SIGKILL after timeout_ms)
// and collects the rest of its output.
RunResult finish(Child &child, int timeout_ms);

// Collects the child's output until the file holds at least size bytes; false on timeout.
bool wait_for_file_size(Child &child, const std::string &path, long size, int timeout_ms);

// Collects the child's output until the process has caught the signal (its
// handler is installed, as /proc shows it); false on timeout.
bool wait_for_signal_handler(Child &child, int signal_number, int timeout_ms);

// The same for a signal that the process ignores (SIG_IGN).
bool wait_for_signal_ignored(Child &child, int signal_number, int timeout_ms);

// Reaps a forked child (one with no Child record) into status; after
// timeout_ms it is killed with SIGKILL and reaped. True when it ended itself.
bool reap_within(pid_t pid, int timeout_ms, int &status);

RunResult run_program(const std::vector<std::string> &argv, int timeout_ms = 20000,
                      const std::vector<std::string> &env = {});
RunResult run_korvanta(const std::vector<std::string> &args, int timeout_ms = 20000,
                       const std::vector<std::string> &env = {});

// Lets the child run for ms (not scaled) while its output keeps being collected.
void keep_running(Child &child, int ms);

// For waits that something does not happen: collects output for ms and says
// whether standard error stayed without text all along. Not scaled: how long
// the quiet must last is the behaviour's own figure (a status line every 10 s),
// and a slow build stretched by the time scale would only make the test long.
bool stderr_stays_without(Child &child, const std::string &text, int ms);

// Sends the signal and collects the child's end within timeout_ms.
RunResult stop_child(Child &child, int signal_number, int timeout_ms);

// True while the process exists and is not a zombie, as /proc shows it.
bool process_alive(pid_t pid);

// A scratch directory that lives as long as the test process.
std::string scratch_dir();

// Writes text to a file in the scratch directory; returns its path.
std::string write_temp_file(const std::string &name, const std::string &text);

// The bytes of a file, or empty when it cannot be read.
std::string read_file(const std::string &path);

// The size of a file in bytes; 0 when it does not exist.
long bytes_in_file(const std::string &path);

// err without its "TARNVIX overlay render: N ms" lines: how long a render
// took is the machine's load, which an instrumented build raises past the
// report's bound, not a fault of the test's.
std::string without_render_times(const std::string &err);

// Number of times text occurs in haystack.
int count_occurrences(const std::string &haystack, const std::string &text);

// korvanta's connection attempts in err that failed for another reason than
// a timeout: on a loaded machine a handshake may take longer than libsrt's
// connect timeout, and the retry that follows is the behaviour asked for.
int refused_attempts(const std::string &err);

// A text turned into a test name: everything but letters and digits becomes '_'.
std::string test_name(const std::string &text);

// Full path of an executable found on PATH; empty when there is none.
std::string find_program(const std::string &name);

// True when the program is found on PATH.
bool have_program(const std::string &name);

// A UDP port on 127.0.0.1 that was free a moment ago; -1 (and a test
// failure) when none could be had.
int free_udp_port();

// True once something holds the UDP port on 127.0.0.1 (a listener has bound it).
bool udp_port_taken(int port);

// ---- GStreamer (test_support_gst.cpp, in the tests that link korvanta_core) ----

// The first of the element factories that this machine lacks; empty when it has them all.
std::string missing_element(const std::vector<std::string> &factories);

// True when every named element factory exists.
bool have_elements(const std::vector<std::string> &factories);

// Element factories that a launch text names and this machine lacks.
std::vector<std::string> missing_elements(const std::string &launch_text);

// Initialises GStreamer before the first test; register it with
// testing::AddGlobalTestEnvironment(new GstEnvironment).
struct GstEnvironment : testing::Environment {
  void SetUp() override;
};
