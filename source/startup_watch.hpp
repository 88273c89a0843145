// Start-up watchdog: every step of the start-up that can block ends within its bound, with a line that names it.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// Bounds of the steps, in seconds. A first registry scan on a small board
// takes tens of seconds; loading the plug-ins a description names, a few.
constexpr unsigned kInitBoundSeconds = 120;
constexpr unsigned kBuildBoundSeconds = 30;
// One SRT connection attempt: a resolver without a name server waits up to
// 30 s (5 s, two tries, three servers), libsrt's own connect 3 s more. The
// bound starts again for each address after the first, so a name with many
// silent addresses (3.5 s each) does not end a healthy retry loop.
constexpr unsigned kConnectAttemptBoundSeconds = 60;
// The call that sets the pipeline to PLAYING opens devices and starts
// encoders; it blocks for good only when a thread could not be started.
constexpr unsigned kStateChangeBoundSeconds = 10;
// From that call's return until a prerolling pipeline is PLAYING: as long
// as a source may take for its first buffer.
constexpr uint64_t kPlayingBoundMs = 10000;

// The watchdog's own timer: a POSIX timer rather than alarm(), so that the
// forced exit (alarm, setitimer) and the watchdog never disarm each other,
// and its signal tells itself apart by its value.
constexpr int kStartupWatchTag = 0x6b76;

// Arms the watchdog for one step, named by what ("Setting the pipeline to
// PLAYING"): if the step has not ended within seconds, the SIGALRM handler
// writes "<what> did not finish within <seconds> s, exiting" and ends the
// process with status 0, as a pipeline error would; the main thread may be
// stuck in the step and can do neither. Main thread only, one step at a time.
void guard_startup_step(const char *what, unsigned seconds);

// The guarded step began one more of its parts (the next address of an SRT
// connection attempt): its bound starts again from now, seconds being the
// ones it was armed with. Nothing when no step is guarded. Main thread only.
void renew_startup_step(unsigned seconds);

// The step ended in time: the watchdog is disarmed.
void end_startup_step();

// True when the SIGALRM described by info is the watchdog's timer: its marks
// (SI_TIMER, its value) and not before the step's deadline, as another process
// can forge the marks but not the time; any thread, async-signal-safe.
bool is_startup_watch_signal(const siginfo_t *info);

// Writes text to fd if it can be written without waiting, and drops it
// otherwise (a full pipe whose reader stalled, a socket whose buffer is
// full): a socket with MSG_DONTWAIT, a pipe through a non-blocking
// description of its own, anything else after a poll that says it is ready.
// Async-signal-safe; the descriptor's own flags stay as they were.
void write_without_blocking(int fd, const char *text, size_t length);

// The watchdog's ending, for the SIGALRM handler after is_startup_watch_signal:
// writes the step's line without blocking and ends the process, when a step is still guarded;
// returns otherwise (a timer that fired as its step ended). Async-signal-safe.
void startup_watch_expired();
