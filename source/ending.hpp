// The run's ending: request_end decides how a run ends, and its line is written on the main loop, which then quits.
#pragma once

#include <atomic>
#include <string>

#include <gst/gst.h>

#include "forced_exit.hpp"

// Shutdown started: set once by the request that claimed the ending (a
// streaming thread's failed send, the main loop's bus handler, watchdogs or
// signal), read by every thread to keep quiet from then on. A global, as
// the thread and signal paths that end the run share nothing else.
extern std::atomic<int> quit;
// The main loop, created once before the pipeline plays; the ending quits it.
extern GMainLoop *loop;

// Every way a started run ends.
enum class EndCause {
  signal,               // SIGTERM, SIGINT
  end_of_stream,        // on the bus
  pipeline_error,       // on the bus
  stall,                // the stall watchdog
  playing_failed,       // the pipeline did not get to PLAYING
  send_failed,          // an SRT send that the connection refused
  connection_timed_out, // no acknowledgement, or a send after a silent peer
};

// What a cause means for the ending: the word that the status file gives
// for it and how long the teardown waits for the receiver. One row per cause.
struct EndingTerms {
  const char *word;
  Ending wait;
};
EndingTerms ending_terms(EndCause cause);

// The orderly end's window (ms) as the connection tells it; any thread. An
// orderly ending's teardown wait and forced exit make room for it
// (teardown_wait_ms, forced_exit.hpp).
void set_orderly_end_window(uint64_t ms);

// The one function that decides how a started run ends; any thread, any
// number of times. The first request of all claims the ending (quit) and
// arms the forced exit for its cause's wait before anything is written (a
// journal that stopped reading must not hold the process). Its lines are
// then written on the main loop, at once when it is the caller, else as a
// message that the loop takes ahead of the bus (also one that is not
// running yet), and the loop quits: main tears down and ends with status 0.
// Every later request does nothing and returns false, so the last line
// names what ended the run (the end of stream that follows a failed send
// stays silent).
bool request_end(EndCause cause, std::string lines = {});

// The shutdown routine of the termination signals: request_end without a line.
void stop();

// The word of the cause that ended the run, nullptr until its line was
// written; any thread.
const char *stop_cause();
