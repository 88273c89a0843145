// Helpers for process-level tests: run programs with a time bound and capture their output.
#include "test_support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::string korvanta_bin()
{
  return KORVANTA_BIN_PATH;
}

long now_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// How many times slower an instrumented build runs the same process.
#if defined(KORVANTA_SANITIZE_THREAD)
constexpr double kBuildSlowdown = 5;
#elif defined(KORVANTA_SANITIZE_ADDRESS)
constexpr double kBuildSlowdown = 3;
#else
constexpr double kBuildSlowdown = 1;
#endif
// How far a loaded machine stretches a wait: CI runs three tests per core
// with the next phase's build behind them, which has stretched a process up
// to about four times.
constexpr double kWaitMargin = 4;
// How far below the fault's value a bound stays at the least: the test's own
// reading of two moments may be this much apart from the process's.
constexpr long kBelowFaultMs = 100;

double build_slowdown()
{
  return kBuildSlowdown;
}

long wait_ms(long ms)
{
  // Once per test program, so that every wait of a run uses the same factor.
  static const double factor = [] {
    if (const char *asked = getenv("KORVANTA_TEST_TIME_FACTOR")) {
      double value = strtod(asked, nullptr);
      if (value >= 1)
        return kBuildSlowdown * value;
    }
    return kBuildSlowdown * kWaitMargin;
  }();
  return static_cast<long>(static_cast<double>(ms) * factor + 0.5);
}

long bound_below(long right_ms, long wrong_ms)
{
  long cap = wrong_ms - kBelowFaultMs;
  if (right_ms > cap)
    ADD_FAILURE() << "a bound of " << right_ms << " ms cannot catch a fault of " << wrong_ms << " ms";
  long stretched = static_cast<long>(static_cast<double>(right_ms) * kBuildSlowdown + 0.5);
  return stretched < cap ? stretched : cap;
}

static void close_pipes(Child &child)
{
  if (child.out_fd >= 0)
    close(child.out_fd);
  if (child.err_fd >= 0)
    close(child.err_fd);
  child.out_fd = child.err_fd = -1;
}

Child::Child(Child &&other) noexcept
    : pid(other.pid), out_fd(other.out_fd), err_fd(other.err_fd), out(std::move(other.out)),
      err(std::move(other.err)), start_ms(other.start_ms), reaped(other.reaped), wait_status(other.wait_status)
{
  other.pid = -1;
  other.out_fd = other.err_fd = -1;
}

Child &Child::operator=(Child &&other) noexcept
{
  // The process held so far ends with `taken`.
  Child taken(std::move(other));
  std::swap(pid, taken.pid);
  std::swap(out_fd, taken.out_fd);
  std::swap(err_fd, taken.err_fd);
  std::swap(out, taken.out);
  std::swap(err, taken.err);
  std::swap(start_ms, taken.start_ms);
  std::swap(reaped, taken.reaped);
  std::swap(wait_status, taken.wait_status);
  return *this;
}

Child::~Child()
{
  // Only a process that is still ours is signalled: one that ended (or that
  // something else reaped) may have passed its pid on.
  if (owns_process() && waitpid(pid, &wait_status, WNOHANG) == 0) {
    // SIGKILL ends a stopped process too; nothing it could do delays this.
    kill(pid, SIGKILL);
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  reaped = true;
  close_pipes(*this);
}

bool Child::send_signal(int signal_number) const
{
  return owns_process() && kill(pid, signal_number) == 0;
}

std::string find_program(const std::string &name)
{
  if (name.empty())
    return "";
  if (name.find('/') != std::string::npos)
    return access(name.c_str(), X_OK) == 0 ? name : "";
  const char *path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty())
      continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

bool have_program(const std::string &name)
{
  return !find_program(name).empty();
}

Child start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
  // Everything the child needs is made here: between fork and exec only
  // async-signal-safe calls are allowed (another thread of the test may hold
  // the allocator's lock at the moment of the fork).
  std::vector<std::string> envs;
  auto overridden = [&](const char *entry) {
    for (const auto &e : env) {
      size_t eq = e.find('=');
      if (eq != std::string::npos && strncmp(entry, e.c_str(), eq + 1) == 0)
        return true;
    }
    return false;
  };
  for (char **e = environ; *e; ++e)
    if (!overridden(*e))
      envs.emplace_back(*e);
  for (const auto &e : env)
    envs.push_back(e);
  std::vector<char *> args, envp;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const auto &e : envs)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  std::string program = argv.empty() ? "" : find_program(argv[0]);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    abort();
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0)
    abort();
  // The test may block signals for its own reasons; the child starts clean.
  sigset_t none;
  sigemptyset(&none);

  Child child;
  child.start_ms = now_ms();
  child.pid = fork();
  if (child.pid < 0)
    abort();
  if (child.pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    dup2(devnull, 0);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!program.empty())
      execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  close(devnull);
  close(out_pipe[1]);
  close(err_pipe[1]);
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return child;
}

Child start_korvanta(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
  std::vector<std::string> argv{korvanta_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return start_program(argv, env);
}

// Reads what is available on the child's pipes, waiting at most timeout_ms.
// Returns false once both pipes are closed.
static bool pump(Child &child, int timeout_ms)
{
  struct pollfd fds[2];
  int n = 0;
  if (child.out_fd >= 0)
    fds[n++] = {child.out_fd, POLLIN, 0};
  if (child.err_fd >= 0)
    fds[n++] = {child.err_fd, POLLIN, 0};
  if (n == 0)
    return false;
  if (poll(fds, n, timeout_ms) <= 0)
    return true;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
      continue;
    char buf[4096];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == child.out_fd;
    if (got > 0) {
      (is_out ? child.out : child.err).append(buf, got);
    } else if (got == 0 || errno != EINTR) {
      close(fds[i].fd);
      (is_out ? child.out_fd : child.err_fd) = -1;
    }
  }
  return true;
}

// Collects output until done() holds or the deadline passes (already a wait_ms()).
template <typename Done> static bool collect_until(Child &child, long deadline, Done done)
{
  while (!done()) {
    long left = deadline - now_ms();
    if (left <= 0)
      return false;
    // Once both pipes are closed there is nothing to wait in; poll the condition.
    if (!pump(child, static_cast<int>(left < 20 ? left : 20)))
      usleep(static_cast<useconds_t>((left < 20 ? left : 20) * 1000));
  }
  return true;
}

static bool wait_unscaled(Child &child, const std::string &text, long timeout_ms)
{
  long deadline = now_ms() + timeout_ms;
  while (child.err.find(text) == std::string::npos) {
    long left = deadline - now_ms();
    if (left <= 0)
      return false;
    if (!pump(child, static_cast<int>(left < 50 ? left : 50)))
      return child.err.find(text) != std::string::npos;
  }
  return true;
}

bool wait_for_stderr(Child &child, const std::string &text, int timeout_ms)
{
  return wait_unscaled(child, text, wait_ms(timeout_ms));
}

bool wait_for_file_size(Child &child, const std::string &path, long size, int timeout_ms)
{
  return collect_until(child, now_ms() + wait_ms(timeout_ms), [&] { return bytes_in_file(path) >= size; });
}

// Whether the process has a handler for the signal: bit signal-1 of SigCgt in /proc.
// Whether the signal's bit is set in one of /proc's signal masks ("SigCgt:", "SigIgn:").
static bool signal_mask_has(pid_t pid, const std::string &field, int signal_number)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0)
      return (std::stoull(line.substr(field.size()), nullptr, 16) >> (signal_number - 1)) & 1;
  return false;
}

static bool catches(pid_t pid, int signal_number)
{
  return signal_mask_has(pid, "SigCgt:", signal_number);
}

bool wait_for_signal_ignored(Child &child, int signal_number, int timeout_ms)
{
  return collect_until(child, now_ms() + wait_ms(timeout_ms),
                       [&] { return child.owns_process() && signal_mask_has(child.pid, "SigIgn:", signal_number); });
}

bool wait_for_signal_handler(Child &child, int signal_number, int timeout_ms)
{
  return collect_until(child, now_ms() + wait_ms(timeout_ms),
                       [&] { return child.owns_process() && catches(child.pid, signal_number); });
}

bool reap_within(pid_t pid, int timeout_ms, int &status)
{
  for (long end = now_ms() + wait_ms(timeout_ms); now_ms() < end; usleep(5000))
    if (waitpid(pid, &status, WNOHANG) == pid)
      return true;
  if (waitpid(pid, &status, WNOHANG) == pid)
    return true;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

RunResult finish(Child &child, int timeout_ms)
{
  RunResult result;
  long deadline = now_ms() + wait_ms(timeout_ms);
  for (;;) {
    if (child.owns_process() && waitpid(child.pid, &child.wait_status, WNOHANG) == child.pid)
      child.reaped = true;
    bool ended = !child.owns_process();
    if (ended && child.out_fd < 0 && child.err_fd < 0)
      break;
    if (now_ms() >= deadline) {
      if (!ended) {
        result.timed_out = true;
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &child.wait_status, 0);
        child.reaped = true;
      }
      // Grandchildren may hold the pipes; do not wait for them.
      pump(child, 100);
      break;
    }
    if (!pump(child, 20) && !ended)
      usleep(10000);
  }
  close_pipes(child);
  result.elapsed_ms = now_ms() - child.start_ms;
  int wstatus = child.wait_status;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = child.out;
  result.err = child.err;
  return result;
}

RunResult run_program(const std::vector<std::string> &argv, int timeout_ms, const std::vector<std::string> &env)
{
  Child child = start_program(argv, env);
  return finish(child, timeout_ms);
}

RunResult run_korvanta(const std::vector<std::string> &args, int timeout_ms, const std::vector<std::string> &env)
{
  Child child = start_korvanta(args, env);
  return finish(child, timeout_ms);
}

void keep_running(Child &child, int ms)
{
  // Waits for a text that never comes, collecting output meanwhile.
  wait_unscaled(child, std::string("\x01never\x01"), ms);
}

bool stderr_stays_without(Child &child, const std::string &text, int ms)
{
  return !wait_unscaled(child, text, ms);
}

RunResult stop_child(Child &child, int signal_number, int timeout_ms)
{
  child.send_signal(signal_number);
  return finish(child, timeout_ms);
}

bool process_alive(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line))
    return false;
  // The command name in parentheses may hold spaces; the state follows the last ')'.
  size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size())
    return false;
  char state = line[paren + 2];
  return state != 'Z' && state != 'X';
}

static std::string scratch;
static pid_t scratch_owner = -1;

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
  remove(path);
  return 0;
}

static void remove_scratch()
{
  // Only the process that made the directory removes it, not a forked child.
  if (!scratch.empty() && scratch_owner == getpid())
    nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string scratch_dir()
{
  if (scratch.empty()) {
    char tmpl[] = "/tmp/korvanta-test-XXXXXX";
    if (!mkdtemp(tmpl))
      abort();
    scratch = tmpl;
    scratch_owner = getpid();
    atexit(remove_scratch);
  }
  return scratch;
}

std::string write_temp_file(const std::string &name, const std::string &text)
{
  std::string path = scratch_dir() + "/" + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return path;
}

std::string read_file(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

long bytes_in_file(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

int count_occurrences(const std::string &haystack, const std::string &text)
{
  int n = 0;
  for (size_t pos = haystack.find(text); pos != std::string::npos; pos = haystack.find(text, pos + text.size()))
    ++n;
  return n;
}

int refused_attempts(const std::string &err)
{
  return count_occurrences(err, "Failed to establish an SRT connection: ") -
         count_occurrences(err, "Failed to establish an SRT connection: connection timed out. Retrying...\n");
}

std::string test_name(const std::string &text)
{
  std::string name = text;
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return name;
}

static sockaddr_in loopback(int port)
{
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int free_udp_port()
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "no UDP socket for a free port: " << strerror(errno);
    return -1;
  }
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  else
    ADD_FAILURE() << "no free UDP port on 127.0.0.1: " << strerror(errno);
  close(fd);
  return port;
}

bool udp_port_taken(int port)
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in addr = loopback(port);
  bool taken = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

std::string without_render_times(const std::string &err)
{
  const std::string mark = "TARNVIX overlay render: ";
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    size_t next = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, mark.size(), mark) != 0)
      kept.append(err, at, next - at);
    at = next;
  }
  return kept;
}
