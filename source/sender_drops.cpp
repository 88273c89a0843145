// Sender drops: what libsrt dropped as too late, sent or not, counted from its buffer and totals, and the likely cause.
#include "sender_drops.hpp"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>


// Derives from libsrt's running totals how many payloads the sender lost, and puts each new loss
// down to a cause. A single DropWatch carries the memory from one look to the next: watch_drops
// compares the totals with it, adds only the growth to the cause that holds at that moment, and
// stores the new state. At the end the cause with the largest share is picked and worded in the
// closing line. Times are in milliseconds, and a look at time 0 would count as no look.
int64_t payloads_dropped_unsent(const SenderCounts &c)
{
  // A reading that catches libsrt between its counters may come out below 0.
  return std::max<int64_t>(0, c.taken - c.sent_unique - payloads_unsent(c.snd_data, c.flight));
}

int64_t payloads_dropped(int64_t drop_events, uint64_t drop_bytes, int pkt_size)
{
  int64_t header = std::max<int64_t>(drop_events, 0) * kSrtDataHeaderBytes;
  // The clamp comes before the cast, so a huge unsigned total cannot turn negative.
  int64_t bytes = static_cast<int64_t>(std::min<uint64_t>(drop_bytes, INT64_MAX)) - header;
  // The final payload of a run may be short: the nearest whole count.
  return bytes > 0 && pkt_size > 0 ? (bytes + pkt_size / 2) / pkt_size : 0;
}

DropCause drop_cause(int flight, int flow_window, double input_bps, int latency_ms, int pkt_size)
{
  // Without a usable window neither window cause can be shown, so the slow link is the fallback.
  if (flow_window <= 0)
    return DropCause::slow_link;
  // A receiver holds a latency's worth of payloads before it hands them
  // out; the window is the room it has left beside them.
  double needed = input_bps * latency_ms / 1000.0 / (8.0 * pkt_size);
  // At 10 Mbit/s, 2000 ms and 1316-byte payloads about 1900 are needed, so a window of 1500 is too
  // small. This test comes first because a window that small may be full as well.
  if (flow_window < needed)
    return DropCause::small_receiver_buffer;
  return flight >= flow_window ? DropCause::full_window : DropCause::slow_link;
}

void watch_drops(DropWatch &w, const SenderCounts &c, int flow_window, int latency_ms, int pkt_size, uint64_t now)
{
  if (w.first_ms == 0) {
    w.first_ms = now;
    w.first_taken = c.taken;
  }
  int64_t unsent = payloads_unsent(c.snd_data, c.flight);
  // The subtraction is unsigned, so now must be later than the last look or it would wrap. The
  // first look has no predecessor and is no pause.
  if (w.last_ms != 0 && now > w.last_ms && now - w.last_ms >= kSenderPauseMs) {
    w.paused_at = now;
    // This is the backlog of the look before the gap, so last_unsent must not be updated until
    // further down.
    w.pause_backlog = w.last_unsent;
    w.pause_blamed = true;
  }
  // For a pause that ended at 10000 with a backlog of 40, the blame holds until 11000, then ends
  // once at most 56 payloads wait, or at 40000 regardless.
  if (w.pause_blamed && now - w.paused_at >= kPauseDropWindowMs &&
      (unsent <= w.pause_backlog + kPauseBacklogMargin || now - w.paused_at >= kPauseBlameMaxMs))
    w.pause_blamed = false;
  w.last_ms = now;
  w.last_unsent = unsent;
  int64_t reading = payloads_dropped_unsent(c);
  int64_t dropped = payloads_dropped(c.drop_events, c.drop_bytes, pkt_size);
  // The lowest of two successive readings and the total drops a one-look spike: 0, 3, 0 leaves 0,
  // while 3, 3 gives 3 if at least 3 were dropped. The outer max keeps the count from falling.
  w.dropped_unsent = std::max(w.dropped_unsent, std::min({reading, w.unsent_reading, dropped}));
  w.unsent_reading = reading;
  // by_cause grows only with the total, so its entries add up to dropped.
  if (dropped <= w.dropped)
    return;
  DropCause cause = w.pause_blamed ? DropCause::paused
                                          : drop_cause(c.flight, flow_window, watch_input_bps(w, c.taken, now, pkt_size),
                                                       latency_ms, pkt_size);
  w.by_cause[static_cast<int>(cause)] += dropped - w.dropped;
  w.dropped = dropped;
}

double watch_input_bps(const DropWatch &w, int64_t taken, uint64_t now, int pkt_size)
{
  // On the first look no time has passed; 0 avoids the division by zero and rules out
  // small_receiver_buffer in drop_cause.
  if (w.first_ms == 0 || now <= w.first_ms)
    return 0;
  // 1000 payloads of 1316 bytes in 1000 ms give 10528000 bit/s.
  return static_cast<double>(taken - w.first_taken) * pkt_size * 8 * 1000 / static_cast<double>(now - w.first_ms);
}

DropCause likely_drop_cause(const DropWatch &w)
{
  DropCause best = DropCause::none;
  int64_t most = 0;
  for (DropCause cause :
       {DropCause::slow_link, DropCause::small_receiver_buffer, DropCause::full_window, DropCause::paused}) {
    // The strict comparison settles a tie for the cause listed first.
    if (w.by_cause[static_cast<int>(cause)] > most) {
      most = w.by_cause[static_cast<int>(cause)];
      best = cause;
    }
  }
  return best;
}

static const char *cause_text(DropCause cause)
{
  switch (cause) {
  case DropCause::slow_link:
    return "the link is slower than the bitrate";
  case DropCause::small_receiver_buffer:
    return "the receiver's buffer is too small for the latency at this bitrate";
  case DropCause::full_window:
    return "the SRT window was full";
  case DropCause::paused:
    return "the sender did not run for a while (the process was stopped or starved of the processor)";
  case DropCause::none:
    break;
  }
  // Reached for none, when no drop was recorded and only payloads left at the close can be lost.
  return "the connection closed before they were sent";
}

std::string sender_loss_line(const SenderLoss &loss, DropCause cause, int pkt_size)
{
  // Negative counts become 0, so that one cannot cancel another in the byte sum.
  int64_t unsent = std::max<int64_t>(loss.dropped_unsent, 0);
  int64_t late = std::max<int64_t>(loss.dropped_late, 0);
  int64_t left = std::max<int64_t>(loss.left_unsent, 0);
  if (unsent == 0 && late == 0 && left == 0)
    return {};
  char line[320];
  snprintf(line, sizeof line,
           "Lost at the sender: %" PRId64 " payloads dropped unsent, %" PRId64
           " dropped unacknowledged as too late, %" PRId64 " still unsent at the close (%" PRId64
           " bytes); likely cause: %s\n",
           unsent, late, left, (unsent + late + left) * pkt_size, cause_text(cause));
  return line;
}

int send_buffer_payloads(SRTSOCKET s)
{
  int payloads = -1;
  int len = sizeof payloads;
  // A failed read gives -1, which stays distinct from the 0 of an empty buffer.
  if (srt_getsockflag(s, SRTO_SNDDATA, &payloads, &len) != 0)
    return -1;
  return payloads;
}
