// Start-up watchdog: every step of the start-up that can block ends within its bound, with a line that names it.
#include "startup_watch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "lifecycle.hpp"

// The watchdog's own timer: a POSIX timer rather than alarm(), so that the
// forced exit (alarm, setitimer) and the watchdog never disarm each other,
// and its signal tells itself apart by its value.
constexpr int kStartupWatchTag = 0x6b76;

// Written by the main thread before guarded is set, read by the SIGALRM
// handler on any thread after it saw guarded.
static char step_line[192];
static size_t step_line_length = 0;
static std::atomic<bool> guarded{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
// main thread only
static timer_t watch_timer;
static bool watch_timer_made = false;

static void set_watch_timer(unsigned seconds)
{
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(seconds);
  timer_settime(watch_timer, 0, &when, nullptr);
}

void guard_startup_step(const char *what, unsigned seconds)
{
  if (!watch_timer_made) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    event.sigev_value.sival_int = kStartupWatchTag;
    // Without a timer (the process's signal queue is full) the steps go
    // unguarded, as they were before.
    watch_timer_made = timer_create(CLOCK_MONOTONIC, &event, &watch_timer) == 0;
    if (!watch_timer_made)
      return;
  }
  int n = snprintf(step_line, sizeof step_line, "%s did not finish within %u s, exiting\n", what, seconds);
  step_line_length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof step_line - 1);
  guarded.store(true);
  set_watch_timer(seconds);
}

void end_startup_step()
{
  guarded.store(false);
  if (watch_timer_made)
    set_watch_timer(0);
}

bool is_startup_watch_signal(const siginfo_t *info)
{
  return info != nullptr && info->si_code == SI_TIMER && info->si_value.sival_int == kStartupWatchTag;
}

void startup_watch_expired()
{
  if (!guarded.load())
    return;
  // A journal that does not read cannot hold the ending: the write may fail.
  ssize_t ignored = write(STDERR_FILENO, step_line, step_line_length);
  (void)ignored;
  _exit(0);
}

static gboolean cb_state_change_failed(gpointer)
{
  // The bus handler ran first for the error that explains the failure, if
  // there was one; its lines then named the cause and this stays silent.
  stop_because("Setting the pipeline to PLAYING failed, exiting\n");
  return G_SOURCE_REMOVE;
}

static gboolean cb_playing_check(gpointer user_data)
{
  auto *pipeline = static_cast<GstElement *>(user_data);
  GstState state = GST_STATE_VOID_PENDING;
  GstStateChangeReturn ret = gst_element_get_state(pipeline, &state, nullptr, 0);
  if (ret == GST_STATE_CHANGE_FAILURE)
    stop_because("Setting the pipeline to PLAYING failed, exiting\n");
  else if (ret == GST_STATE_CHANGE_ASYNC)
    stop_because("The pipeline did not reach PLAYING within 10 s, exiting\n");
  return G_SOURCE_REMOVE;
}

static_assert(kPlayingBoundMs == 10000, "the line above names the bound");

void start_playing(GstElement *pipeline)
{
  // Through PAUSED, which tells a live pipeline (no preroll) from one that
  // prerolls. A live one waits in PLAYING for its first buffer as long as
  // the source takes; that wait is the stall check's (the first buffer's
  // grace), and without SRT output it may wait for ever.
  guard_startup_step("Setting the pipeline to PLAYING", kStateChangeBoundSeconds);
  GstStateChangeReturn paused = gst_element_set_state(pipeline, GST_STATE_PAUSED);
  GstStateChangeReturn ret =
      paused == GST_STATE_CHANGE_FAILURE ? paused : gst_element_set_state(pipeline, GST_STATE_PLAYING);
  end_startup_step();
  if (ret == GST_STATE_CHANGE_FAILURE)
    g_idle_add(cb_state_change_failed, nullptr);
  else if (ret == GST_STATE_CHANGE_ASYNC && paused != GST_STATE_CHANGE_NO_PREROLL)
    g_timeout_add(static_cast<guint>(kPlayingBoundMs), cb_playing_check, pipeline);
}

static gboolean cb_quit_if_stopped(gpointer user_data)
{
  if (quit.load())
    g_main_loop_quit(static_cast<GMainLoop *>(user_data));
  return G_SOURCE_REMOVE;
}

void run_loop_until_stopped(GMainLoop *main_loop)
{
  // g_main_loop_run() forgets a g_main_loop_quit() that came before it.
  g_idle_add(cb_quit_if_stopped, main_loop);
  g_main_loop_run(main_loop);
}
