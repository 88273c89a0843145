// Sender drops: what libsrt dropped as too late, sent or not, counted from its buffer and totals, and the likely cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <srt/srt.h>

#include "link_sizes.hpp"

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
// taken - sent_unique - unsent. Not from pktSndDropTotal, which libsrt 1.5.1
// counts per drop event rather than per payload (17 counted of 160 gone).
int64_t payloads_dropped_unsent(const SenderCounts &c);

// libsrt counts its byte totals with this much header per packet (IPv4 and
// UDP, 28, with SRT's own 16), whatever the address family.
constexpr int64_t kSrtDataHeaderBytes = 44;

// Payloads that libsrt dropped as too late, sent or not, from its drop
// totals: libsrt 1.5.1 adds a whole drop of many payloads to
// pktSndDropTotal as one, but adds their bytes to byteSndDropTotal with one
// header for each count, so the payload bytes come out exact (and stay so
// once the count is per payload). This is the drop count; the never-sent
// count above only tells which of them never went out.
int64_t payloads_dropped(int64_t drop_events, uint64_t drop_bytes, int pkt_size);

enum class DropCause { none, slow_link, small_receiver_buffer, full_window };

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
  int64_t by_cause[4] = {};  // payloads dropped while each DropCause held, indexed by it
  uint64_t first_ms = 0;     // the first look, for the input rate; 0 before it
  int64_t first_taken = 0;
};

// Two looks in a row confirm the never-sent count: libsrt moves a payload
// into the flight before it counts it as sent, so a look in between sees
// one that seems gone, and the next look no longer does, while a drop
// stays. One look at the sender at now (ms): new drops are put down to the
// cause that the link shows at this moment.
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
