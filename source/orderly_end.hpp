// Orderly end: the final short payload, the wait until the receiver has handed everything out, and its window.
#pragma once

#include <cstdint>
#include <string>

#include <srt/srt.h>

#include "sender_drops.hpp"
#include "srt_output.hpp"

constexpr unsigned kDeliveryPollMs = 5;
// Room for the receiver's clock offset and its wake-up, over the hold and one RTT.
constexpr uint64_t kDeliveryMarginMs = 50;
// The orderly end's window over the latency and one RTT: the final payload
// waits for the streaming thread and is acknowledged, and the receiver's
// thread wakes late, within this.
constexpr uint64_t kOrderlyEndMarginMs = 500;
// The most of the RTT that the window allows for: a link slower than this
// is not worth waiting on, and the window stays bounded (-l is at most
// 10000 ms, so the window is at most 11.5 s).
constexpr uint64_t kOrderlyEndMaxRttMs = 1000;

// The most of the latency that the window allows for: the largest -l. A
// listener may impose more, but the bound that the supervisor is told
// (TimeoutStopSec) holds for every listener.
constexpr uint64_t kOrderlyEndMaxLatencyMs = 10000;

// How long an orderly end may wait for the receiver, from the moment
// shutdown began: the negotiated latency (at most kOrderlyEndMaxLatencyMs),
// the RTT (at most kOrderlyEndMaxRttMs) and kOrderlyEndMarginMs.
uint64_t orderly_end_window_ms(int latency_ms, double rtt_ms);

// Teardown, main thread, after shutdown began: sends the partial payload
// still being assembled in data as one shorter final payload. Gives up at
// deadline_ms (getms) when the streaming thread does not let go of the
// assembly; the assembly is then left as it was. True when a payload was sent.
bool send_final_payload(SenderData &data, uint64_t deadline_ms);

// What one poll of the teardown wait sees of the connection.
struct DeliveryView {
  bool connected = false;
  int64_t unacknowledged = 0; // payloads taken by srt_send and not yet acknowledged
  int hold_ms = 0;            // how long the receiver holds a payload before handing it out
  double rtt_ms = 0;
  uint64_t last_taken_ms = 0; // getms when srt_send last took a payload; 0 for never
  uint64_t margin_ms = kDeliveryMarginMs; // for the receiver's clock and wake-up, over the hold and one RTT
};

// Payloads that srt_send took and the receiver has not acknowledged: those
// in flight and those the pacing has not sent yet, which libsrt's send
// buffer (SRTO_SNDDATA, snd_data) holds beside the flight. A payload that
// libsrt dropped has left the buffer, so it never keeps the wait going.
int64_t payloads_outstanding(int snd_data, const SRT_TRACEBSTATS &stats);

// The view of a connection from its statistics (read without clearing) and
// its send buffer.
DeliveryView delivery_view(bool connected, const SRT_TRACEBSTATS &stats, int snd_data, uint64_t last_taken_ms);

// The teardown wait's memory between polls.
struct DeliveryWait {
  bool all_acknowledged = false;
  uint64_t until = 0; // ms (getms) when the receiver has handed out the last payload
};

// One poll of the teardown wait at now (ms): true while waiting still lets
// the receiver hand out more. Never at a broken connection or from deadline
// on; otherwise until nothing is unacknowledged, then until the hold time
// after the last payload was taken (at least that poll), one RTT and the
// view's margin later. Nothing ever taken: no wait at all.
bool delivery_pending(DeliveryWait &wait, const DeliveryView &view, uint64_t now, uint64_t deadline);

// Teardown, main thread, before srt_close: waits while the connection s
// stands until the receiver has handed out everything data sent, at most
// until deadline_ms (getms), polling every kDeliveryPollMs.
void wait_for_delivery(SenderData &data, SRTSOCKET s, uint64_t deadline_ms);

// The line that ends a run whose sender lost payloads, from the run's watch
// and the connection's state at the close (c, flow_window), at now (ms);
// empty when nothing was lost or the connection is broken.
std::string closing_loss_line(const DropWatch &watch, bool connected, const SenderCounts &c, int flow_window,
                              int latency_ms, int pkt_size, uint64_t now);

// Payloads of data's buckets taken at since_ms (getms) or later, at the
// bucket's start: a bucket that began before since_ms does not count, so
// the count errs low by at most one bucket. Caller holds data's lock.
int64_t payloads_taken_since(const SenderData &data, uint64_t since_ms);

// The line that names what a receiver whose hold (hold_ms) outlasts the
// orderly end's window still held at the close, when it held anything:
// those payloads are never handed out. Empty for payloads 0 or a hold that
// the window covers.
std::string held_at_close_line(int64_t payloads, int hold_ms);

// The line at connecting for a negotiated latency that the orderly end's
// window does not cover; empty for one that it covers.
std::string long_latency_line(int latency_ms);

// The whole orderly end on data's connection: the final payload, then
// the wait, both within the deadline that the shutdown set; then, when the
// sender lost payloads, one line that says how many and why, from the
// run's watch of its drops, and when the receiver's hold outlasted the
// window, one that says how much it never handed out.
void finish_sending(SenderData &data, uint64_t deadline_ms, const DropWatch &watch = DropWatch{});
