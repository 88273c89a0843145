// Bitrate control by what the link delivers: the step of `-a delivery`, over the acknowledged payloads, the unsent backlog and the RTT above its windowed minimum.
#include "delivery_control.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// delivery windows
// An acknowledgement point that stands still this long with packets in
// flight waits for a retransmission (one lost packet holds it about one
// RTT); what is in flight then is no queue.
constexpr uint64_t kStallMs = 60;
constexpr uint64_t kRateShortMs = 250; // follows a capacity drop within a few steps
constexpr uint64_t kRateLongMs = 500;  // steadier, for the climb's ceiling
// Only for following a fall during a recovery, away from stalls: the 250 ms
// window kept the pacing cap over 2 Mbit/s for 600 ms after 8 -> 2.
constexpr uint64_t kRateFastMs = 120;
// The input rate is known from this much history on; before it the pacing
// stays with libsrt's own estimate.
constexpr uint64_t kInputLeastMs = 100;
// libsrt's per-packet overhead on the wire (SRT_DATA_HDR_SIZE: SRT, UDP and
// IPv4 headers), which its pacing counts and the payload count does not.
constexpr int kWireHeaderBytes = 44;

// RTT floor: the lowest RTT of the last 30 s, kept as one minimum per second.
// Long enough to outlast a queue that stands for seconds, short enough to
// follow a route that really got longer.
constexpr uint64_t kRttFloorBucketMs = 1000;
// libsrt reports exactly this before its first measurement.
constexpr double kSrtPlaceholderRtt = 100.0;
// libsrt smooths the RTT by 1/8 of each sample, so a change of the smoothed
// RTT tells the sample that made it. Under random loss the samples come only
// when the acknowledgement point moves, a few a second, and the smoothed RTT
// of a queue that has gone falls for seconds (cellular, 1 % loss: 387 ->
// 142 ms over 7 s at 500 kbit/s, while every sample read back was within a
// ms of the 80 ms floor and the router's queue was empty).
constexpr double kSrtRttSmoothing = 8;

// loss episodes
// A queue that overflows drops runs of packets: a quarter to three quarters
// of what is sent. libsrt counts a packet again at every loss report until
// it is repaired, so 3 % of random loss shows as 10-16 % of what was sent
// (measured at 1.7 Mbit/s, 80 ms); this share stays above that.
constexpr uint64_t kLossWindowMs = 250;
constexpr int64_t kEpisodeMinLosses = 5;
constexpr double kEpisodeLossShare = 0.2;
// A loss episode with this many times the RTT's worth of the delivery rate
// in flight is an overload even without RTT excess: a queue that was full
// before libsrt measured the first RTT (the encoder starts at the maximum)
// is in the floor. Random loss holds one or two RTTs' worth in flight.
// Held for half a second: a fade that loses a burst is over sooner.
constexpr double kOverloadFlightFactor = 4;
constexpr uint64_t kOverloadHoldMs = 500;
// A loss episode counts as congestion only with this much RTT excess behind it.
// An absolute figure: a queue that stood from the first RTT sample on (the
// encoder's first burst) is in the floor, and only its growth shows.
constexpr double kLossExcessMs = 15;

// queue by the RTT excess: the early limit. Under it lies the jitter of a
// busy link and of SRT's own smoothed RTT (a few ms); 200 ms of it is a queue
// that keeps growing, not a burst.
constexpr double kEarlyExcessMinMs = 25;
constexpr double kEarlyExcessFloorShare = 0.25;
constexpr uint64_t kEarlyHoldMs = 200;
// Twice the early limit needs no waiting: after 8 -> 1 Mbit/s it is there
// 200 ms before the early limit has held for 200 ms, and every 100 ms of
// waiting fills the router's queue by 100 ms more.
constexpr double kDeepExcessFactor = 2;

// reset: a new payload that waits a third of the latency (RTT + unsent wait)
// is close to being dropped as too late by either side.
constexpr int kResetLatencyDivisor = 3;
constexpr uint64_t kResetDelayHoldMs = 200;
// A reset aims at half the delivery rate, not at the minimum: at the minimum
// the backlog went at the minimum's pacing, the delay stayed over the limit
// and the recovery never ended (300 kbit/s for 116 s of a 5.6 Mbit/s link).
constexpr double kResetRateShare = 0.5;
// A delay that comes from payloads waiting unsent, with no queue in the
// network, is the pacing's: they are drained at the link's rate first, and
// only a delay that outlasts this is cut.
constexpr uint64_t kDrainLeastMs = 1000;
// The drain paces at this multiple of what the link carried (libsrt adds its
// 20 % on top): the rate read while the pacing held the backlog back is the
// pacing's own, so the drain has to go over it to see more. At 1.25 a
// backlog of 46 payloads left by a fade took 400 ms to go on a link that
// had come back at 7 Mbit/s, the rate read growing by half each window.
constexpr double kDrainPacingFactor = 2;

// recovery
// The encoder is told this share of the delivery rate: x264 sends about 0.9
// of its target, so the link keeps room for the retransmissions and the drain.
constexpr double kRecoveryShare = 0.9;
// The queue delay is drained within this time: the target is cut by its share
// of it, to 60 % at most. SRT's smoothed RTT shows a router queue that filled
// at once only over 300-400 ms, so a deeper cut by it overshot (8 -> 2
// Mbit/s: the recovery ended at 550 kbit/s with 1 s over the drain).
constexpr double kDrainMs = 2000;
constexpr double kDrainLeastShare = 0.6;
// How often the recovery may lower its rate while the link stays overfull,
// and by how much at most; a rate that fell under 60 % of the bitrate is
// followed at once (8 -> 2 Mbit/s: 100 ms sooner under the new capacity),
// once per recovery, and the 120 ms window with it: on cellular links, whose
// short windows read the troughs, lowerings at once by up to 70 % cut 1.8
// -> 0.5 Mbit/s within 0.4 s, and this by half at most.
constexpr uint64_t kRecoveryLowerMs = 250;
constexpr double kRecoveryLowerLeastShare = 0.5;
constexpr double kRecoveryLowerAtOnceShare = 0.6;
// Within 500 ms of an acknowledgement stall the windows read anything from a
// tenth to twice the link's rate, so the recovery lowers only while the RTT
// samples show a deep queue, and to this share at most each time: under
// random loss the capacity falls as often inside a stall as outside, and a
// recovery that waited for the stalls to end held 3.4 Mbit/s on a 1.6 Mbit/s
// link for 1.9 s, the router's queue full, 400 payloads dropped late 2 s
// after. Lowered to 70 % each time it cut too often on windows that read
// low (cellular, 1 % loss: 69-74 % use against 77 %).
constexpr double kRecoveryLowerStallShare = 0.85;
// At least this long in a recovery: SRT's smoothed RTT needs a few ACKs to
// show the queue going.
constexpr uint64_t kRecoveryLeastMs = 250;
// Pacing cap during a recovery, as a share of the delivery rate on the wire:
// without it the retransmissions refill the queue that the cut drains.
// Under 1, so that the router's queue drains while SRT's own backlog goes out.
constexpr double kPacingCapShare = 0.95;
// The cap is lifted, and the recovery may end, when the RTT excess is below this.
constexpr double kReleaseExcessMinMs = 10;
constexpr double kReleaseExcessFloorShare = 0.125;

// climb
// A keyframe waits about 120 ms for SRT's pacing (input rate + 20 %); an
// unsent wait below this is no backlog.
constexpr double kKeyframeWaitMs = 150;
// At low rates a keyframe waits longer: x264's at 500 kbit/s was 19
// payloads, 200 ms at the rate read, and held the climb after every fade.
constexpr int kKeyframePayloads = 25;
// "Within a few ms of the minimum".
constexpr double kHeadroomExcessMinMs = 5;
constexpr double kHeadroomExcessFloorShare = 0.1;
constexpr uint64_t kHeadroomHoldMs = 300;
// By 40 % every 250 ms: most of the time a synthetic cellular link spent
// below 70 % of its capacity outside recoveries went in climbs at 25 %
// (TMobile trace x0.5: 66 -> 70 % use; the step schedule's phases kept).
constexpr double kClimbFactor = 1.4;
constexpr uint64_t kClimbPeriodMs = 250;
// Near the rate of the last congestion, remembered this long, the climb slows.
constexpr double kClimbNearFactor = 1.1;
constexpr uint64_t kCongestionRecallMs = 5000;
constexpr double kNearLowShare = 0.8;  // from 80 % of that rate ...
constexpr double kNearHighShare = 1.2; // ... to 120 %
// Never above this multiple of the delivery rate: the encoder's real output
// has to follow before the target goes further.
constexpr double kClimbRateCap = 1.5;
// Or of the target, by the share of its targets the encoder gave over 2.5 s:
// windows of 250-500 ms lag a climb of 25 % per 250 ms, so 1.5 x the rate
// held the climb to x1.33-1.50 per second where the rule allows x2.4; and
// x264 at 300-600 kbit/s sends in bursts around its keyframes (every 2 s),
// between which the delivery rate read 100-120 kbit/s. Longer than the
// keyframe interval, so that a keyframe is always in it: a window of just 2 s
// held none at times (a share of 0.73 for an encoder at 0.9).
constexpr uint64_t kFollowWindowMs = 2500;
constexpr uint64_t kFollowLeastMs = 500;
// The link keeps up when it delivers this share of what was sent over the
// long window: with the target over the capacity it fell to 0.4-0.6 (a
// climb to 5.4 Mbit/s on a link at 2.1) while a link with room delivered
// 0.9-1.1 of it.
constexpr double kKeepsUpShare = 0.85;
// Where that cap holds (a still picture sends far less than its target), the
// small step of the buffer controller, every 500 ms.
constexpr int kSmallStepOffset = 30000;
constexpr int kSmallStepDivisor = 30;
constexpr uint64_t kSmallStepPeriodMs = 500;

// climb back: a fade ends where it began. The link's rate before the
// recovery is remembered for 5 s; once the link has shown again that it
// carries more (the backlog drained at its rate), the first climb goes to
// 75 % of it, or 80 % of the rate read since, whichever is lower: by 25 %
// per 250 ms, 0.5 -> 4.8 Mbit/s took 3-4 s after every fade of a synthetic
// cellular link. A capacity that stays low shows in the rate read, and the
// jump stays under it.
constexpr uint64_t kReturnWithinMs = 5000;
constexpr double kReturnPeakShare = 0.75;
constexpr double kReturnLinkShare = 0.8;
// Inside a stall with no loss episode a recovery's cap is at least this
// share of that rate (see decide_pacing).
constexpr double kStallCapPeakShare = 0.5;

// probe: with nothing saying "congested" for a second (no queue over the
// early limit, no loss episode, a new payload's delay under half the reset
// limit) the bitrate goes up even where the climb's stricter headroom does
// not hold (an RTT that jitters by 10-20 ms on a radio link, a backlog of a
// few hundred ms) and a recovery that waits for it ends.
constexpr uint64_t kProbeCalmMs = 1000;
constexpr double kProbeFactor = 1.15;
constexpr uint64_t kProbePeriodMs = 500;

// start: an unknown link is not entered at the maximum. Started there, the
// router's queue was full and overflowing before libsrt measured its first
// RTT, so the floor held the queue, and most late drops of a cellular run
// came in its first 1-3 s. From here the climb (x1.4 every 250 ms) reaches
// 8 Mbit/s in about 1.5 s on a link with room.
constexpr int kStartBitrate = 2000000;

const DeliverySample &sample_back(const DeliveryState &s, int age)
{
  int i = (s.history_next - 1 - age + 2 * kDeliveryHistory) % kDeliveryHistory;
  return s.history[static_cast<size_t>(i)];
}

void push_sample(DeliveryState &s, const DeliverySample &sample)
{
  s.history[static_cast<size_t>(s.history_next)] = sample;
  s.history_next = (s.history_next + 1) % kDeliveryHistory;
  if (s.history_len < kDeliveryHistory)
    ++s.history_len;
}

// Payload bit/s between the newest sample (usable) and the newest usable one
// at least window_ms older; 0 when there is none. Never more than was sent
// in the window or in the one before it: when the acknowledgement point
// jumps over what the receiver had long since got, the jump is no rate.
double window_rate(const DeliveryState &s, uint64_t window_ms, int pkt_size)
{
  const DeliverySample &end = sample_back(s, 0);
  for (int age = 1; age < s.history_len; ++age) {
    const DeliverySample &start = sample_back(s, age);
    if (!start.usable || end.now - start.now < window_ms)
      continue;
    int64_t delivered = end.delivered - start.delivered;
    int64_t sent = end.sent_unique - start.sent_unique;
    // the window before: as long again, where the history reaches
    for (int before = age + 1; before < s.history_len; ++before) {
      const DeliverySample &b = sample_back(s, before);
      if (start.now - b.now >= end.now - start.now) {
        sent = std::max(sent, start.sent_unique - b.sent_unique);
        break;
      }
    }
    // and never more than arrived: sent, retransmissions included, less what
    // the receiver reported lost. The receiver acknowledges past what it
    // dropped as too late, so under overload the acknowledgement point runs
    // at the send rate, not at the link's.
    // libsrt counts a packet lost again at each loss report, so under heavy
    // loss this bound is too low: it takes at most half off.
    int64_t acked = std::min(delivered, sent);
    int64_t arrived = std::max((end.sent - start.sent) - (end.lost - start.lost), acked / 2);
    double seconds = static_cast<double>(end.now - start.now) / 1000.0;
    return static_cast<double>(std::max<int64_t>(0, std::min(acked, arrived))) * pkt_size * 8 / seconds;
  }
  return 0;
}

void note_rtt(DeliveryState &s, double rtt, uint64_t now)
{
  if (rtt <= 0)
    return;
  if (!s.rtt_measured) {
    if (rtt == kSrtPlaceholderRtt)
      return;
    s.rtt_measured = true;
    s.last_rtt = rtt;
  }
  // Two samples between reads make this lower than either when the RTT
  // falls, and higher when it rises; the rules take the higher of two
  // readings, and never more than the smoothed RTT.
  if (rtt != s.last_rtt) {
    s.rtt_samples[1] = s.rtt_samples[0];
    s.rtt_samples[0] = std::max(0.0, kSrtRttSmoothing * rtt - (kSrtRttSmoothing - 1) * s.last_rtt);
    s.rtt_sample_at[1] = s.rtt_sample_at[0];
    s.rtt_sample_at[0] = now;
    s.last_rtt = rtt;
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

// now - since >= hold, for a condition that holds now; since 0 means not.
bool held_for(uint64_t &since, bool holds, uint64_t now, uint64_t hold_ms)
{
  if (!holds) {
    since = 0;
    return false;
  }
  if (since == 0)
    since = now == 0 ? 1 : now;
  return now - since >= hold_ms;
}

int64_t wire_bytes_per_second(double payload_bps, int pkt_size)
{
  return static_cast<int64_t>(payload_bps / 8 * (pkt_size + kWireHeaderBytes) / pkt_size);
}

// ---- the signals of one step, in one pass ----

// The payloads taken over the last 2.5 s (or what the history holds, from
// 500 ms on), of the mean target over the same steps; 0 before that.
double follow_share(const DeliveryState &s, const DeliveryInputs &in)
{
  double targets = 0;
  int steps = 0;
  for (int age = 0; age < s.history_len; ++age) {
    const DeliverySample &old = sample_back(s, age);
    if (in.now - old.now > kFollowWindowMs)
      break;
    targets += old.target;
    ++steps;
  }
  if (steps < 2 || targets <= 0)
    return 0;
  const DeliverySample &oldest = sample_back(s, steps - 1);
  uint64_t span = in.now - oldest.now;
  if (span < kFollowLeastMs)
    return 0;
  double taken_bps = static_cast<double>(in.payloads_taken - oldest.taken) * in.srt_pkt_size * 8 * 1000 /
                     static_cast<double>(span);
  return taken_bps / (targets / steps);
}

// Delivered, unsent and in flight, the stall, and the step's sample in the
// history.
void count_signals(DeliveryState &s, const DeliveryInputs &in, DeliverySignals &g)
{
  // What waits unsent, from libsrt's own state: its send buffer holds what
  // was taken and neither acknowledged nor dropped, and what is in flight of
  // it was sent. Not from the sender's drop counter: libsrt 1.5.1 counts its
  // late drops unevenly (17 of 160 lost late on one run, so taken - sent -
  // dropped froze at 143 while the buffer held 1-3 packets; on another every
  // drop was of a packet already sent, and the same figure read 0 while 86
  // waited, 1.1 s at the bitrate of the time). Measured on a run where
  // libsrt dropped only sent packets: the send buffer less the flight was
  // payloads taken less sent once, within one, at every step: no
  // acknowledged payload stays in the buffer.
  g.unsent = static_cast<int>(payloads_unsent(in.snd_data, in.flight_size));
  g.in_flight = std::max(0, in.flight_size);
  int64_t delivered = std::max<int64_t>(0, in.sent_unique - g.in_flight);
  // the counters are read at slightly different moments; the count never goes back
  if (s.last_delivered >= 0 && delivered < s.last_delivered)
    delivered = s.last_delivered;
  g.delivered = delivered;
  // A window ends only where the acknowledgement point moved (or nothing is
  // in flight): one that ended inside a stall would read it as a slow link,
  // one that spans the stall and the jump after it reads the true average.
  const bool moved = s.last_delivered < 0 || delivered > s.last_delivered;
  if (moved)
    s.ack_moved_at = in.now;
  s.last_delivered = delivered;
  g.stalled = g.in_flight > 0 && in.now - s.ack_moved_at >= kStallMs;
  // Behind the stalls of random loss the acknowledgement point moves in
  // jumps, and a short window that ends between two of them reads low (2.6
  // Mbit/s on a 5 Mbit/s link at 3 % loss): after a stall the long window
  // counts too.
  if (g.stalled)
    s.stalled_at = in.now;
  g.recent_stall = s.stalled_at != 0 && in.now - s.stalled_at < kRateLongMs;

  DeliverySample sample;
  sample.now = in.now;
  sample.delivered = delivered;
  sample.sent = in.sent_total;
  sample.sent_unique = in.sent_unique;
  sample.taken = in.payloads_taken;
  sample.lost = in.snd_loss;
  sample.target = in.cur_bitrate;
  sample.unsent = g.unsent;
  sample.usable = moved || g.in_flight == 0;
  push_sample(s, sample);
}

// The delivery rate, the input and send rates and the unsent wait.
void rate_signals(DeliveryState &s, const DeliveryInputs &in, DeliverySignals &g)
{
  // measured only over windows that end where the acknowledgement point
  // moves; in a stall the last figures stand
  if (sample_back(s, 0).usable) {
    if (double r = window_rate(s, kRateShortMs, in.srt_pkt_size); r > 0)
      s.rate_short_bps = r;
    if (double r = window_rate(s, kRateLongMs, in.srt_pkt_size); r > 0)
      s.rate_long_bps = r;
    if (double r = window_rate(s, kRateFastMs, in.srt_pkt_size); r > 0)
      s.rate_fast_bps = r;
  }
  g.rate_bps = s.rate_short_bps > 0 ? s.rate_short_bps : s.rate_long_bps;
  if (g.recent_stall)
    g.rate_bps = std::max(g.rate_bps, s.rate_long_bps);
  // payloads taken per second over the long window, or over what the
  // history holds once that reaches kInputLeastMs
  for (int age = s.history_len - 1; age >= 1; --age) {
    const DeliverySample &old = sample_back(s, age);
    uint64_t span = in.now - old.now;
    if (span <= kRateLongMs && span >= kInputLeastMs) {
      g.input_bps = static_cast<double>(in.payloads_taken - old.taken) * in.srt_pkt_size * 8 * 1000 /
                    static_cast<double>(span);
      g.send_bps = static_cast<double>(in.sent_unique - old.sent_unique) * in.srt_pkt_size * 8 * 1000 /
                   static_cast<double>(span);
      break;
    }
  }
  if (s.recovering && !g.recent_stall && s.rate_fast_bps > 0 && !s.lowered_at_once)
    g.rate_bps = std::min(g.rate_bps, s.rate_fast_bps);
  g.rate_known = g.rate_bps > 0;
  // A rate read is what the link carried at least; only a congestion, where
  // the link was full, says that it carries less.
  s.link_bps = std::max({s.link_bps, s.rate_short_bps, s.rate_long_bps});
  g.link_bps = s.link_bps;
  g.follow_share = follow_share(s, in);
  g.keeps_up = g.send_bps > 0 && s.rate_long_bps >= kKeepsUpShare * g.send_bps;
  // The unsent payloads go out at the rate SRT sends, which goes on through
  // a stall of the acknowledgements; before a measurement the target stands
  // in for it.
  double wait_rate = std::max(g.rate_known ? g.rate_bps : static_cast<double>(in.cur_bitrate), g.send_bps);
  g.unsent_wait_ms = wait_rate > 0 ? g.unsent * static_cast<double>(in.srt_pkt_size) * 8 * 1000 / wait_rate : 0;
}

// The RTT floor, the excess over it and the limits taken from the floor.
void rtt_signals(DeliveryState &s, const DeliveryInputs &in, DeliverySignals &g)
{
  note_rtt(s, in.ms_rtt, in.now);
  g.rtt_floor = delivery_rtt_floor(s, in.now);
  g.rtt_sample = s.rtt_samples[0];
  // The queue as the latest samples show it, once two came: a smoothed RTT
  // that still falls from a queue that has gone holds no recovery and starts
  // no new one. Never above the smoothed RTT: a sample taken across an
  // acknowledgement stall reads up to seconds.
  double rtt_now = in.ms_rtt;
  if (s.rtt_samples[1] > 0)
    rtt_now = std::min(rtt_now, std::max(s.rtt_samples[0], s.rtt_samples[1]));
  g.rtt_excess = g.rtt_floor > 0 ? std::max(0.0, rtt_now - g.rtt_floor) : 0;
  g.early_limit_ms = std::max(kEarlyExcessMinMs, g.rtt_floor * kEarlyExcessFloorShare);
  g.release_limit_ms = std::max(kReleaseExcessMinMs, g.rtt_floor * kReleaseExcessFloorShare);
  g.headroom_limit_ms = std::max(kHeadroomExcessMinMs, g.rtt_floor * kHeadroomExcessFloorShare);
  g.reset_limit_ms = static_cast<double>(in.srt_latency / kResetLatencyDivisor);
  // libsrt's placeholder RTT is no delay: at a latency of 100 ms it would reset
  g.rtt_late = s.rtt_measured && in.ms_rtt >= g.reset_limit_ms;
}

// Loss episodes, overload, the queue in the RTT, a late payload, headroom.
void congestion_signals(DeliveryState &s, const DeliveryInputs &in, DeliverySignals &g)
{
  // loss episode: a share of the last window's packets reported lost
  for (int age = 1; age < s.history_len; ++age) {
    const DeliverySample &old = sample_back(s, age);
    if (in.now - old.now < kLossWindowMs)
      continue;
    int64_t lost = in.snd_loss - old.lost;
    int64_t sent = in.sent_total - old.sent;
    g.loss_episode = lost >= kEpisodeMinLosses && static_cast<double>(lost) >= kEpisodeLossShare * static_cast<double>(sent);
    break;
  }

  const double rtt_worth = g.rate_bps * in.ms_rtt / 1000 / (in.srt_pkt_size * 8.0);
  // Many RTTs' worth in flight: a queue, or holes waiting for repair. With a
  // loss episode for 500 ms it is an overload; in a recovery it lets the rate
  // be followed down also when the floor holds the queue. It neither stops a
  // climb nor holds a recovery: behind one lost retransmission libsrt holds
  // the acknowledgements for up to the latency on a link with room, and held
  // so, a recovery ended seconds late (3 % loss: 68 % use against 80 %).
  g.overfull = s.rtt_measured && g.rate_bps > 0 && g.in_flight > kOverloadFlightFactor * std::max(1.0, rtt_worth);
  // More in flight than the link carries in one RTT: the queue still grows.
  g.flight_over_rtt = g.in_flight * static_cast<double>(in.srt_pkt_size) * 8 > g.rate_bps * in.ms_rtt / 1000;
  const bool overload = held_for(s.overload_since, g.loss_episode && g.overfull, in.now, kOverloadHoldMs);
  const bool loss_congestion = (g.loss_episode && g.rtt_excess > kLossExcessMs) || overload;
  const bool early_queue = held_for(s.early_queue_since, g.rtt_excess > g.early_limit_ms, in.now, kEarlyHoldMs) ||
                           g.rtt_excess > kDeepExcessFactor * g.early_limit_ms;
  g.congestion = loss_congestion || early_queue;
  const double known_rtt = s.rtt_measured ? in.ms_rtt : 0;
  const double delay_ms = known_rtt + g.unsent_wait_ms;
  g.late = held_for(s.late_delay_since, delay_ms > g.reset_limit_ms, in.now, kResetDelayHoldMs);
  g.long_late = g.late && in.now - s.late_delay_since >= kResetDelayHoldMs + kDrainLeastMs;
  g.network_queue = g.rtt_excess > g.release_limit_ms;
  g.backlog = g.unsent_wait_ms >= kKeyframeWaitMs && g.unsent > kKeyframePayloads;
  for (int age = 1; age < s.history_len; ++age) {
    const DeliverySample &old = sample_back(s, age);
    if (in.now - old.now >= kResetDelayHoldMs) {
      g.backlog_growing = g.unsent > old.unsent;
      break;
    }
  }
  g.calm = held_for(s.calm_since,
                    !g.congestion && !g.loss_episode && g.rtt_excess < g.early_limit_ms &&
                        delay_ms < g.reset_limit_ms / 2,
                    in.now, kProbeCalmMs);
  g.headroom = held_for(s.headroom_since,
                        !s.recovering && !g.backlog && g.rtt_excess < g.headroom_limit_ms &&
                            !g.loss_episode,
                        in.now, kHeadroomHoldMs);
}

// What a recovery may do near and inside an acknowledgement stall, and the
// rate it would aim at.
void recovery_signals(DeliveryState &s, const DeliveryInputs &in, DeliverySignals &g)
{
  // a cut toward the delivery rate, less the queue delay's share, never up
  double drain = std::max(kDrainLeastShare, 1 - (g.rtt_excess + g.unsent_wait_ms) / kDrainMs);
  g.recovery_target_bps = std::min(static_cast<double>(in.cur_bitrate), kRecoveryShare * g.rate_bps * drain);
  // Near a stall the recovery lowers neither at the minimum nor with payloads
  // waiting unsent: capped there, the backlog grew after 8 -> 2 Mbit/s and
  // took 5-7 s to go at the minimum's pacing, the recovery with it (the
  // 2 Mbit/s phase at 72-75 %).
  const bool stall_lower_room =
      !g.backlog && in.cur_bitrate * kRecoveryLowerStallShare >= in.min_bitrate;
  // Near a stall the smoothed RTT is as old as the stall: a queue counts
  // only when a sample read since the stall shows twice the early limit, and
  // the one before as well (a recovery that lowered on a stale RTT cut a
  // 5.3 Mbit/s link to 1.5).
  g.queue_after_stall = stall_lower_room && !g.stalled && s.rtt_sample_at[0] > s.stalled_at &&
                        s.rtt_samples[1] > 0 &&
                        std::min(s.rtt_samples[0], s.rtt_samples[1]) - g.rtt_floor > kDeepExcessFactor * g.early_limit_ms &&
                        g.rtt_excess > g.early_limit_ms;
  // Inside a stall the RTT says nothing new; a loss episode there is a
  // router's queue that overflows (random loss makes none): the capacity fell
  // while the acknowledgements were held (cellular, 1 % loss: 6 -> 2.2
  // Mbit/s 0.4 s into a stall of 1.6 s, the queue full for 2 s after).
  g.overflow_in_stall = stall_lower_room && g.stalled && g.loss_episode;
}

// The climb's step and whether it comes near the last congestion's rate.
void climb_signals(const DeliveryState &s, const DeliveryInputs &in, DeliverySignals &g)
{
  // Near a stall the windows hold the rate read before it, or one read
  // from a part of the jump after it; with no queue in the RTT and none
  // unsent, what SRT sends arrives, less the loss that it repairs.
  const double cur = in.cur_bitrate;
  double ceiling = kClimbRateCap * std::max({s.rate_short_bps, s.rate_long_bps, g.recent_stall ? g.send_bps : 0.0});
  // A link that delivers what is sent holds nothing back: then the encoder
  // is what the climb waits for, over a window that outlasts its lag.
  if (g.keeps_up)
    ceiling = std::max(ceiling, kClimbRateCap * cur * g.follow_share);
  bool remembered = s.congestion_at != 0 && in.now - s.congestion_at < kCongestionRecallMs;
  g.near_congestion =
      remembered && cur * kClimbFactor > kNearLowShare * s.congestion_bps && cur < kNearHighShare * s.congestion_bps;
  g.climb_bps = std::min(cur * (g.near_congestion ? kClimbNearFactor : kClimbFactor), ceiling);
}

DeliverySignals delivery_signals(DeliveryState &s, const DeliveryInputs &in)
{
  DeliverySignals g;
  count_signals(s, in, g);
  rate_signals(s, in, g);
  rtt_signals(s, in, g);
  congestion_signals(s, in, g);
  recovery_signals(s, in, g);
  climb_signals(s, in, g);
  return g;
}

// ---- the rules: the first whose condition holds acts ----

void enter_recovery(DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in, double target, bool capped)
{
  if (!s.recovering && (s.peak_bps == 0 || in.now - s.peak_at >= kReturnWithinMs)) {
    s.peak_bps = std::max(g.link_bps, g.rate_bps);
    s.peak_at = in.now;
  }
  s.recovering = true;
  s.recovery_capped = capped;
  s.cap_bps = g.rate_known ? g.rate_bps * kPacingCapShare : 0;
  s.recovery_started = in.now;
  s.recovery_bps = target;
  s.next_recovery_lower = in.now + kRecoveryLowerMs;
  s.lowered_at_once = false;
  s.headroom_since = 0;
  if (g.rate_known) {
    s.congestion_bps = g.rate_bps;
    s.congestion_at = in.now;
    s.link_bps = g.rate_bps;
  }
}

// The first step, before anything is measured: the starting bitrate, never
// above the one in force, within the limits.
bool start_applies(const DeliveryState &s, const DeliverySignals &, const DeliveryInputs &)
{
  return !s.started;
}

double start_act(DeliveryState &s, const DeliverySignals &, const DeliveryInputs &in)
{
  s.started = true;
  return std::min(in.cur_bitrate, std::max(in.min_bitrate, kStartBitrate));
}

// A new payload would wait a third of the latency, in the network's queue,
// behind a backlog that grows, or for a second after the drain began: to
// half the delivery rate.
// In a recovery, again only as often as the recovery may lower, and only
// below where it is.
double reset_target(const DeliverySignals &g, const DeliveryInputs &in)
{
  return g.rate_known ? kResetRateShare * g.rate_bps : in.min_bitrate;
}

bool reset_applies(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  return in.min_bitrate < in.cur_bitrate && reset_target(g, in) < in.cur_bitrate &&
         (!s.recovering || in.now >= s.next_recovery_lower) &&
         (g.rtt_late || (g.late && (g.network_queue || g.backlog_growing || g.long_late)));
}

double reset_act(DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  double next = reset_target(g, in);
  // The pacing is capped only for a queue in the network: payloads that
  // wait unsent on a link with room want the pacing free to go out.
  enter_recovery(s, g, in, next, g.network_queue);
  return next;
}

// That delay with no queue in the network: the payloads wait for the
// pacing, which drains them (see decide_pacing); the bitrate stays, and a
// recovery's cap goes, which has no queue left to drain (kept, it held a
// backlog of 110 payloads at the minimum's rate for 40 s). Not while the
// backlog still grows: then the link, not the pacing, holds it back.
bool drain_applies(const DeliveryState &, const DeliverySignals &g, const DeliveryInputs &)
{
  return g.late && !g.network_queue && !g.backlog_growing;
}

double drain_act(DeliveryState &s, const DeliverySignals &, const DeliveryInputs &in)
{
  s.recovery_capped = false;
  return in.cur_bitrate;
}

// A queue or an overflow outside a recovery: toward the delivery rate. Also
// a router's queue that overflows inside a stall, with many RTTs' worth in
// flight: waiting the 500 ms of an overload there, at the start at 8 Mbit/s
// on a 2 Mbit/s link with 1 % loss, let 1100 packets into flight and 800 of
// them were dropped late.
bool recover_applies(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &)
{
  return !s.recovering && g.rate_known && (g.congestion || (g.overflow_in_stall && g.overfull));
}

double recover_act(DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  // inside a stall the rate is the one read before it
  double next = g.stalled ? std::min(g.recovery_target_bps, in.cur_bitrate * kRecoveryLowerStallShare)
                          : g.recovery_target_bps;
  enter_recovery(s, g, in, next, true);
  return next;
}

// In a recovery, away from stalls (or with a queue in the samples read since
// one), the queue still grows: the recovery follows the rate down, every
// 250 ms or at once for a deep fall.
bool lowers_on_queue(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  const double cur = in.cur_bitrate;
  const bool due = in.now >= s.next_recovery_lower || (!g.recent_stall && !s.lowered_at_once &&
                                                        g.recovery_target_bps < cur * kRecoveryLowerAtOnceShare);
  return (!g.recent_stall || g.queue_after_stall) && due && (g.rtt_excess > g.release_limit_ms || g.overfull) &&
         g.flight_over_rtt && g.recovery_target_bps < cur;
}

// Inside a stall a router's queue overflows: every 250 ms.
bool lowers_on_overflow(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  return g.overflow_in_stall && in.now >= s.next_recovery_lower;
}

bool recover_lower_applies(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  return s.recovering && g.rate_known && (lowers_on_queue(s, g, in) || lowers_on_overflow(s, g, in));
}

double recover_lower_act(DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  // By half at most; near a stall, whose windows read far too low (23
  // kbit/s on a 5 Mbit/s link with 1 % loss), by 15 %, and the pacing and
  // the climb's memory keep at least the new bitrate.
  const double cur = in.cur_bitrate;
  double next;
  double measured = g.rate_bps;
  if (g.overflow_in_stall) {
    // the rate measured is that of before the stall
    next = cur * kRecoveryLowerStallShare;
    measured = next;
  } else if (g.recent_stall) {
    next = std::max(g.recovery_target_bps, cur * kRecoveryLowerStallShare);
    measured = std::max(measured, next);
  } else {
    next = std::max(g.recovery_target_bps, cur * kRecoveryLowerLeastShare);
  }
  s.lowered_at_once = s.lowered_at_once || in.now < s.next_recovery_lower;
  s.recovery_bps = next;
  s.recovery_capped = true;
  s.cap_bps = measured * kPacingCapShare;
  s.next_recovery_lower = in.now + kRecoveryLowerMs;
  s.congestion_bps = measured;
  s.congestion_at = in.now;
  s.link_bps = measured;
  return next;
}

// The queue and the backlog are gone: the recovery ends.
bool release_applies(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  return s.recovering && in.now - s.recovery_started >= kRecoveryLeastMs && g.rtt_excess < g.release_limit_ms &&
         !g.backlog && !g.loss_episode;
}

double release_act(DeliveryState &s, const DeliverySignals &, const DeliveryInputs &in)
{
  s.recovering = false;
  return in.cur_bitrate;
}

bool may_climb(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  return !s.recovering && g.headroom && g.rate_known && in.now >= s.next_climb;
}

// The probe is for where the climb cannot go: a climb puts it off for a
// second (right after climbs to 1.8 Mbit/s on a 1 Mbit/s link it went on
// to 2.1, the queue not yet in the RTT).
void defer_probe(DeliveryState &s, const DeliveryInputs &in)
{
  s.next_probe = std::max(s.next_probe, in.now + kProbeCalmMs);
}

double climb_back_target(const DeliveryState &s, const DeliverySignals &g)
{
  return std::min(kReturnPeakShare * s.peak_bps, kReturnLinkShare * g.link_bps);
}

// Headroom after a recovery of the last 5 s, and the link carries much more
// than the bitrate again: back toward where the recovery began, once.
bool climb_back_applies(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  return may_climb(s, g, in) && s.peak_bps > 0 && in.now - s.peak_at < kReturnWithinMs &&
         climb_back_target(s, g) > in.cur_bitrate * kClimbFactor;
}

double climb_back_act(DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  double next = climb_back_target(s, g);
  s.peak_bps = 0;
  // the rate of the fade is no rate to slow down near
  s.congestion_at = 0;
  s.next_climb = in.now + kClimbPeriodMs;
  defer_probe(s, in);
  return next;
}

// Headroom for 300 ms: by 40 % every 250 ms, within the ceiling of climb_signals.
bool climb_applies(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  return may_climb(s, g, in) && g.climb_bps > in.cur_bitrate && !g.near_congestion;
}

// The same near the rate of the last congestion, by a tenth.
bool climb_near_applies(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  return may_climb(s, g, in) && g.climb_bps > in.cur_bitrate && g.near_congestion;
}

double climb_act(DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  s.next_climb = in.now + kClimbPeriodMs;
  defer_probe(s, in);
  return g.climb_bps;
}

// Headroom, but the encoder sends far less than it was told (a still
// picture): the buffer controller's small step, every 500 ms.
bool small_step_applies(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  return may_climb(s, g, in) && g.climb_bps <= in.cur_bitrate;
}

double small_step_act(DeliveryState &s, const DeliverySignals &, const DeliveryInputs &in)
{
  s.next_climb = in.now + kSmallStepPeriodMs;
  defer_probe(s, in);
  return in.cur_bitrate + in.cur_bitrate / kSmallStepDivisor + kSmallStepOffset;
}

// Calm for a second and below the maximum: up by 15 % every 500 ms, a
// recovery that still waits ended.
bool probe_applies(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in)
{
  return g.calm && g.rate_known && in.cur_bitrate < in.max_bitrate && in.now >= s.next_probe &&
         in.now >= s.next_climb;
}

double probe_act(DeliveryState &s, const DeliverySignals &, const DeliveryInputs &in)
{
  s.recovering = false;
  s.recovery_capped = false;
  s.next_probe = in.now + kProbePeriodMs;
  s.next_climb = in.now + kProbePeriodMs;
  return in.cur_bitrate * kProbeFactor;
}

// Once the queue in the network is gone the cap is lifted, also while the
// recovery waits for the unsent backlog: capped at a rate measured under
// the cap, the backlog could never go and the rate never be seen to rise.
bool lift_cap_applies(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &)
{
  return s.recovering && s.recovery_capped && g.rtt_excess < g.release_limit_ms && !g.loss_episode;
}

double lift_cap_act(DeliveryState &s, const DeliverySignals &, const DeliveryInputs &in)
{
  s.recovery_capped = false;
  return in.cur_bitrate;
}

struct RuleEntry {
  DeliveryRule rule;
  bool (*applies)(const DeliveryState &, const DeliverySignals &, const DeliveryInputs &);
  double (*act)(DeliveryState &, const DeliverySignals &, const DeliveryInputs &);
};

// In order: the first that applies acts, alone.
constexpr RuleEntry kRules[] = {
    {DeliveryRule::start, start_applies, start_act},
    {DeliveryRule::reset, reset_applies, reset_act},
    {DeliveryRule::drain, drain_applies, drain_act},
    {DeliveryRule::recover, recover_applies, recover_act},
    {DeliveryRule::recover_lower, recover_lower_applies, recover_lower_act},
    {DeliveryRule::release, release_applies, release_act},
    {DeliveryRule::climb_back, climb_back_applies, climb_back_act},
    {DeliveryRule::climb, climb_applies, climb_act},
    {DeliveryRule::climb_near, climb_near_applies, climb_act},
    {DeliveryRule::small_step, small_step_applies, small_step_act},
    {DeliveryRule::probe, probe_applies, probe_act},
    {DeliveryRule::lift_cap, lift_cap_applies, lift_cap_act},
};

// ---- the pacing that goes with the decision ----

void decide_pacing(const DeliveryState &s, const DeliverySignals &g, const DeliveryInputs &in, DeliveryDecision &d)
{
  if (s.recovering && s.recovery_capped) {
    // the rate measured when the recovery began or last lowered: one read
    // in a stall must not strangle the retransmissions that end it
    double cap_rate = s.cap_bps > 0 ? s.cap_bps : static_cast<double>(d.exact);
    // Inside a stall what ends it is the retransmissions, which a cap read
    // at the bottom of a fade strangles: 50 repairs and a backlog at 630
    // kbit/s held the acknowledgements for 1.2 s on a link that had come back
    // at 4-6 Mbit/s. In a stall with no loss episode (no queue that
    // overflows) the cap is at least half the rate from before the recovery.
    if (g.stalled && !g.loss_episode && s.peak_bps > 0)
      cap_rate = std::max(cap_rate, kStallCapPeakShare * s.peak_bps);
    d.maxbw = std::max<int64_t>(1, wire_bytes_per_second(std::max(cap_rate, static_cast<double>(in.min_bitrate)),
                                                         in.srt_pkt_size));
  } else if (g.input_bps > 0) {
    // Outside a recovery SRT paces at its input rate + 20 %, and the input
    // rate given is the bitrate decided here: libsrt's own estimate of it is
    // renewed once a second and lagged a climb of 25 % per 250 ms so far that
    // the payloads waited unsent (measured: paced at 2.1 Mbit/s for an
    // encoder at 5.2, 1.2 s after the cap was lifted). An encoder that gives
    // more than it was told must not wait for the pacing either.
    double input = std::max<double>(d.exact, g.input_bps);
    // In a recovery whose cap was lifted the network's queue is gone, and
    // a backlog left unsent goes at the rate the cap allowed: at the
    // encoder's own rate + 20 % it took 5 s to go at the minimum (8 -> 2
    // Mbit/s, 75 payloads), the recovery with it.
    if (s.recovering)
      input = std::max(input, s.cap_bps);
    // A backlog unsent with no queue in the network goes at the link's
    // rate, not at a bitrate that a recovery may have cut: at the cut
    // bitrate + 20 % it drained at 10-15 payloads a second, and waited 1-2 s.
    if (g.backlog && !g.network_queue)
      input = std::max(input, kDrainPacingFactor * std::max(g.link_bps, g.rate_bps));
    d.inputbw = std::max<int64_t>(1, wire_bytes_per_second(input, in.srt_pkt_size));
  }
}

} // namespace

const char *delivery_rule_name(DeliveryRule rule)
{
  switch (rule) {
  case DeliveryRule::start: return "start";
  case DeliveryRule::reset: return "reset";
  case DeliveryRule::drain: return "drain";
  case DeliveryRule::recover: return "recover";
  case DeliveryRule::recover_lower: return "recover_lower";
  case DeliveryRule::release: return "release";
  case DeliveryRule::climb_back: return "climb_back";
  case DeliveryRule::climb: return "climb";
  case DeliveryRule::climb_near: return "climb_near";
  case DeliveryRule::small_step: return "small_step";
  case DeliveryRule::probe: return "probe";
  case DeliveryRule::lift_cap: return "lift_cap";
  case DeliveryRule::hold: break;
  }
  return "hold";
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

DeliveryDecision delivery_step(DeliveryState &s, const DeliveryInputs &in)
{
  DeliveryDecision d;
  d.sig = delivery_signals(s, in);
  double next = in.cur_bitrate;
  for (const RuleEntry &r : kRules) {
    if (r.applies(s, d.sig, in)) {
      d.rule = r.rule;
      next = r.act(s, d.sig, in);
      break;
    }
  }
  // the minimum wins when the limits are crossed
  d.exact = clamp_bitrate(bitrate_to_int(next), in.min_bitrate, in.max_bitrate);
  d.applied = cut_to_quantum(d.exact);
  decide_pacing(s, d.sig, in, d);
  return d;
}

const char *const kDeliveryTraceHeader =
    "now_ms,snd_data,flight_size,payloads_taken,sent_unique,sent_total,snd_drop,snd_loss,rtt_ms,cur_bitrate,min_bitrate,"
    "max_bitrate,delivered,unsent,in_flight,unsent_wait_ms,rate_short_kbps,rate_long_kbps,rtt_floor,rtt_excess,"
    "early_limit,stalled,loss_episode,headroom,recovering,recovery_kbps,congestion_kbps,rule,exact,applied,maxbw,inputbw,"
    "pkt_snd_period_us,rtt_sample,link_kbps,follow_share,calm";

int delivery_trace_line(char *buf, size_t size, const DeliveryState &s, const DeliveryInputs &in,
                        const DeliveryDecision &d)
{
  const DeliverySignals &g = d.sig;
  return snprintf(buf, size,
                  "%llu,%d,%d,%lld,%lld,%lld,%lld,%lld,%.3f,%d,%d,"
                  "%d,%lld,%d,%d,%.1f,%.1f,%.1f,%.3f,%.3f,"
                  "%.1f,%d,%d,%d,%d,%.1f,%.1f,%s,%d,%d,%lld,%lld,%.1f,%.1f,%.1f,%.3f,%d",
                  static_cast<unsigned long long>(in.now), in.snd_data, in.flight_size, static_cast<long long>(in.payloads_taken),
                  static_cast<long long>(in.sent_unique), static_cast<long long>(in.sent_total),
                  static_cast<long long>(in.snd_drop), static_cast<long long>(in.snd_loss), in.ms_rtt,
                  in.cur_bitrate, in.min_bitrate, in.max_bitrate, static_cast<long long>(g.delivered), g.unsent,
                  g.in_flight, g.unsent_wait_ms, s.rate_short_bps / 1000, s.rate_long_bps / 1000, g.rtt_floor,
                  g.rtt_excess, g.early_limit_ms, g.stalled ? 1 : 0, g.loss_episode ? 1 : 0, g.headroom ? 1 : 0,
                  s.recovering ? 1 : 0, s.recovering ? s.recovery_bps / 1000 : 0.0, s.congestion_bps / 1000,
                  delivery_rule_name(d.rule), d.exact, d.applied, static_cast<long long>(d.maxbw), static_cast<long long>(d.inputbw), in.us_pkt_snd_period,
                  g.rtt_sample, g.link_bps / 1000, g.follow_share, g.calm ? 1 : 0);
}
