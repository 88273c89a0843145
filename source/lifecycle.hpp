// Process lifecycle: the shutdown routine, the watchdogs and the shared clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <gst/gst.h>

// shutdown status: written once by stop() on any thread, read everywhere
extern std::atomic<int> quit;
extern GMainLoop *loop;

// the pipeline built from the pipeline file; lives for the whole process
extern GstElement *gst_pipeline;

constexpr unsigned kForcedExitSeconds = 3;
constexpr unsigned kStallCheckIntervalMs = 2000;
// Part of the forced-exit window that waiting for the receiver leaves to the
// rest of the teardown (closing, the pipeline to NULL, the process end).
constexpr uint64_t kTeardownReserveMs = 500;

// Milliseconds of CLOCK_MONOTONIC_RAW.
uint64_t getms();

// The one shutdown routine; any thread, any number of times, first call wins.
void stop();

// The latest getms() time until which the teardown may wait for the
// receiver: the forced exit less kTeardownReserveMs. Only after stop().
uint64_t teardown_wait_deadline();

// Ends the process with status after main's teardown; never returns.
[[noreturn]] void end_process(int status);

void cb_sigalarm(int signum);
void cb_pipeline(GstBus *bus, GstMessage *message, gpointer user_data);
gboolean stall_check(gpointer user_data);

// One verdict of the stall watchdog, without the pipeline: true when the
// position repeated. prev_pos is the watchdog's memory between checks.
bool stall_detected(int64_t &prev_pos, bool query_ok, int64_t pos);

// Writes the usage text to standard error and exits with status 1.
[[noreturn]] void exit_syntax();

// The pipeline file's bytes, mapped for the whole run and followed by a NUL
// so the text can go to the parser as it is.
struct PipelineFile {
  const char *text = nullptr;
  size_t size = 0;
};

// Opens and maps the pipeline file. Returns 0, or writes one line to
// standard error and returns 1 (the exit status to use).
int map_pipeline_file(const char *path, PipelineFile &out);

// Looks an element up by name in the pipeline; nullptr when there is none
// or when the launch text did not yield a bin.
GstElement *find_element(const char *name);
