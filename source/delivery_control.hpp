// Bitrate control by what the link delivers: the step of `-a delivery`, over the acknowledged payloads, the unsent backlog and the RTT above its windowed minimum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bitrate_common.hpp"

// Steps kept for the delivery windows: 2.56 s at 20 ms, enough for a 500 ms
// window whose ends have to step over an acknowledgement stall.
constexpr int kDeliveryHistory = 128;
// The windowed RTT minimum keeps one minimum per second for this many seconds.
constexpr int kRttFloorBuckets = 30;

// One step's cumulative counters, as the delivery windows need them.
struct DeliverySample {
  uint64_t now = 0;      // ms
  int64_t delivered = 0; // payloads acknowledged (sent once - in flight)
  int64_t sent = 0;      // packets sent, retransmissions included
  int64_t sent_unique = 0; // payloads sent once
  int64_t taken = 0;       // payloads srt_send took
  int64_t lost = 0;      // packets the receiver reported lost
  int target = 0;        // the bitrate in force, bit/s
  int unsent = 0;        // payloads waiting unsent
  bool usable = false;   // the acknowledgement point moved (or nothing was in flight): a window may end here
};

// What the delivery controller remembers from one step to the next.
struct DeliveryState {
  std::array<DeliverySample, kDeliveryHistory> history{};
  int history_len = 0;  // samples kept, up to kDeliveryHistory
  int history_next = 0; // where the next sample goes

  int64_t last_delivered = -1;   // at the previous step; -1 before the first
  uint64_t ack_moved_at = 0;     // ms, when the delivered count last grew
  uint64_t stalled_at = 0;       // ms, the last step in an acknowledgement stall; 0 for never
  double rate_short_bps = 0;     // payload bit/s over the short window; 0 until measured
  double rate_long_bps = 0;      // over the long window
  double rate_fast_bps = 0;      // over 120 ms, for a fall during a recovery
  double link_bps = 0;           // the highest rate read since the last congestion set it

  std::array<double, kRttFloorBuckets> rtt_bucket_min{};
  std::array<int64_t, kRttFloorBuckets> rtt_bucket_second{}; // the bucket's second + 1; 0 for empty
  bool rtt_measured = false;     // a sample other than libsrt's placeholder came
  double last_rtt = 0;           // msRTT at the previous step; 0 before the first
  // The latest RTT samples as read back from libsrt's smoothed RTT, newest
  // first; 0 for none yet
  std::array<double, 2> rtt_samples{};
  std::array<uint64_t, 2> rtt_sample_at{}; // ms, when each was read

  uint64_t early_queue_since = 0; // ms, the RTT excess is over its early limit since; 0 for not
  uint64_t late_delay_since = 0;  // ms, a new payload's delay is over the reset limit since; 0 for not
  uint64_t headroom_since = 0;    // ms, the link has had headroom since; 0 for not
  uint64_t overload_since = 0;    // ms, losses with many RTTs' worth in flight since; 0 for not
  uint64_t calm_since = 0;        // ms, nothing has said "congested" since; 0 for not

  bool recovering = false;
  bool recovery_capped = false;   // SRT's pacing is capped in this recovery
  double cap_bps = 0;             // at this payload rate, bit/s
  uint64_t recovery_started = 0;  // ms
  double recovery_bps = 0;        // the rate that the recovery holds, bit/s
  uint64_t next_recovery_lower = 0;
  bool lowered_at_once = false;   // this recovery followed a deep fall at once, and the 120 ms window with it

  double congestion_bps = 0;      // the delivery rate at the last congestion, bit/s
  uint64_t congestion_at = 0;     // ms; 0 for never
  double peak_bps = 0;            // the link's rate when the last recovery began; 0 once climbed back
  uint64_t peak_at = 0;           // ms

  uint64_t next_climb = 0;
  uint64_t next_probe = 0;
  bool started = false;           // the first step set the starting bitrate
};

// Everything one step reads besides its state: the socket's send buffer, the
// tick's statistics record and the sender's own count of payloads.
struct DeliveryInputs {
  uint64_t now = 0;             // ms
  int snd_data = 0;             // SRTO_SNDDATA: payloads in the send buffer
  int flight_size = 0;          // pktFlightSize: sent and not acknowledged
  int64_t payloads_taken = 0;   // payloads srt_send took so far
  int64_t sent_unique = 0;      // pktSentUniqueTotal
  int64_t sent_total = 0;       // pktSentTotal
  int64_t snd_drop = 0;         // pktSndDropTotal
  int64_t snd_loss = 0;         // pktSndLossTotal
  double ms_rtt = 0;            // msRTT
  double us_pkt_snd_period = 0; // usPktSndPeriod, SRT's pacing; for the trace only
  int srt_latency = kDefaultSrtLatency;
  int srt_pkt_size = kSrtPktSize;
  int min_bitrate = kDefaultMinBitrate;
  int max_bitrate = kDefaultMaxBitrate;
  int cur_bitrate = kDefaultMaxBitrate;
};

enum class DeliveryRule {
  start = 1, reset, drain, recover, recover_lower, release, climb_back, climb, climb_near, small_step, probe, lift_cap, hold
};

// "start", "reset", "drain", "recover", "recover_lower", "release", "climb_back", "climb", "climb_near",
// "small_step", "probe", "lift_cap" or "hold".
const char *delivery_rule_name(DeliveryRule rule);

// The signals of one step, as the rules saw them: all computed before any rule.
struct DeliverySignals {
  int64_t delivered = 0;
  int unsent = 0;            // payloads waiting unsent: the send buffer less the flight
  int in_flight = 0;         // sent and not acknowledged (pktFlightSize)
  double unsent_wait_ms = 0; // how long the unsent backlog takes at the delivery rate
  double rate_bps = 0;       // the rate the rules use: the short window (the long one when that
                             // is higher within 500 ms of a stall, the 120 ms one when that is
                             // lower in a recovery away from stalls that has not yet followed a
                             // fall at once), else the long one
  bool rate_known = false;   // rate_bps was measured
  double link_bps = 0;       // what the link carried at least: the highest rate read since the
                             // last congestion, which an encoder that sends less cannot lower
  bool keeps_up = false;     // the link delivered what was sent over the long window
  double follow_share = 0;   // what the encoder gave over the last 2.5 s, of its mean target; 0 unknown
  double input_bps = 0;      // payloads taken per second over the long window, bit/s
  double send_bps = 0;       // payloads sent once per second over the same window, bit/s
  double rtt_floor = 0;      // the windowed minimum, ms; 0 before a measurement
  double rtt_sample = 0;     // the latest RTT sample read back from the smoothed RTT, ms; 0 for none
  double rtt_excess = 0;     // ms above the floor: of the smoothed RTT, or of the latest two samples
                             // when both are lower
  double early_limit_ms = 0; // excess that counts as a queue
  double release_limit_ms = 0;  // excess under which the queue is gone
  double headroom_limit_ms = 0; // excess under which the link has room
  double reset_limit_ms = 0;    // a new payload's delay that resets
  bool stalled = false;
  bool recent_stall = false;    // a stall within the long window
  bool loss_episode = false;
  bool overfull = false;        // many RTTs' worth of the delivery rate in flight
  bool flight_over_rtt = false; // more in flight than one RTT's worth: a queue that grows
  bool congestion = false;      // a queue in the RTT, a loss episode with one, or an overload
  bool rtt_late = false;        // the RTT alone is over the reset limit
  bool late = false;            // RTT + unsent wait over the reset limit for a while
  bool long_late = false;       // and so for long: draining did not help
  bool network_queue = false;   // the RTT excess is over the release limit
  bool backlog = false;         // more waits unsent than a keyframe's worth, in time and payloads
  bool backlog_growing = false; // more waits unsent than 200 ms ago
  bool calm = false;            // nothing has said "congested" for a while
  bool headroom = false;
  double recovery_target_bps = 0; // what a recovery would aim at now
  bool queue_after_stall = false; // the samples read since a stall show a deep queue
  bool overflow_in_stall = false; // a loss episode inside a stall
  double climb_bps = 0;           // the climb's next bitrate
  bool near_congestion = false;   // that climb is near the last congestion's rate
};

// The outcome of one step.
struct DeliveryDecision {
  int exact = 0;     // clamped; becomes cur_bitrate
  int applied = 0;   // cut down to a multiple of 100000
  int64_t maxbw = 0;   // SRTO_MAXBW in bytes/s: the pacing's cap in a recovery, else 0 (by the input rate)
  int64_t inputbw = 0; // SRTO_INPUTBW in bytes/s outside a recovery: the bitrate, or what the
                       // encoder really gives when that is more, on the wire
  DeliverySignals sig;
  DeliveryRule rule = DeliveryRule::hold;
};

// The windowed minimum as the state holds it at now; 0 before any sample.
double delivery_rtt_floor(const DeliveryState &state, uint64_t now);

// One whole step: signals, the first rule that holds, clamp and cut.
DeliveryDecision delivery_step(DeliveryState &state, const DeliveryInputs &in);

// The trace line of one step (without line end) and its header.
int delivery_trace_line(char *buf, size_t size, const DeliveryState &state, const DeliveryInputs &in,
                        const DeliveryDecision &d);
extern const char *const kDeliveryTraceHeader;
