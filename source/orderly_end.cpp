// Orderly end: the final short payload, the wait until the receiver has handed everything out, and its window.
#include "orderly_end.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include <unistd.h>

#include "lifecycle.hpp"
#include "srt_group.hpp"

uint64_t orderly_end_window_ms(int latency_ms, double rtt_ms)
{
  uint64_t latency = latency_ms > 0 ? std::min(static_cast<uint64_t>(latency_ms), kOrderlyEndMaxLatencyMs) : 0;
  // NaN and negative figures count as no RTT.
  uint64_t rtt = rtt_ms > 0 ? static_cast<uint64_t>(std::min(rtt_ms, static_cast<double>(kOrderlyEndMaxRttMs)) + 0.5) : 0;
  return latency + rtt + kOrderlyEndMarginMs;
}

bool send_final_payload(SenderData &data, uint64_t deadline_ms)
{
  // The streaming thread may be stuck in a send to a dead peer; then the
  // rest is not worth more than the deadline. Polled with try_lock, since
  // ThreadSanitizer does not see a lock that try_lock_for took.
  std::unique_lock<std::mutex> held(data.lock, std::try_to_lock);
  while (!held.owns_lock() && getms() < deadline_ms) {
    usleep(kDeliveryPollMs * 1000);
    held.try_lock();
  }
  if (!held.owns_lock() || data.assembly.pkt_len == 0)
    return false;
  int len = data.assembly.pkt_len;
  data.assembly.pkt_len = 0;
  return send_counted(&data, data.assembly.pkt, len) == len;
}

int64_t payloads_outstanding(int snd_data, const SRT_TRACEBSTATS &stats)
{
  int flight = std::max(stats.pktFlightSize, 0);
  return flight + payloads_unsent(snd_data, flight);
}

DeliveryView delivery_view(bool connected, const SRT_TRACEBSTATS &stats, int snd_data, uint64_t last_taken_ms)
{
  DeliveryView view;
  if (!connected)
    return view;
  view.connected = true;
  // Not pktSndBuf: libsrt 1.5.1 reports an average of the buffer there.
  view.unacknowledged = payloads_outstanding(snd_data, stats);
  // The sender's view of the receiver's delivery delay: 0 against a receiver
  // that hands payloads out on arrival, unlike the negotiated latency.
  view.hold_ms = stats.msSndTsbPdDelay;
  view.rtt_ms = stats.msRTT;
  view.last_taken_ms = last_taken_ms;
  return view;
}

bool delivery_pending(DeliveryWait &wait, const DeliveryView &view, uint64_t now, uint64_t deadline)
{
  if (!view.connected || now >= deadline)
    return false;
  if (!wait.all_acknowledged) {
    if (view.unacknowledged > 0)
      return true;
    wait.all_acknowledged = true;
    // Nothing was ever sent, so the receiver holds nothing.
    if (view.last_taken_ms == 0)
      return false;
    // The receiver hands the last payload out hold_ms after it was taken,
    // or on arrival when it came later than that; it had arrived by the
    // acknowledgement. Its clock runs behind by the one-way delay of the
    // handshake and its thread may wake late: one RTT and a margin cover both.
    uint64_t handed_out = view.last_taken_ms + static_cast<uint64_t>(view.hold_ms > 0 ? view.hold_ms : 0);
    wait.until = std::max(handed_out, now) + static_cast<uint64_t>(view.rtt_ms > 0 ? view.rtt_ms + 0.5 : 0) +
                 view.margin_ms;
  }
  return now < wait.until;
}

// The connection's statistics (without clearing) and send buffer; false
// when it does not stand or either cannot be read.
static bool read_connection(SRTSOCKET s, SRT_TRACEBSTATS &stats, int &snd_data, const SrtGroup *group)
{
  // A broadcast group skips a member whose buffer would block, and one
  // added again has only what came after: no member's acknowledgements
  // alone say that the receiver has everything. The end waits for the
  // running member with the most unacknowledged (in backup, the one that
  // sends), within the same window.
  if (group != nullptr)
    return group_lead_totals(*group, stats, snd_data, GroupLead::slowest);
  // The buffer first, as the housekeeping tick reads it.
  snd_data = srt_getsockstate(s) == SRTS_CONNECTED ? send_buffer_payloads(s) : -1;
  return snd_data >= 0 && srt_bstats(s, &stats, 0) == 0;
}

static DeliveryView view_of_connection(SenderData &data, SRTSOCKET s)
{
  SRT_TRACEBSTATS stats{};
  int snd_data = -1;
  const SrtGroup *group = data.link != nullptr ? data.link->group : nullptr;
  bool connected = read_connection(s, stats, snd_data, group);
  DeliveryView view = delivery_view(connected, stats, snd_data, data.last_taken_ms.load(std::memory_order_relaxed));
  if (group != nullptr)
    view.margin_ms = kGroupDeliveryMarginMs;
  return view;
}

void wait_for_delivery(SenderData &data, SRTSOCKET s, uint64_t deadline_ms)
{
  // A live receiver discards what it still holds when the caller closes, so
  // the close waits until it has handed everything out.
  DeliveryWait wait;
  while (delivery_pending(wait, view_of_connection(data, s), getms(), deadline_ms))
    usleep(kDeliveryPollMs * 1000);
}

std::string closing_loss_line(const DropWatch &watch, bool connected, const SenderCounts &c, int flow_window,
                              int latency_ms, int pkt_size, uint64_t now)
{
  // A connection that broke lost its peer, which the line that ended the
  // run names already; libsrt drops everything the dead peer did not
  // acknowledge, and that is no figure of the link's.
  if (!connected)
    return {};
  SenderLoss loss;
  loss.left_unsent = payloads_unsent(c.snd_data, c.flight);
  int64_t dropped = std::max(watch.dropped, payloads_dropped(c.drop_events, c.drop_bytes, pkt_size));
  // Confirmed by the last look of the run, as the watch confirms its own.
  loss.dropped_unsent =
      std::max(watch.dropped_unsent, std::min({payloads_dropped_unsent(c), watch.unsent_reading, dropped}));
  loss.dropped_late = std::max<int64_t>(0, dropped - loss.dropped_unsent);
  DropCause cause = likely_drop_cause(watch);
  // A backlog that a pause of the process left is still the pause's at the close.
  if (cause == DropCause::none && (loss.left_unsent > 0 || dropped > 0) && watch.pause_blamed)
    cause = DropCause::paused;
  if (cause == DropCause::none && (loss.left_unsent > 0 || dropped > 0))
    cause = drop_cause(c.flight, flow_window, watch_input_bps(watch, c.taken, now, pkt_size), latency_ms, pkt_size);
  return sender_loss_line(loss, cause, pkt_size);
}

int64_t payloads_taken_since(const SenderData &data, uint64_t since_ms)
{
  int64_t payloads = 0;
  for (const TakenBucket &bucket : data.taken_buckets)
    if (bucket.index != UINT64_MAX && bucket.index * kTakenBucketMs >= since_ms)
      payloads += bucket.payloads;
  return payloads;
}

std::string held_at_close_line(int64_t payloads, int hold_ms)
{
  if (payloads <= 0 || hold_ms <= static_cast<int>(kOrderlyEndMaxLatencyMs))
    return {};
  return "Not handed out at the close: " + std::to_string(payloads) +
         " payloads that the receiver held for its latency of " + std::to_string(hold_ms) + " ms, longer than the " +
         std::to_string(kOrderlyEndMaxLatencyMs) + " ms that an orderly end waits\n";
}

std::string long_latency_line(int latency_ms)
{
  if (latency_ms <= static_cast<int>(kOrderlyEndMaxLatencyMs))
    return {};
  return "The listener's latency of " + std::to_string(latency_ms) + " ms is longer than the " +
         std::to_string(kOrderlyEndMaxLatencyMs) +
         " ms that an orderly end waits: the receiver will not hand out the end of the stream\n";
}

// What the receiver had not handed out when the wait gave up on a hold that
// the window does not cover: the payloads taken within one hold of now.
static int64_t payloads_held_at(SenderData &data, int hold_ms, uint64_t now)
{
  if (hold_ms <= static_cast<int>(kOrderlyEndMaxLatencyMs))
    return 0;
  std::unique_lock<std::mutex> held(data.lock, std::try_to_lock);
  if (!held.owns_lock())
    return 0; // the streaming thread is stuck in a send: no count rather than a wait
  uint64_t hold = static_cast<uint64_t>(hold_ms);
  return payloads_taken_since(data, now > hold ? now - hold : 0);
}

void finish_sending(SenderData &data, uint64_t deadline_ms, const DropWatch &watch)
{
  send_final_payload(data, deadline_ms);
  wait_for_delivery(data, data.link->sock, deadline_ms);

  int64_t taken = data.payloads_taken.load(std::memory_order_relaxed);
  SRT_TRACEBSTATS stats{};
  int snd_data = -1;
  bool connected = read_connection(data.link->sock, stats, snd_data, data.link->group);
  SenderCounts c{taken, stats.pktSentUniqueTotal, snd_data, stats.pktFlightSize, stats.pktSndDropTotal,
                 stats.byteSndDropTotal};
  // One member's drops are no loss of a group's: another member may have
  // carried those payloads, and the sender's watch reads the one socket.
  std::string line = data.link->group != nullptr
                         ? std::string()
                         : closing_loss_line(watch, connected, c, stats.pktFlowWindow, data.link->srt_latency,
                                             data.link->srt_pkt_size, getms());
  if (connected)
    line += held_at_close_line(payloads_held_at(data, stats.msSndTsbPdDelay, getms()), stats.msSndTsbPdDelay);
  if (!line.empty())
    fputs(line.c_str(), stderr);
}
