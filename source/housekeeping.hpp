// Housekeeping: the 20 ms tick (statistics, acknowledgement watchdog, controller, apply, image overlay), the status line and file.
#pragma once

#include <cstddef>
#include <cstdint>

#include <glib.h>
#include <srt/srt.h>

#include "overlay.hpp"
#include "run.hpp"

constexpr unsigned kHousekeepingIntervalMs = 20;

// What one tick read of the link.
struct LinkReading {
  SRT_TRACEBSTATS stats{};  // the tick's interval figures (read with clearing)
  bool snd_data_ok = false; // SRTO_SNDDATA was read and is not negative
  int snd_data = 0;         // payloads in the send buffer
};

// Reads the tick's statistics and the send-buffer level; false when there
// are no statistics, and the tick does nothing more.
bool read_link(const SrtLink &link, LinkReading &reading);

// The connection stands at now (ms): the acknowledgement watch and the
// orderly end's window start from here.
void connection_started(Run &run, uint64_t now);

// The acknowledgement watchdog at now with the tick's statistics: true when
// the link timed out.
bool ack_watchdog(Run &run, const SRT_TRACEBSTATS &stats, uint64_t now);

// The orderly end's window (and with it the forced exit) follows the
// negotiated latency and the tick's RTT.
void follow_orderly_end_window(const Run &run, const SRT_TRACEBSTATS &stats);

// The sender's drops at now with the tick's reading and the payloads taken
// (read before the link), put down to their causes in the run's watch;
// nothing without a send-buffer level.
void watch_sender_drops(Run &run, int64_t taken, const LinkReading &reading, uint64_t now);

// The delivery controller's inputs for one link at now: its statistics and
// send-buffer level, taken the payloads that link was given, and the run's
// latency, payload size and bitrate bounds. For one socket and each member.
DeliveryInputs delivery_inputs(const Run &run, const SRT_TRACEBSTATS &stats, int snd_data, int64_t taken,
                               uint64_t now);

// The controller's step at now for the one chosen with -a, and what it
// decided applied: the overlay gets the figures, the socket the pacing
// (delivery only), the encoder the bitrate. Nothing without an encoder or a
// send-buffer level.
void controller_step(Run &run, const LinkReading &reading, uint64_t now);

// SRTO_MAXBW values: libsrt paces by the input rate with the overhead on
// top, or not at all (it sends as fast as the congestion control lets it).
constexpr int64_t kPacedByInput = 0;
constexpr int64_t kUnpaced = -1;

// The SRTO_MAXBW that a delivery step's decision puts on the socket: the
// controller's pacing, or by the input rate before it decided one. Pacing
// costs libsrt's sending thread a timed wait per payload, but unpaced every
// frame queues in the network, where a router drops what the send buffer
// would have held.
int64_t delivery_maxbw(const DeliveryDecision &d);

// Sets the decision's pacing on sock where it differs from what is in force;
// a refused value leaves the pacing as it was, and the next step tries again.
void apply_pacing(SocketPacing &pacing, int sock, const DeliveryDecision &d);

// The figures of each controller's step in the overlay's places; what the
// places carry is said here, once for each controller.
// -a buffer: rtt_marks the RTT's increase and decrease limits (ms); queued
// the send buffer's level, queue_marks its decrease, fast-decrease and
// reset limits (payloads); throughput the throughput estimate (units of
// 1024 bit/s).
OverlayFigures buffer_overlay_figures(const BitrateDecision &d);
// -a delivery: rtt_marks the RTT's floor and the repair's share of the
// latency (ms); queued what waits, queue_marks its drain time and the budget
// (ms) and the forecast (kbit/s); throughput the capacity (kbit/s).
OverlayFigures delivery_overlay_figures(const DeliveryDecision &d, double ms_rtt);

#ifdef KORVANTA_BITRATE_TRACE
// Benchmark builds only: one controller step's line on standard error, after
// the run's one header line.
void write_trace_line(const char *header, const char *line);
#endif

// Main-loop timer, every kHousekeepingIntervalMs once the connection stands,
// with the Run as its user data: read_link, follow_orderly_end_window,
// ack_watchdog, watch_sender_drops, controller_step, update_image_overlay.
gboolean connection_housekeeping(gpointer user_data);

// The status line for statistics read without clearing and the send
// buffer's payloads (SRTO_SNDDATA), with the drops that the run's watch
// counted; moves the run's status totals on. Returns the line's length.
size_t status_line_step(Run &run, const SRT_TRACEBSTATS &stats, int snd_data, char (&line)[kStatusLineSize]);

// The run's report for the status file in state, with the line's figures
// and, once connected, the statistics they were read from (nullptr: none)
// and the stream's rate since the previous report (-1: none yet).
StatusReport status_report(const Run &run, RunState state, const StatusFigures &figures,
                           const SRT_TRACEBSTATS *stats, double send_rate_bps);

// Writes the status file (when -j named one) in state, without link figures:
// before each connection attempt, and each second of a run without SRT output.
void write_status_without_link(Run &run, RunState state);

// The status file once the connection stands, with its first figures.
void write_connected_status(Run &run);

// The last write of the status file, after the main loop: "ending" with the
// stop's cause, and the link's final figures while the socket is open.
void write_final_status(Run &run);

// Main-loop timer, every kStatusFileIntervalMs, with the Run as its user
// data: the status file each time (when -j named one), and on every tenth
// tick of a connected run the status line, from the same figures.
gboolean status_tick(gpointer user_data);
