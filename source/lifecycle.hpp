// Process lifecycle: the shutdown routine, the watchdogs and the shared clock.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include <gst/gst.h>

// Shutdown status: set once by stop() on whichever thread ends the run (a
// streaming thread's failed send, the main loop's bus handler or watchdogs),
// read by every thread. A global, as the thread and signal paths that stop
// the run share nothing else.
extern std::atomic<int> quit;
// The main loop, created once before the pipeline plays: stop() quits it
// from any thread, so it lives beside quit.
extern GMainLoop *loop;

constexpr unsigned kForcedExitSeconds = 3;
constexpr unsigned kStallCheckIntervalMs = 2000;
// Part of the forced-exit window that waiting for the receiver leaves to the
// rest of the teardown (closing, the pipeline to NULL, the process end).
constexpr uint64_t kTeardownReserveMs = 500;
// A source may take its time for the first buffer (a grabber locking onto
// its HDMI signal, a camera starting up): until then, and for at most this
// long after the pipeline was set to PLAYING, nothing counts as a stall.
constexpr uint64_t kFirstBufferGraceMs = 10000;

// What ended the run, for the length of the orderly end.
enum class Ending {
  orderly,  // the receiver is still there and gets the rest of the stream
  peer_lost, // a failed send or a silent peer: nothing is worth waiting for
};

// Milliseconds of CLOCK_MONOTONIC_RAW.
uint64_t getms();

// The one shutdown routine; any thread, any number of times, first call wins.
void stop();

// stop() on behalf of a cause that has lines to write: only the first cause
// of all writes them, so the last line of a run names what ended it and a
// later ending (the end of stream that follows a failed send) stays silent.
// The forced exit is armed before the lines are written, so a standard
// error that blocks cannot hold the process. cause is a word for the status
// file (a string literal: it is kept).
void stop_because(const char *lines, Ending ending = Ending::orderly, const char *cause = "stopped");

// The word of the cause that ended the run ("signal" for stop() itself),
// nullptr before any; any thread.
const char *stop_cause();

// How long an orderly end may wait for the receiver (ms from the start of
// the shutdown), as the connection tells it; any thread. The teardown wait
// and the forced exit make room for it beyond their fixed 2.5 s and 3 s,
// except when the peer was lost.
void set_orderly_end_window(uint64_t ms);

// The forced exit, in whole seconds from the start of the shutdown, for a
// wait of wait_ms: the wait and kTeardownReserveMs, at least kForcedExitSeconds.
unsigned forced_exit_seconds(uint64_t wait_ms);

// How long the teardown may wait for the receiver after a shutdown for
// ending, with the window the connection last set.
uint64_t teardown_wait_ms(Ending ending, uint64_t window_ms);

// The line that follows "gstreamer error from ...": the error's message and,
// when there is one, its debug text, with line breaks and other control
// characters turned into spaces so that it stays one line.
std::string error_details_line(const char *message, const char *debug);

// The stall watchdog's record: the pipeline it asks, its memory between
// checks and the count of what reached the application sink.
struct StallWatch {
  GstElement *pipeline = nullptr;
  int64_t prev_pos = -1;
  int64_t prev_delivered = -1;
  uint64_t playing_since = 0; // getms when the check was registered, right before PLAYING
  // counted on the appsink's streaming thread, read by the check
  std::atomic<uint64_t> delivered_buffers{0};
  bool delivery_watched = false; // set during start-up, before the pipeline plays
  // the packet sender's start of the send under way (getms, 0 for none), or
  // nullptr without SRT output; set during start-up
  const std::atomic<uint64_t> *send_began_ms = nullptr;
};

// The line of a stall verdict at now: a send that has waited at least one
// check interval (send_began_ms, 0 for none) is a full SRT send buffer, a
// source faster than the link takes, not a pipeline that stopped.
const char *stall_line(uint64_t send_began_ms, uint64_t now);

// Counts what reaches the application sink into watch, for the stall check.
// Only for a run with SRT output; the pipeline is not playing yet.
void watch_appsink_delivery(StallWatch &watch, GstElement *appsink);

// The latest getms() time until which the teardown may wait for the
// receiver: the forced exit less kTeardownReserveMs. Only after stop().
uint64_t teardown_wait_deadline();

// True while the stall verdicts are held back for the first buffer: none
// has reached the application sink yet and the pipeline has been playing
// for less than kFirstBufferGraceMs (times in ms of getms).
bool first_buffer_grace(uint64_t delivered, uint64_t now, uint64_t playing_since);

// Ends the process with status after main's teardown; never returns.
[[noreturn]] void end_process(int status);

// The SIGALRM handler. Only the forced exit's own timer (alarm, setitimer:
// the kernel's SIGALRM, once the exit was armed) ends the process with
// status 0, and the start-up watchdog's timer (startup_watch.hpp) with its
// line; a SIGALRM that another process or thread sent, or one before any
// exit was armed, is ignored and reported once by the stall check.
void cb_sigalarm(int signum, siginfo_t *info, void *context);

// Installs cb_sigalarm; first thing in main, so that a stray SIGALRM never
// has its default effect (the process killed without a line).
void install_alarm_handler();

// The line for a stray SIGALRM, once, on the main loop; nothing when none came.
void report_stray_alarm();

// Makes signum (SIGTERM, SIGINT) arm the forced exit in its handler, ahead
// of the main loop's own handling that GLib installed before: a main loop
// blocked in a write to a standard error that nobody reads still ends in
// its bound. Only the first such signal arms it, and the shutdown that the
// main loop starts for it, however late, counts its forced exit and its
// teardown wait from the signal. Call after g_unix_signal_add.
void arm_forced_exit_at_signal(int signum);
void cb_pipeline(GstBus *bus, GstMessage *message, gpointer user_data);

// One stall check at now (ms of getms) with the position query's outcome:
// true when the run is stalled. The whole watchdog without the pipeline.
bool stall_verdict(StallWatch &watch, bool query_ok, int64_t pos, uint64_t now);

// Main-loop timer with a StallWatch as its user data, every kStallCheckIntervalMs.
gboolean stall_check(gpointer user_data);

// One verdict of the stall watchdog, without the pipeline: true when the
// position repeated. prev_pos is the watchdog's memory between checks.
bool stall_detected(int64_t &prev_pos, bool query_ok, int64_t pos);

// The same for what reached the application sink: true when the count of
// buffers is the one of the previous check (prev_count starts at -1, so the
// first check only takes a reference).
bool delivery_stalled(int64_t &prev_count, uint64_t count);

// Writes the usage text to standard error and exits with status 1.
[[noreturn]] void exit_syntax();

// The largest pipeline file that is read; a launch description is a few
// hundred bytes, so anything near this is not one.
constexpr size_t kMaxPipelineFileSize = 64 * 1024 * 1024;
// How much of the description the start-up echo shows.
constexpr size_t kPipelineEchoLimit = 4096;

// The pipeline file's bytes, read once at start-up and kept for the whole
// run; text.c_str() goes to the parser as it is.
struct PipelineFile {
  std::string text;
};

// Reads the pipeline file into memory (a copy, not a mapping, so that a file
// cut short meanwhile cannot end the process with SIGBUS). Returns 0, or
// writes one line to standard error and returns 1 (the exit status to use):
// missing, not a regular file, larger than kMaxPipelineFileSize, empty, or
// holding a NUL byte (the parser would silently drop everything after it).
int read_pipeline_file(const char *path, PipelineFile &out);

// The start-up echo of the description: "Gstreamer pipeline: " and the text
// with its line end; a text over kPipelineEchoLimit bytes is cut there (not
// inside a UTF-8 sequence) with a note of its full size.
std::string pipeline_echo(const std::string &text);

// Looks an element up by name in pipeline; nullptr when there is none
// or when the launch text did not yield a bin.
GstElement *find_element(GstElement *pipeline, const char *name);
