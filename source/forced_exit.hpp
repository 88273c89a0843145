// The forced exit: the timer that ends the process when the orderly end hangs, how long it allows, and the end of the process itself.
#pragma once

#include <cstdint>

constexpr unsigned kForcedExitSeconds = 3;
// Part of the forced-exit window that waiting for the receiver leaves to the
// rest of the teardown (closing, the pipeline to NULL, the process end).
constexpr uint64_t kTeardownReserveMs = 500;

// What ended the run, for the length of the orderly end.
enum class Ending {
  orderly,   // the receiver is still there and gets the rest of the stream
  peer_lost, // a failed send or a silent peer: nothing is worth waiting for
};

// The forced exit's bound, stated here once (the man page's SIGNALS section
// tells it to users): the teardown may wait for the receiver
// teardown_wait_ms(), that is 2.5 s, or the orderly end's window
// (orderly_end_window_ms, orderly_end.hpp) when that is longer and the peer
// was not lost; the forced exit comes kTeardownReserveMs after that wait,
// rounded up to whole seconds and at least kForcedExitSeconds, all counted
// from the start of the shutdown (or from the termination signal that armed
// it in its handler).

// How long the teardown may wait for the receiver after a shutdown for
// ending, with the window the connection last set.
uint64_t teardown_wait_ms(Ending ending, uint64_t window_ms);

// The forced exit, in whole seconds from the start of the shutdown, for a
// wait of wait_ms.
unsigned forced_exit_seconds(uint64_t wait_ms);

// Arms the forced exit for a teardown wait of wait_ms, by the one request
// that claimed the run's ending (any thread), before anything is written. A
// termination signal that armed it earlier in its handler keeps its bound.
void arm_forced_exit(uint64_t wait_ms);

// The teardown wait that a termination signal arms for in its handler
// (an orderly end's, with the window the connection last set); any thread.
void set_signal_wait(uint64_t wait_ms);

// The termination signal's part, in its handler (async-signal-safe): arms
// the forced exit for the signal's wait, counted from now, unless one is armed.
void arm_forced_exit_in_handler();

// From then on the kernel's SIGALRM is the forced exit's; any thread, the
// SIGALRM handler.
bool forced_exit_armed();

// The latest getms() time until which the teardown may wait for the
// receiver: the forced exit less kTeardownReserveMs. Only after arm_forced_exit.
uint64_t teardown_wait_deadline();

// Ends the process with status once main is done; never returns. Library
// destructors are bypassed (see forced_exit.cpp).
[[noreturn]] void end_process(int status);
