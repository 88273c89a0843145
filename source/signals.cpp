// Signal handling: the SIGALRM handler of the forced exit and the start-up watchdog, the termination signals and SIGHUP's start-up deferral.
#include "signals.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <glib-unix.h>

#include "ending.hpp"
#include "forced_exit.hpp"
#include "startup_watch.hpp"

// The sender of the first stray SIGALRM (0 for one without a sender),
// kNoStrayAlarm for none yet, kStrayAlarmReported once its line is out: the
// SIGALRM handler (any thread) writes it, the main loop's report names it. Global, as the handler has no other way to hand it over.
constexpr int kNoStrayAlarm = -1;
constexpr int kStrayAlarmReported = -2;
static std::atomic<int> stray_alarm_sender{kNoStrayAlarm};
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");

void cb_sigalarm(int, siginfo_t *info, void *)
{
  // Only async-signal-safe calls and lock-free atomics here.
  if (is_startup_watch_signal(info)) {
    startup_watch_expired();
    return;
  }
  // alarm() and setitimer() send SI_KERNEL; kill, sigqueue and tgkill do not.
  if (info != nullptr && info->si_code == SI_KERNEL) {
    if (forced_exit_armed())
      _exit(0);
    return;
  }
  int sender = info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL)
                   ? static_cast<int>(info->si_pid)
                   : 0;
  int none = kNoStrayAlarm;
  stray_alarm_sender.compare_exchange_strong(none, sender);
}

void install_alarm_handler()
{
  struct sigaction action {};
  action.sa_sigaction = cb_sigalarm;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
}

void take_signals_at_start()
{
  defer_sighup(SIG_BLOCK);
  // A standard error whose reader went away (korvanta ... 2>&1 | head) must
  // not end the run: a line that cannot be written is dropped.
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f) must fail like a full disk,
  // with its line, rather than end the run without one.
  signal(SIGXFSZ, SIG_IGN);
  install_alarm_handler();
}

// Main-loop timer: the line for a stray SIGALRM, once; nothing when none came.
static gboolean cb_report_stray_alarm(gpointer)
{
  int sender = stray_alarm_sender.load();
  if (sender < 0)
    return TRUE;
  // Not kNoStrayAlarm any more, so the handler leaves it alone from here.
  stray_alarm_sender.store(kStrayAlarmReported);
  if (sender > 0)
    fprintf(stderr, "Ignored a SIGALRM from process %d: only the forced exit's own timer ends the run\n", sender);
  else
    fprintf(stderr, "Ignored a stray SIGALRM: only the forced exit's own timer ends the run\n");
  return TRUE;
}

void attach_stray_alarm_report()
{
  g_timeout_add(kStrayAlarmReportMs, cb_report_stray_alarm, nullptr);
}

// The pipe through which the termination handler wakes the main loop: both
// ends non-blocking, so the handler's write never waits (a full pipe holds
// a wake-up already). Written once by attach_termination_signals before the
// handler is installed, read in the handler.
static int wake_pipe[2] = {-1, -1};

static void cb_termination_signal(int)
{
  // Only lock-free atomics, the forced exit's arming and write() here. A
  // shutdown under way has its forced exit armed already: not restarted.
  int saved = errno;
  if (quit.load() == 0)
    arm_forced_exit_in_handler();
  static const char wake = 1;
  ssize_t ignored = write(wake_pipe[1], &wake, 1);
  (void)ignored;
  errno = saved;
}

// On the main loop: the signal's work.
static gboolean cb_stop_signal(gint fd, GIOCondition, gpointer)
{
  char drained[64];
  while (read(fd, drained, sizeof drained) > 0) {
  }
  stop();
  return G_SOURCE_CONTINUE;
}

void attach_termination_signals()
{
  // Without the pipe (no descriptors left) the signals keep their default
  // action, which still ends the run.
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  g_unix_fd_add(wake_pipe[0], G_IO_IN, cb_stop_signal, nullptr);
  struct sigaction action {};
  action.sa_handler = cb_termination_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void defer_sighup(int how)
{
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(how, &hup, nullptr);
}
