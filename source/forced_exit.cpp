// The forced exit: the timer that ends the process when the orderly end hangs, how long it allows, and the end of the process itself.
#include "forced_exit.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include <sys/time.h>
#include <unistd.h>

#include "clock.hpp"

#if defined(KORVANTA_SANITIZE_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

// getms() until which the teardown may wait, 0 before the forced exit was
// armed: written by the one arm_forced_exit() call (any thread), read by
// main's teardown and the SIGALRM handler; global, as the requests that arm
// it come from threads and handlers that share nothing else.
static std::atomic<uint64_t> teardown_deadline_ms{0};
// The forced exit (s) that a termination signal arms in its handler: written
// on the main loop, read in the SIGTERM/SIGINT handler (global for it).
static std::atomic<unsigned> forced_exit_at_signal{kForcedExitSeconds};
static_assert(std::atomic<unsigned>::is_always_lock_free, "read in a signal handler");
// getms() when a termination signal armed the forced exit in its handler, 0
// for never: the shutdown counts from there, however late the main loop
// gets to it. Set in the SIGTERM/SIGINT handler, read by arm_forced_exit and
// the SIGALRM handler.
static std::atomic<uint64_t> signal_armed_ms{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "set in a signal handler");

uint64_t teardown_wait_ms(Ending ending, uint64_t window_ms)
{
  uint64_t fixed = kForcedExitSeconds * 1000 - kTeardownReserveMs;
  // A lost peer will not take the rest: the fixed wait is all it gets.
  if (ending == Ending::peer_lost)
    return fixed;
  return std::max(fixed, window_ms);
}

unsigned forced_exit_seconds(uint64_t wait_ms)
{
  uint64_t ms = wait_ms + kTeardownReserveMs;
  return std::max(kForcedExitSeconds, static_cast<unsigned>((ms + 999) / 1000));
}

void set_signal_wait(uint64_t wait_ms)
{
  forced_exit_at_signal.store(forced_exit_seconds(wait_ms), std::memory_order_relaxed);
}

bool forced_exit_armed()
{
  // Both arming paths set their time before they arm the timer.
  return signal_armed_ms.load() != 0 || teardown_deadline_ms.load() != 0;
}

void arm_forced_exit(uint64_t wait)
{
  uint64_t now = getms();
  // A main loop that was blocked (a standard error nobody reads) reaches its
  // stop only after the signal: the bound the handler armed stays, rather
  // than starting again from now.
  uint64_t signalled = signal_armed_ms.load();
  uint64_t began = signalled != 0 && signalled <= now ? signalled : now;
  teardown_deadline_ms.store(began + wait);
  uint64_t exit_at = began + uint64_t{forced_exit_seconds(wait)} * 1000;
  // ms precision (alarm() has whole seconds); alarm and this share one timer.
  uint64_t left = exit_at > now ? exit_at - now : 1;
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(left / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void arm_forced_exit_in_handler()
{
  // Only clock_gettime(), alarm() and lock-free atomics here, which a signal
  // handler may use.
  uint64_t unarmed = 0;
  if (signal_armed_ms.compare_exchange_strong(unarmed, getms()))
    alarm(forced_exit_at_signal.load(std::memory_order_relaxed));
}

uint64_t teardown_wait_deadline()
{
  return teardown_deadline_ms.load();
}

void end_process(int status)
{
  // Library destructors are bypassed on purpose: plug-ins such as gst-libav
  // bring in a second build of libsrt (libavformat links libsrt-gnutls)
  // whose symbols resolve to this program's libsrt, so both would destroy
  // the same static objects and an orderly end would become a segmentation
  // fault. exit() never runs, so a sanitizer build checks for leaks here,
  // with the forced exit called off so that it cannot cut the check short.
  fflush(nullptr);
#if defined(KORVANTA_SANITIZE_ADDRESS)
  alarm(0);
  __lsan_do_leak_check();
#endif
  _exit(status);
}
