// Bitrate control by deadline: the step of `-a delivery`, which keeps the newest payload's drain time within the latency's budget.
#include "delivery_control.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// The RTT floor keeps one minimum per second of the last kRttFloorBuckets:
// long enough to outlast a queue that stands for seconds, short enough to
// follow a route that really got longer.
constexpr uint64_t kRttFloorBucketMs = 1000;
// A drain time past this says only "far too long": the figure stays readable.
constexpr double kDrainShownMaxMs = 60000;
// What the queue drains at is never read as less than this, bit/s.
constexpr double kDrainRateLeast = 1000;

const DeliverySample &sample_back(const DeliveryState &s, int age)
{
  int i = (s.history_next - 1 - age + 2 * kDeliveryHistory) % kDeliveryHistory;
  return s.history[static_cast<size_t>(i)];
}

DeliverySample &newest(DeliveryState &s)
{
  return s.history[static_cast<size_t>((s.history_next - 1 + kDeliveryHistory) % kDeliveryHistory)];
}

void push_sample(DeliveryState &s, const DeliverySample &sample)
{
  s.history[static_cast<size_t>(s.history_next)] = sample;
  s.history_next = (s.history_next + 1) % kDeliveryHistory;
  if (s.history_len < kDeliveryHistory)
    ++s.history_len;
}

double payload_bits(int count, int pkt_size)
{
  return static_cast<double>(count) * pkt_size * 8;
}

int64_t wire_bytes_per_second(double payload_bps, int pkt_size)
{
  return static_cast<int64_t>(payload_bps / 8 * (pkt_size + kSrtDataHeaderBytes) / pkt_size);
}

// ---- the readings of one step ----

void note_rtt(DeliveryState &s, double rtt, uint64_t now)
{
  if (rtt <= 0)
    return;
  if (!s.rtt_measured) {
    if (rtt == kSrtPlaceholderRttMs)
      return;
    s.rtt_measured = true;
  }
  int64_t second = static_cast<int64_t>(now / kRttFloorBucketMs);
  size_t i = static_cast<size_t>(second % kRttFloorBuckets);
  if (s.rtt_bucket_second[i] != second + 1) {
    s.rtt_bucket_second[i] = second + 1;
    s.rtt_bucket_min[i] = rtt;
  } else if (rtt < s.rtt_bucket_min[i]) {
    s.rtt_bucket_min[i] = rtt;
  }
}

// Payload bit/s between the newest sample (usable) and the newest usable one
// at least window_ms older; 0 when there is none. Never more than was sent
// in the window or in the one before it: when the acknowledgement point
// jumps over what the receiver had long since got, the jump is no rate. Not
// bounded by what the receiver reported lost: libsrt counts a packet again at
// each loss report, so under random loss that bound reads the link low.
double window_rate(const DeliveryState &s, uint64_t window_ms, int pkt_size, bool &limited, bool &clean)
{
  const DeliverySample &end = sample_back(s, 0);
  limited = end.queued;
  clean = !end.stalled;
  for (int age = 1; age < s.history_len; ++age) {
    const DeliverySample &start = sample_back(s, age);
    limited = limited && start.queued;
    clean = clean && !start.stalled;
    if (end.now - start.now < window_ms || !start.usable)
      continue;
    int64_t delivered = end.delivered - start.delivered;
    int64_t sent = end.sent_unique - start.sent_unique;
    for (int before = age + 1; before < s.history_len; ++before) {
      const DeliverySample &b = sample_back(s, before);
      if (start.now - b.now >= end.now - start.now) {
        sent = std::max(sent, start.sent_unique - b.sent_unique);
        break;
      }
    }
    int64_t acked = std::min(delivered, sent);
    double seconds = static_cast<double>(end.now - start.now) / 1000.0;
    return static_cast<double>(std::max<int64_t>(0, acked)) * pkt_size * 8 / seconds;
  }
  limited = false;
  clean = false;
  return 0;
}

// The link-limited rates of the last window_ms into out; their count.
int limited_rates(const DeliveryState &s, uint64_t now, uint64_t window_ms, double *out)
{
  int n = 0;
  for (int age = 0; age < s.history_len; ++age) {
    const DeliverySample &x = sample_back(s, age);
    if (now - x.now >= window_ms)
      break;
    if (x.limited && x.rate_bps > 0)
      out[n++] = x.rate_bps;
  }
  return n;
}

// Counts, the acknowledgement stall, the RTT's floor and excess, and the
// step's sample with its delivery rate.
void read_counts(DeliveryState &s, const DeliveryInputs &in, const DeliveryTuning &t, DeliveryModel &m)
{
  // What waits unsent, from libsrt's own state: its send buffer holds what
  // was taken and neither acknowledged nor dropped, and what is in flight of
  // it was sent. Not from the sender's drop counter (see payloads_dropped,
  // sender_drops.hpp).
  m.unsent = static_cast<int>(payloads_unsent(in.snd_data, in.flight_size));
  m.in_flight = std::max(0, in.flight_size);
  m.queued = m.unsent + m.in_flight;
  int64_t delivered = std::max<int64_t>(0, in.sent_unique - m.in_flight);
  // the counters are read at slightly different moments; the count never goes back
  if (s.last_delivered >= 0 && delivered < s.last_delivered)
    delivered = s.last_delivered;
  m.delivered = delivered;
  // A window ends only where the acknowledgement point moved (or nothing is
  // in flight): one that ended inside a stall would read it as a slow link.
  const bool moved = s.last_delivered < 0 || delivered > s.last_delivered;
  if (moved || m.in_flight == 0)
    s.ack_moved_at = in.now;
  s.last_delivered = delivered;
  // At low rates the acknowledgement point moves once a payload: a stall is
  // a point still for several payloads' time, never less than stall_ms.
  double send_bps = 0;
  for (int age = 0; age < s.history_len; ++age) {
    const DeliverySample &old = sample_back(s, age);
    if (in.now - old.now >= t.rate_window_ms) {
      send_bps = static_cast<double>(in.sent_unique - old.sent_unique) * in.srt_pkt_size * 8 * 1000 /
                 static_cast<double>(in.now - old.now);
      break;
    }
  }
  const double payload_ms = send_bps > 0 ? payload_bits(1, in.srt_pkt_size) * 1000 / send_bps : 0;
  const uint64_t stall_limit = std::max(t.stall_ms, static_cast<uint64_t>(t.stall_payloads * payload_ms));
  const uint64_t still = in.now - s.ack_moved_at;
  m.stall_ms = still >= stall_limit ? static_cast<double>(still) : 0;
  if (m.stall_ms == 0)
    s.stall_started = 0;
  else if (s.stall_started == 0)
    s.stall_started = s.ack_moved_at;

  note_rtt(s, in.ms_rtt, in.now);
  m.rtt_floor = delivery_rtt_floor(s, in.now);
  m.rtt_excess = m.rtt_floor > 0 && s.rtt_measured ? std::max(0.0, in.ms_rtt - m.rtt_floor) : 0;
  // A queue in the network shows twice: in the RTT, and in a flight larger
  // than the link's rate carries in the RTT's floor and that excess. The RTT
  // alone is not enough: at low rates libsrt's smoothed RTT comes down from
  // a queue that has gone over seconds, and every window would read as the
  // link's.
  const double excess_limit = std::max(t.queue_excess_least_ms, t.queue_excess_floor_share * m.rtt_floor);
  double last_rate = 0;
  for (int age = 0; age < s.history_len && last_rate == 0; ++age)
    last_rate = sample_back(s, age).rate_bps;
  // Many RTTs' worth in flight is a queue (or holes awaiting repair behind
  // one) whatever the RTT says: a floor taken while a queue already stood
  // hides the excess for its 30 s.
  const double flight_bits = payload_bits(m.in_flight, in.srt_pkt_size);
  m.rtt_queue = m.rtt_excess > excess_limit && flight_bits > last_rate * (m.rtt_floor + excess_limit) / 1000;
  m.network_queue =
      m.rtt_queue || (last_rate > 0 && flight_bits > t.overfull_rtts * last_rate * std::max(in.ms_rtt, m.rtt_floor) / 1000);
  if (!m.network_queue)
    s.queue_since = 0;
  else if (s.queue_since == 0)
    s.queue_since = in.now;
  m.queue_ms = m.network_queue ? static_cast<double>(in.now - s.queue_since) : 0;

  DeliverySample sample;
  sample.now = in.now;
  sample.delivered = delivered;
  sample.sent_unique = in.sent_unique;
  sample.taken = in.payloads_taken;
  sample.target = in.cur_bitrate;
  sample.usable = moved || m.in_flight == 0;
  sample.stalled = m.stall_ms > 0;
  // A queue in front of the link: payloads that wait for the pacing, or a
  // queue that the RTT shows in the network. Either way the link, not the
  // encoder, decided what was delivered.
  sample.queued = m.unsent >= t.queue_least_payloads || m.network_queue;
  push_sample(s, sample);
  if (sample.usable) {
    bool limited = false, clean = false;
    double r = window_rate(s, t.rate_window_ms, in.srt_pkt_size, limited, clean);
    m.clean = clean;
    newest(s).rate_bps = r;
    // Payloads that wait for SRT's own pacing, delivered at its rate, say
    // that the link carried that much, not where its limit is: the window is
    // the pacing's, and can only raise the capacity. After a fade the
    // pacing, at 1.5 times the capacity, so climbs by half each window.
    const bool paced = s.pacing_bps > 0 && r >= t.paced_share * s.pacing_bps;
    newest(s).limited = limited && clean && r > 0 && !paced;
  }
  m.rate_bps = newest(s).rate_bps;
  m.limited = newest(s).limited;
  // Between two moves of the acknowledgement point, short of a stall, the
  // rate read at the last move stands: at low rates most steps see none.
  if (!sample.usable && m.stall_ms == 0) {
    for (int age = 1; age < s.history_len; ++age) {
      const DeliverySample &old = sample_back(s, age);
      if (in.now - old.now > stall_limit)
        break;
      if (old.rate_bps > 0) {
        m.rate_bps = old.rate_bps;
        break;
      }
    }
  }
  // The RTT the wait and the repair are given: libsrt's smoothed RTT, but
  // only as far over the floor as a queue in the flight bears out.
  m.rtt_ms = !s.rtt_measured ? 0
             : m.network_queue ? std::max(in.ms_rtt, m.rtt_floor)
                               : std::min(std::max(in.ms_rtt, m.rtt_floor), m.rtt_floor + excess_limit);
}

// The capacity and its cautious forecast.
void estimate_link(DeliveryState &s, const DeliveryInputs &in, const DeliveryTuning &t, DeliveryModel &m)
{
  double rates[kDeliveryHistory];
  if (m.limited)
    s.limited_at = in.now;
  // One or two link-limited windows among windows the encoder limited are
  // as likely the acknowledgements' jitter under loss as the link: a
  // median needs a few.
  int n = limited_rates(s, in.now, t.estimate_window_ms, rates);
  if (n >= t.estimate_least_samples)
    s.capacity_bps = delivery_percentile(rates, n, t.estimate_percentile);
  // A window the encoder limited says the link carries at least as much,
  // never less.
  if (m.rate_bps > 0 && !m.limited)
    s.capacity_bps = std::max(s.capacity_bps, m.rate_bps);
  // A queue that the RTT and the flight both show in the network says the
  // link delivers what it delivers now, and no more: followed down at once.
  // Not on a flight alone: holes awaiting repair under random loss make one.
  // Waiting for a median of link-limited windows lets the encoder overflow
  // the router's queue after a fall, and the repairs then hold the
  // acknowledgements for longer than a stall's time.
  // Nor on a window with a stall in it, whose rate is the stall's and its jump's.
  if (m.rtt_queue && m.limited && m.clean)
    s.capacity_bps = std::min(s.capacity_bps, m.rate_bps);
  n = limited_rates(s, in.now, t.forecast_window_ms, rates);
  // With too few, nothing says how the link varies: the capacity stands.
  if (n >= t.forecast_least_samples)
    s.forecast_bps = std::min(s.capacity_bps, delivery_percentile(rates, n, t.forecast_percentile));
  else
    s.forecast_bps = s.capacity_bps;
  m.capacity_bps = s.capacity_bps;
  m.forecast_bps = s.forecast_bps;
}

// What the encoder gives: its share of the mean target over its window, and
// its largest burst over its mean, in payloads.
void read_encoder(const DeliveryState &s, const DeliveryInputs &in, const DeliveryTuning &t, DeliveryModel &m,
                  double &burst_payloads)
{
  double targets = 0;
  int steps = 0;
  for (int age = 0; age < s.history_len; ++age) {
    const DeliverySample &old = sample_back(s, age);
    if (in.now - old.now > t.encoder_window_ms)
      break;
    targets += old.target;
    ++steps;
  }
  m.encoder_share = 1;
  burst_payloads = 0;
  if (steps < 2)
    return;
  const DeliverySample &oldest = sample_back(s, steps - 1);
  const uint64_t span = in.now - oldest.now;
  if (span == 0)
    return;
  const double taken = static_cast<double>(in.payloads_taken - oldest.taken);
  m.input_bps = taken * in.srt_pkt_size * 8 * 1000 / static_cast<double>(span);
  if (span >= t.encoder_least_ms && targets > 0)
    m.encoder_share = std::clamp(m.input_bps / (targets / steps), t.encoder_share_least, 1.0);
  // the largest excess over the mean in any burst window within the memory
  const double per_ms = taken / static_cast<double>(span);
  int start = 0;
  for (int end = 0; end < steps; ++end) {
    const DeliverySample &e = sample_back(s, end);
    if (in.now - e.now > t.burst_memory_ms)
      break;
    while (start < steps - 1 && e.now - sample_back(s, start).now < t.burst_window_ms)
      ++start;
    const DeliverySample &b = sample_back(s, start);
    if (e.now - b.now < t.burst_window_ms)
      break;
    double excess = static_cast<double>(e.taken - b.taken) - per_ms * static_cast<double>(e.now - b.now);
    burst_payloads = std::max(burst_payloads, excess);
  }
}

// The queue's drain time and the budget it may take.
void drain_and_budget(const DeliveryState &s, const DeliveryInputs &in, const DeliveryTuning &t, DeliveryModel &m,
                      double burst_payloads)
{
  const double rtt = m.rtt_ms;
  m.drain_rate_bps = m.forecast_bps;
  // Inside a long stall nothing says what the link carries now: the queue
  // drains at the rate across the stall, the lower of that and the forecast
  // (under random loss one repair holds the acknowledgements about an RTT,
  // which is no news of the link).
  // by the RTT as a queue in the flight bears it out: a repair waits in
  // the network's queue too
  const double cautious_ms =
      std::max(static_cast<double>(t.stall_cautious_least_ms), t.stall_cautious_rtts * rtt);
  m.long_stall = m.stall_ms > cautious_ms && s.stall_started != 0;
  if (m.long_stall) {
    const uint64_t from = s.stall_started > t.rate_window_ms ? s.stall_started - t.rate_window_ms : 0;
    for (int age = 1; age < s.history_len; ++age) {
      const DeliverySample &old = sample_back(s, age);
      if (old.now > from)
        continue;
      double across = static_cast<double>(m.delivered - old.delivered) * in.srt_pkt_size * 8 * 1000 /
                      static_cast<double>(in.now - old.now);
      m.drain_rate_bps = std::min(m.drain_rate_bps, across);
      break;
    }
  }
  m.drain_rate_bps = std::max(m.drain_rate_bps, kDrainRateLeast);
  // The newest payload waits for what is unsent ahead of it, then crosses
  // the network: in an RTT, or, while the RTT shows a queue there, behind
  // what is in flight at the rate the link delivers now, which the smoothed
  // RTT shows only late. What is in flight with no excess in the RTT is no
  // wait of its own: behind one lost packet libsrt keeps hundreds in flight
  // that the receiver already has, acknowledged at once by the repair. In a
  // long stall, where nothing says which, it all counts at the rate across
  // the stall.
  const double excess_limit = std::max(t.queue_excess_least_ms, t.queue_excess_floor_share * m.rtt_floor);
  double rate_now = m.rate_bps > 0 ? m.rate_bps : m.drain_rate_bps;
  rate_now = std::max(rate_now, kDrainRateLeast);
  double network_ms = rtt;
  if (m.long_stall)
    network_ms = std::max(rtt, payload_bits(m.in_flight, in.srt_pkt_size) * 1000 / m.drain_rate_bps);
  else if (m.rtt_excess > excess_limit) {
    network_ms = std::max(rtt, payload_bits(m.in_flight, in.srt_pkt_size) * 1000 / rate_now);
  }
  m.drain_ms = std::min(kDrainShownMaxMs, payload_bits(m.unsent, in.srt_pkt_size) * 1000 / m.drain_rate_bps + network_ms);
  m.repair_ms = std::max(t.repair_least_ms, t.repair_rtts * rtt);
  m.burst_ms = m.forecast_bps > 0 ? std::min(kDrainShownMaxMs, burst_payloads * in.srt_pkt_size * 8 * 1000 / m.forecast_bps) : 0;
  const double latency = in.srt_latency;
  m.budget_ms = std::max(t.budget_least_share * latency, latency - m.repair_ms - m.burst_ms);
}

// ---- the law and its exceptions ----

// The highest rate the encoder may really send. Within the budget, the
// forecast and a share of it by the budget left unused, so that a queue
// that stands is drained while an empty one lets the rate reach what the
// link carries; over the budget, the forecast cut by the shortfall, so that
// the excess is gone within a horizon. Never above the capacity, but for a
// probe where no limit was seen for a while and the budget is unused.
double law(const DeliveryState &s, const DeliveryInputs &in, const DeliveryTuning &t, DeliveryModel &m, DeliveryRule &rule)
{
  const double forecast = m.long_stall ? std::min(m.forecast_bps, m.drain_rate_bps) : m.forecast_bps;
  const double unused = (m.budget_ms - m.drain_ms) / m.budget_ms;
  // A stall tells nothing of the link either way, and is no time to probe.
  const bool limit_unknown = (s.limited_at == 0 || in.now - s.limited_at >= t.probe_quiet_ms) && m.stall_ms == 0;
  // With no limit seen for a while the forecast holds only old readings (a
  // fade that has passed), and the rate may go over it as far as the budget
  // left would absorb if the link carried no more than the forecast for a
  // horizon.
  if (unused >= 0 && limit_unknown)
    m.allowance_bps = forecast * (1 + (m.budget_ms - m.drain_ms) / t.horizon_ms);
  else if (unused >= 0)
    m.allowance_bps = forecast * (1 + t.fill_share * unused);
  else
    m.allowance_bps = forecast * std::max(t.cut_least_share, 1 - (m.drain_ms - m.budget_ms) / t.horizon_ms);
  // The probe grows with the time no limit was seen: a steady link that was
  // just at its limit is probed gently, one whose fade has passed soon fully.
  const double quiet_ms = s.limited_at == 0 ? t.probe_ramp_ms : static_cast<double>(in.now - s.limited_at) - t.probe_quiet_ms;
  const double ramp = t.probe_ramp_ms > 0 ? std::clamp(quiet_ms / t.probe_ramp_ms, 0.0, 1.0) : 1.0;
  const double probe = limit_unknown ? t.probe_share * std::max(0.0, unused) * ramp : 0;
  m.ceiling_bps = m.capacity_bps * (1 + probe);
  const double rate = std::min(m.allowance_bps, m.ceiling_bps);
  if (m.long_stall)
    rule = DeliveryRule::stall;
  else if (unused < 0)
    rule = DeliveryRule::drain;
  else if (rate > m.capacity_bps)
    rule = DeliveryRule::probe;
  else
    rule = DeliveryRule::follow;
  return rate;
}

// The first step: an unknown link is not entered at the maximum, where the
// router's queue would be full before the first RTT is measured.
bool start_applies(const DeliveryState &s)
{
  return !s.started;
}

// Nothing measured yet: no rate to follow.
bool wait_applies(const DeliveryModel &m)
{
  return m.forecast_bps <= 0;
}

// The target may rise by climb_per_second of itself per second since it last
// moved, counted up to a second.
double climb_limit(const DeliveryState &s, const DeliveryInputs &in, const DeliveryTuning &t)
{
  const double since = static_cast<double>(std::min<uint64_t>(in.now - s.moved_at, 1000)) / 1000;
  return in.cur_bitrate * (1 + t.climb_per_second * since);
}

// SRT's pacing: above the capacity, so that a burst queued in its buffer
// shows what the link carries beyond it, but under it while a queue stands in
// the network, so that the router's queue drains and the rest waits in the
// send buffer, where waiting costs nothing but time, and not in a router that
// drops it, and the repairs with it.
int64_t pacing(const DeliveryInputs &in, const DeliveryTuning &t, const DeliveryModel &m, int target)
{
  double rate;
  if (m.capacity_bps <= 0) {
    rate = static_cast<double>(target) * t.pacing_share;
  } else if (m.network_queue && m.queue_ms < t.pacing_queue_ms) {
    // the encoder may be above the link for a while, riding a fade: what
    // it gives beyond the link waits here. For a while only: paced under a
    // capacity that the pacing itself then measures, a link that has come
    // back is never seen to.
    rate = m.capacity_bps * t.pacing_queue_share;
  } else {
    // An encoder that gives more than it was told does not wait for the pacing.
    rate = std::max({m.capacity_bps * t.pacing_share, t.pacing_target_share * target,
                     t.pacing_target_share * m.input_bps});
  }
  rate = std::max(rate, t.pacing_target_share * in.min_bitrate);
  return std::max<int64_t>(1, wire_bytes_per_second(rate, in.srt_pkt_size));
}

} // namespace

int64_t delivery_wire_bytes_per_second(double payload_bps, int pkt_size)
{
  return wire_bytes_per_second(payload_bps, pkt_size);
}

double delivery_payload_bps(int64_t wire_bytes_per_second, int pkt_size)
{
  return static_cast<double>(wire_bytes_per_second) * 8 * pkt_size / (pkt_size + kSrtDataHeaderBytes);
}

const char *delivery_rule_name(DeliveryRule rule)
{
  switch (rule) {
  case DeliveryRule::start: return "start";
  case DeliveryRule::wait: return "wait";
  case DeliveryRule::follow: return "follow";
  case DeliveryRule::drain: return "drain";
  case DeliveryRule::stall: return "stall";
  case DeliveryRule::probe: return "probe";
  case DeliveryRule::climb: return "climb";
  case DeliveryRule::hold: break;
  }
  return "hold";
}

double delivery_percentile(double *values, int count, double share)
{
  if (count <= 0)
    return 0;
  int k = std::clamp(static_cast<int>(share * (count - 1) + 0.5), 0, count - 1);
  std::nth_element(values, values + k, values + count);
  return values[k];
}

double delivery_rtt_floor(const DeliveryState &s, uint64_t now)
{
  int64_t second = static_cast<int64_t>(now / kRttFloorBucketMs);
  double floor = 0;
  for (size_t i = 0; i < kRttFloorBuckets; ++i) {
    int64_t tag = s.rtt_bucket_second[i];
    if (tag == 0 || second + 1 - tag >= kRttFloorBuckets)
      continue;
    if (floor == 0 || s.rtt_bucket_min[i] < floor)
      floor = s.rtt_bucket_min[i];
  }
  return floor;
}

DeliveryDecision delivery_step(DeliveryState &s, const DeliveryInputs &in, const DeliveryTuning &t)
{
  DeliveryDecision d;
  DeliveryModel &m = d.model;
  read_counts(s, in, t, m);
  estimate_link(s, in, t, m);
  double burst_payloads = 0;
  read_encoder(s, in, t, m, burst_payloads);
  drain_and_budget(s, in, t, m, burst_payloads);

  const int held = clamp_bitrate(in.cur_bitrate, in.min_bitrate, in.max_bitrate);
  int exact = held;
  if (start_applies(s)) {
    s.started = true;
    d.rule = DeliveryRule::start;
    exact = clamp_bitrate(std::min(t.start_bitrate, in.cur_bitrate), in.min_bitrate, in.max_bitrate);
  } else if (wait_applies(m)) {
    d.rule = DeliveryRule::wait;
  } else {
    // The encoder's share lifts the target only within the budget: a cut
    // asks for what the link carries, no more.
    double target = law(s, in, t, m, d.rule);
    if (d.rule == DeliveryRule::follow || d.rule == DeliveryRule::probe)
      target /= m.encoder_share;
    if (double limit = climb_limit(s, in, t); target > limit && target > in.cur_bitrate) {
      target = std::max<double>(limit, in.cur_bitrate);
      d.rule = DeliveryRule::climb;
    }
    exact = clamp_bitrate(bitrate_to_int(target), in.min_bitrate, in.max_bitrate);
    // Moves under a quantum are not worth an encoder reconfiguration; the
    // climb's allowance grows with the time since the last move meanwhile.
    // A rise the law wants that the quantum would swallow is one quantum:
    // the encoder never sees it otherwise, so the link never shows it, and
    // the law, which follows what the link shows, never asks for more.
    if (cut_to_quantum(exact) == cut_to_quantum(held)) {
      if (exact >= held * (1 + t.rise_least_share))
        exact = clamp_bitrate(cut_to_quantum(held) + kBitrateQuantum, in.min_bitrate, in.max_bitrate);
      else
        exact = held;
      if (exact == in.cur_bitrate && d.rule == DeliveryRule::follow)
        d.rule = DeliveryRule::hold;
    }
  }
  if (exact != in.cur_bitrate)
    s.moved_at = in.now;
  d.exact = exact;
  d.applied = cut_to_quantum(exact);
  d.maxbw = pacing(in, t, m, exact);
  s.pacing_bps = static_cast<double>(d.maxbw) * 8 * in.srt_pkt_size / (in.srt_pkt_size + kSrtDataHeaderBytes);
  return d;
}

const char *const kDeliveryTraceHeader =
    "now_ms,snd_data,flight_size,payloads_taken,sent_unique,sent_total,snd_drop,snd_loss,rtt_ms,cur_bitrate,min_bitrate,"
    "max_bitrate,delivered,unsent,in_flight,rate_kbps,limited,capacity_kbps,forecast_kbps,drain_rate_kbps,drain_ms,"
    "rtt_floor,rtt_excess,network_queue,rtt_given_ms,repair_ms,burst_ms,budget_ms,encoder_share,input_kbps,stall_ms,long_stall,"
    "allowance_kbps,ceiling_kbps,rule,exact,applied,maxbw,pkt_snd_period_us";

int delivery_trace_line(char *buf, size_t size, const DeliveryInputs &in, const DeliveryDecision &d)
{
  const DeliveryModel &m = d.model;
  return snprintf(buf, size,
                  "%llu,%d,%d,%lld,%lld,%lld,%lld,%lld,%.3f,%d,%d,"
                  "%d,%lld,%d,%d,%.1f,%d,%.1f,%.1f,%.1f,%.1f,"
                  "%.1f,%.1f,%d,%.1f,%.1f,%.1f,%.1f,%.3f,%.1f,%.0f,%d,"
                  "%.1f,%.1f,%s,%d,%d,%lld,%.1f",
                  static_cast<unsigned long long>(in.now), in.snd_data, in.flight_size,
                  static_cast<long long>(in.payloads_taken), static_cast<long long>(in.sent_unique),
                  static_cast<long long>(in.sent_total), static_cast<long long>(in.snd_drop),
                  static_cast<long long>(in.snd_loss), in.ms_rtt, in.cur_bitrate, in.min_bitrate, in.max_bitrate,
                  static_cast<long long>(m.delivered), m.unsent, m.in_flight, m.rate_bps / 1000, m.limited ? 1 : 0,
                  m.capacity_bps / 1000, m.forecast_bps / 1000, m.drain_rate_bps / 1000, m.drain_ms, m.rtt_floor,
                  m.rtt_excess, m.network_queue ? 1 : 0, m.rtt_ms, m.repair_ms, m.burst_ms, m.budget_ms, m.encoder_share,
                  m.input_bps / 1000, m.stall_ms, m.long_stall ? 1 : 0, m.allowance_bps / 1000, m.ceiling_bps / 1000,
                  delivery_rule_name(d.rule), d.exact, d.applied, static_cast<long long>(d.maxbw), in.us_pkt_snd_period);
}
