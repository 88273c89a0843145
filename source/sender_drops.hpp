// Sender drops: what libsrt dropped as too late, sent or not, counted from its buffer and totals, and the likely cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <srt/srt.h>

#include "srt_facts.hpp"

// What the sender's state says at one moment.
struct SenderCounts {
  int64_t taken = 0;       // payloads that srt_send took
  int64_t sent_unique = 0; // pktSentUniqueTotal: payloads sent at least once
  int snd_data = 0;        // SRTO_SNDDATA: payloads in the send buffer, sent or not
  int flight = 0;          // pktFlightSize: payloads sent and not yet acknowledged
  int64_t drop_events = 0; // pktSndDropTotal
  uint64_t drop_bytes = 0; // byteSndDropTotal
};

// Payloads that libsrt dropped as too late before it had sent them once.
// Every payload taken was sent once, waits unsent, or was dropped unsent:
// taken - sent_unique - unsent. Not from pktSndDropTotal (see
// payloads_dropped below).
int64_t payloads_dropped_unsent(const SenderCounts &c);

// Payloads that libsrt dropped as too late, sent or not, from its drop
// totals. libsrt 1.5.1 counts pktSndDropTotal per drop event rather than
// per payload (17 counted of 160 gone): it adds a whole drop of many
// payloads as one, but adds their bytes to byteSndDropTotal with one header
// (kSrtDataHeaderBytes) for each count, so the payload bytes come out exact
// (and stay so once the count is per payload). This is the one place that
// handles that count; the never-sent count above only tells which of the
// dropped payloads never went out.
int64_t payloads_dropped(int64_t drop_events, uint64_t drop_bytes, int pkt_size);

enum class DropCause { none, slow_link, small_receiver_buffer, full_window, paused };

// Looks at the sender come every 20 ms; a gap this long between two means
// the process did not run (SIGSTOP, a machine that starved it), and the
// payloads that libsrt then finds too late are no figure of the link's.
constexpr uint64_t kSenderPauseMs = 1500;
// Drops seen after such a gap are put down to it for at least this long,
// and on until the backlog of unsent payloads is back to what it was before
// it: a live source that did not run either makes up for the lost time with
// a burst, which waits for the pacing and is dropped as too late, on any link.
constexpr uint64_t kPauseDropWindowMs = 1000;
// A backlog within this many payloads of the one before the pause counts as drained.
constexpr int64_t kPauseBacklogMargin = 16;
// The most the pause is blamed for after it, whatever the backlog.
constexpr uint64_t kPauseBlameMaxMs = 30000;

// The cause that the link's state points to while payloads are dropped: a
// flow window (the room the receiver has left) smaller than a latency's
// worth of payloads at the input rate means the receiver's buffer is too
// small for the stream; a larger window that the flight fills held the
// payloads back; otherwise they waited for the pacing, on a link slower
// than the bitrate.
DropCause drop_cause(int flight, int flow_window, double input_bps, int latency_ms, int pkt_size);

// The drops of a run, put down to their causes as they happen.
struct DropWatch {
  int64_t dropped = 0;       // all that libsrt dropped, as of the last look
  int64_t dropped_unsent = 0; // of those, at most, the ones never sent, as two looks in a row agree
  int64_t unsent_reading = 0; // the never-sent count of the last look alone
  int64_t by_cause[5] = {};  // payloads dropped while each DropCause held, indexed by it
  uint64_t first_ms = 0;     // the first look, for the input rate; 0 before it
  int64_t first_taken = 0;
  uint64_t last_ms = 0;       // the previous look
  int64_t last_unsent = 0;    // the payloads waiting unsent at the previous look
  uint64_t paused_at = 0;     // the look that ended the last pause (ms); 0 for none
  int64_t pause_backlog = 0;  // the unsent backlog before that pause
  bool pause_blamed = false;  // drops are still the pause's
};

// Two looks in a row confirm the never-sent count: libsrt moves a payload
// into the flight before it counts it as sent, so a look in between sees
// one that seems gone, and the next look no longer does, while a drop
// stays. One look at the sender at now (ms): new drops are put down to the
// cause that the link shows at this moment, or to a pause of the process
// (a gap of kSenderPauseMs between looks) while its backlog lasts.
void watch_drops(DropWatch &w, const SenderCounts &c, int flow_window, int latency_ms, int pkt_size, uint64_t now);

// The rate at which payloads were taken since the watch's first look, in bit/s.
double watch_input_bps(const DropWatch &w, int64_t taken, uint64_t now, int pkt_size);

// The cause that accounts for most of the dropped payloads; none without drops.
DropCause likely_drop_cause(const DropWatch &w);

// What the sender lost in a run, in payloads.
struct SenderLoss {
  int64_t dropped_unsent = 0; // libsrt dropped them before it sent them once
  int64_t dropped_late = 0;   // sent, and dropped before they were acknowledged
  int64_t left_unsent = 0;    // still unsent when the connection closed
};

// The closing line of a run whose sender lost payloads, empty when nothing
// was lost. Every payload is pkt_size bytes long.
std::string sender_loss_line(const SenderLoss &loss, DropCause cause, int pkt_size);

// SRTO_SNDDATA of socket s; -1 when it cannot be read.
int send_buffer_payloads(SRTSOCKET s);
