// Helpers for process-level tests: run programs with a time bound and capture their output.
#include "test_support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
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

Child start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    abort();

  // Entries given here replace inherited ones of the same name.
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

  Child child;
  child.start_ms = now_ms();
  child.pid = fork();
  if (child.pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // The test may block signals for its own reasons; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char *> args, envp;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : envs)
      envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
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

// Reads what is available on the child's pipes, waiting at most wait_ms.
// Returns false once both pipes are closed.
static bool pump(Child &child, int wait_ms)
{
  struct pollfd fds[2];
  int n = 0;
  if (child.out_fd >= 0)
    fds[n++] = {child.out_fd, POLLIN, 0};
  if (child.err_fd >= 0)
    fds[n++] = {child.err_fd, POLLIN, 0};
  if (n == 0)
    return false;
  if (poll(fds, n, wait_ms) <= 0)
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

bool wait_for_stderr(Child &child, const std::string &text, int timeout_ms)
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

RunResult finish(Child &child, int timeout_ms)
{
  RunResult result;
  long deadline = now_ms() + timeout_ms;
  int wstatus = 0;
  bool reaped = false;
  for (;;) {
    if (!reaped) {
      pid_t r = waitpid(child.pid, &wstatus, WNOHANG);
      if (r == child.pid)
        reaped = true;
    }
    if (reaped && child.out_fd < 0 && child.err_fd < 0)
      break;
    if (now_ms() >= deadline) {
      if (!reaped) {
        result.timed_out = true;
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &wstatus, 0);
        reaped = true;
      }
      // Grandchildren may hold the pipes; do not wait for them.
      pump(child, 100);
      break;
    }
    if (!pump(child, 20) && !reaped)
      usleep(10000);
  }
  if (child.out_fd >= 0)
    close(child.out_fd);
  if (child.err_fd >= 0)
    close(child.err_fd);
  child.out_fd = child.err_fd = -1;
  result.elapsed_ms = now_ms() - child.start_ms;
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

static std::string scratch;

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
  remove(path);
  return 0;
}

static void remove_scratch()
{
  // Only the process that made the directory removes it, not a forked child.
  static const pid_t owner = getpid();
  if (!scratch.empty() && owner == getpid())
    nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string scratch_dir()
{
  if (scratch.empty()) {
    char tmpl[] = "/tmp/korvanta-test-XXXXXX";
    if (!mkdtemp(tmpl))
      abort();
    scratch = tmpl;
    remove_scratch(); // fixes the owner; the directory is still empty
    mkdir(scratch.c_str(), 0700);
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

int count_occurrences(const std::string &haystack, const std::string &text)
{
  int n = 0;
  for (size_t pos = haystack.find(text); pos != std::string::npos; pos = haystack.find(text, pos + text.size()))
    ++n;
  return n;
}
