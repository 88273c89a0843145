// Start-up watchdog: every step of the start-up that can block ends within its bound, with a line that names it.
#include "startup_watch.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Written by the main thread before guarded is set, read by the SIGALRM
// handler on any thread after it saw guarded: the step's line, NUL-terminated.
static char step_line[192];
// Set by the main thread around a step, read by the SIGALRM handler (any
// thread) to tell a step still running from one that just ended.
static std::atomic<bool> guarded{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
// CLOCK_MONOTONIC ms at which the current (or last) step's timer fires, set
// by the main thread before it arms the timer; the SIGALRM handler (any
// thread) takes a signal with the timer's marks before it for a forgery by
// another process (rt_sigqueueinfo can fake si_code and si_value). Global,
// as the handler has no other way to reach it.
static std::atomic<uint64_t> step_deadline_ms{UINT64_MAX};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "read in a signal handler");
// Not an id that timer_create() hands out (the kernel's are small, non-negative).
static timer_t no_watch_timer()
{
  return reinterpret_cast<timer_t>(~uintptr_t{0});
}
// The watchdog's timer, made on the first guarded step, kept for the run:
// main thread only, global as guard_startup_step and end_startup_step share it.
static timer_t watch_timer = no_watch_timer();

// CLOCK_MONOTONIC in ms (the watchdog timer's clock); async-signal-safe.
static uint64_t monotonic_ms()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

static void set_watch_timer(unsigned seconds)
{
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(seconds);
  timer_settime(watch_timer, 0, &when, nullptr);
}

void guard_startup_step(const char *what, unsigned seconds)
{
  if (watch_timer == no_watch_timer()) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    event.sigev_value.sival_int = kStartupWatchTag;
    // Without a timer (the process's signal queue is full) the steps go
    // unguarded, as they were before.
    if (timer_create(CLOCK_MONOTONIC, &event, &watch_timer) != 0) {
      watch_timer = no_watch_timer();
      return;
    }
  }
  snprintf(step_line, sizeof step_line, "%s did not finish within %u s, exiting\n", what, seconds);
  // Taken before the timer is armed: the timer cannot fire before it.
  step_deadline_ms.store(monotonic_ms() + uint64_t{seconds} * 1000);
  guarded.store(true);
  set_watch_timer(seconds);
}

void renew_startup_step(unsigned seconds)
{
  if (!guarded.load())
    return;
  step_deadline_ms.store(monotonic_ms() + uint64_t{seconds} * 1000);
  set_watch_timer(seconds);
}

void end_startup_step()
{
  guarded.store(false);
  if (watch_timer != no_watch_timer())
    set_watch_timer(0);
}

bool is_startup_watch_signal(const siginfo_t *info)
{
  return info != nullptr && info->si_code == SI_TIMER && info->si_value.sival_int == kStartupWatchTag &&
         monotonic_ms() >= step_deadline_ms.load();
}

void write_without_blocking(int fd, const char *text, size_t length)
{
  // A journal's stream socket takes a write that must not wait as it is.
  if (send(fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != ENOTSOCK)
    return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // A pipe opened anew through /proc is a description of its own: its
    // O_NONBLOCK leaves the one that the process shares with others alone.
    char path[] = "/proc/self/fd/0000000000";
    size_t digits = 0;
    for (unsigned rest = static_cast<unsigned>(fd); digits == 0 || rest != 0; rest /= 10)
      ++digits;
    size_t start = sizeof "/proc/self/fd/" - 1;
    unsigned rest = static_cast<unsigned>(fd);
    for (size_t i = 0; i < digits; ++i, rest /= 10)
      path[start + digits - 1 - i] = static_cast<char>('0' + rest % 10);
    path[start + digits] = '\0';
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      ssize_t ignored = write(own, text, length);
      (void)ignored;
      close(own);
      return;
    }
  }
  // Anything else (a terminal, a file) only when it takes data now.
  pollfd ready{fd, POLLOUT, 0};
  if (poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) {
    ssize_t ignored = write(fd, text, length);
    (void)ignored;
  }
}

void startup_watch_expired()
{
  if (!guarded.load())
    return;
  // A journal that does not read cannot hold the ending: the line is
  // dropped rather than waited on, since no other bound is left to end the
  // process meanwhile.
  size_t length = 0;
  while (length < sizeof step_line && step_line[length] != '\0')
    ++length;
  write_without_blocking(STDERR_FILENO, step_line, length);
  _exit(0);
}
