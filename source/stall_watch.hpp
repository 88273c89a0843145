// The stall watchdog: a pipeline whose position or delivery stands still ends the run.
#pragma once

#include <atomic>
#include <cstdint>

#include <gst/gst.h>

constexpr unsigned kStallCheckIntervalMs = 2000;
// A source may take its time for the first buffer (a grabber locking onto
// its HDMI signal, a camera starting up): until then, and for at most this
// long after the pipeline was set to PLAYING, nothing counts as a stall.
constexpr uint64_t kFirstBufferGraceMs = 10000;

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

// True while the stall verdicts are held back for the first buffer: none
// has reached the application sink yet and the pipeline has been playing
// for less than kFirstBufferGraceMs (times in ms of getms).
bool first_buffer_grace(uint64_t delivered, uint64_t now, uint64_t playing_since);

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
