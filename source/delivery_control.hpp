// Bitrate control by deadline: the step of `-a delivery`, which keeps the newest payload's drain time within the latency's budget.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bitrate_common.hpp"

// The model, in a few sentences. The link carries at least what it was seen
// to deliver while a queue stood in front of it (`capacity_bps`); a window in
// which the encoder sent less than the link takes says only "at least this"
// and can never lower it. Over the next second or two the link is trusted
// with a low percentile of those link-limited readings (`forecast_bps`). What
// waits is what is unsent; at the forecast it drains in `drain_ms`, and the
// newest payload then crosses the network in an RTT that holds the
// network's own queue. A payload is lost only when it
// misses its deadline, so the queue may take the whole negotiated latency
// less what a repair and the encoder's next burst need (`budget_ms`). The
// law: within the budget the forecast, and more by the share of the budget
// left unused; over it, the forecast cut by the shortfall so that the excess
// drains within a horizon; never above what the link was seen to carry
// unless nothing says where its limit is.

// The controller's knobs, with the defaults of a run. Each line says what
// the value means; docs/bitrate-control.md keeps what each one measured.
struct DeliveryTuning {
  // acknowledgements and the delivery rate
  uint64_t stall_ms = 60;             // an acknowledgement point still this long with packets in flight waits for a repair ...
  double stall_payloads = 3;          // ... and for this many payloads' time at the rate sent
  uint64_t rate_window_ms = 200;      // the delivery rate's window
  // capacity and forecast
  uint64_t estimate_window_ms = 1000; // the capacity is the median of the link-limited rates of this long ...
  int estimate_least_samples = 3;     // ... once there are this many
  double estimate_percentile = 0.5;   // the capacity's percentile of them
  uint64_t forecast_window_ms = 1000; // the forecast is taken from the link-limited rates of this long
  double forecast_percentile = 0.3;   // the forecast's percentile of them
  int forecast_least_samples = 5;     // fewer link-limited rates: the forecast is the capacity
  int queue_least_payloads = 2;       // this many unsent is a queue in front of the link
  double queue_excess_least_ms = 10;  // an RTT this far above its floor is a queue in the network ...
  double queue_excess_floor_share = 0.15; // ... or this share of the floor, whichever is larger
  double overfull_rtts = 6;           // this many RTTs' worth of the delivery rate in flight is a queue in the network
  double paced_share = 0.85;          // a window delivered at this share of SRT's pacing was the pacing's, not the link's
  // the budget
  double repair_rtts = 1.5;           // a lost payload needs this many RTTs to be repaired before its deadline
  double repair_least_ms = 40;        // and never less than this
  uint64_t burst_window_ms = 200;     // the encoder's burst: what it gave in this long over its mean ...
  uint64_t burst_memory_ms = 2500;    // ... the largest over this long (a keyframe interval or more)
  double budget_least_share = 0.25;   // the budget is never under this share of the latency
  // the law
  double fill_share = 0.3;            // within the budget: up to this share over the forecast, by the budget left unused
  double horizon_ms = 1000;           // over the budget: the excess is drained within this
  double cut_least_share = 0.5;       // one step never asks for less than this share of the forecast
  double probe_share = 0.3;           // above the capacity by up to this share, with the budget unused and no limit seen
  uint64_t probe_quiet_ms = 300;      // no link-limited rate for this long: the link's limit is unknown ...
  double probe_ramp_ms = 500;         // ... and the probe reaches its share over this much longer
  double climb_per_second = 2.0;      // the target rises by at most this share of itself per second
  double rise_least_share = 0.1;      // a rise the quantum would swallow is a quantum from this share on
  double encoder_share_least = 0.75;  // the encoder's share of its target is never read as less than this
  uint64_t encoder_window_ms = 2500;  // over this long (a keyframe in it)
  uint64_t encoder_least_ms = 500;    // and not before this much history
  // stalls
  double stall_cautious_rtts = 2;     // a stall longer than this many RTTs is more than one repair: ...
  uint64_t stall_cautious_least_ms = 150; // ... and than this; then the queue drains at the rate across it
  // pacing
  double pacing_share = 1.5;          // SRT paces at this share of the capacity, so that bursts show more ...
  double pacing_queue_share = 0.9;    // ... and at this with a queue in the network, so that it drains there ...
  double pacing_queue_ms = 500;       // ... for this long at most
  double pacing_target_share = 1.25;  // and never under this share of the target
  // start
  int start_bitrate = 2000000;        // an unknown link is entered here, not at the maximum
};

inline constexpr DeliveryTuning kDeliveryTuning{};

// Steps kept: 5.12 s at 20 ms, enough for the forecast's and the encoder's windows.
constexpr int kDeliveryHistory = 256;
// The windowed RTT minimum keeps one minimum per second for this many seconds.
constexpr int kRttFloorBuckets = 30;

// One step's counters and readings, as the windows need them.
struct DeliverySample {
  uint64_t now = 0;        // ms
  int64_t delivered = 0;   // payloads acknowledged (sent once - in flight)
  int64_t sent_unique = 0; // payloads sent once
  int64_t taken = 0;       // payloads srt_send took
  int target = 0;          // the bitrate in force, bit/s
  bool usable = false;     // the acknowledgement point moved (or nothing was in flight): a window may end here
  bool queued = false;     // a queue stood in front of the link at this step
  bool stalled = false;    // the acknowledgement point stood still past a stall's time
  double rate_bps = 0;     // delivered over the rate window ending here; 0 for unknown
  bool limited = false;    // a queue stood over that whole window: the rate is the link's
};

// What the delivery controller remembers from one step to the next.
struct DeliveryState {
  std::array<DeliverySample, kDeliveryHistory> history{};
  int history_len = 0;  // samples kept, up to kDeliveryHistory
  int history_next = 0; // where the next sample goes

  int64_t last_delivered = -1; // at the previous step; -1 before the first
  uint64_t ack_moved_at = 0;   // ms, when the delivered count last grew
  uint64_t stall_started = 0;  // ms, the last step before the present stall; 0 for none

  std::array<double, kRttFloorBuckets> rtt_bucket_min{};
  std::array<int64_t, kRttFloorBuckets> rtt_bucket_second{}; // the bucket's second + 1; 0 for empty
  bool rtt_measured = false;   // a sample other than libsrt's placeholder came

  double capacity_bps = 0;     // what the link carries at least; 0 until measured
  double forecast_bps = 0;     // what it is trusted with over the next horizon
  uint64_t limited_at = 0;     // ms, the last link-limited rate; 0 for never
  uint64_t moved_at = 0;       // ms, when the target last moved
  double pacing_bps = 0;       // the pacing decided at the last step, in payload bit/s; 0 before
  uint64_t queue_since = 0;    // ms, a queue has stood in the network since; 0 for not
  bool started = false;        // the first step set the starting bitrate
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

// What decided the step: the law, or the exception to it that held.
enum class DeliveryRule {
  start = 1, // the first step: the starting bitrate
  wait,      // nothing measured yet: the bitrate stands
  follow,    // the law, within the capacity
  drain,     // the law, over the budget: cut by the forecast shortfall
  stall,     // the law, in a long acknowledgement stall: at the rate across it
  probe,     // the law above the capacity: no limit seen, the budget unused
  climb,     // the law wanted more than the climb allows
  hold       // the step would not move the bitrate by a quantum
};

// "start", "wait", "follow", "drain", "stall", "probe", "climb" or "hold".
const char *delivery_rule_name(DeliveryRule rule);

// The model of one step, as the law saw it.
struct DeliveryModel {
  int64_t delivered = 0;
  int unsent = 0;             // payloads waiting unsent: the send buffer less the flight
  int in_flight = 0;          // sent and not acknowledged (pktFlightSize)
  int queued = 0;             // unsent + in flight: what the newest payload waits behind
  double rate_bps = 0;        // delivered over the rate window; 0 unknown (in a stall)
  bool limited = false;       // that window was link-limited
  bool clean = false;         // and had no stall in it
  double capacity_bps = 0;
  double forecast_bps = 0;
  double drain_rate_bps = 0;  // what the queue drains at: the forecast, or the rate across a long stall
  double drain_ms = 0;        // the newest payload's wait: the unsent at that rate, and the RTT
  double rtt_floor = 0;       // the windowed minimum, ms; 0 before a measurement
  double rtt_excess = 0;      // ms above the floor
  bool rtt_queue = false;     // the RTT excess, and the flight with it, say a queue stands in the network
  bool network_queue = false; // that, or many RTTs' worth in flight
  double queue_ms = 0;        // how long it has stood
  double rtt_ms = 0;          // the RTT the wait and the repair are given: over the floor only by a queue
  double repair_ms = 0;
  double burst_ms = 0;        // the encoder's largest burst, at the forecast
  double budget_ms = 0;       // what the queue may take of the latency
  double encoder_share = 1;   // what the encoder gives of its target (within its bounds)
  double input_bps = 0;       // payloads taken per second over the encoder's window
  double stall_ms = 0;        // how long the acknowledgement point has stood still
  bool long_stall = false;
  double allowance_bps = 0;   // the law's encoder rate (what it really sends)
  double ceiling_bps = 0;     // the capacity's bound on it, with the probe
};

// The outcome of one step.
struct DeliveryDecision {
  int exact = 0;       // clamped; becomes cur_bitrate
  int applied = 0;     // cut down to a multiple of kBitrateQuantum
  int64_t maxbw = 0;   // SRTO_MAXBW in bytes/s on the wire: the pacing
  int64_t inputbw = 0; // SRTO_INPUTBW in bytes/s; 0 leaves it: with MAXBW set libsrt paces by that alone
  DeliveryModel model;
  DeliveryRule rule = DeliveryRule::hold;
};

// The windowed minimum as the state holds it at now; 0 before any sample.
double delivery_rtt_floor(const DeliveryState &state, uint64_t now);

// The value at share (0..1) of the sorted values; 0 for none. Reorders values.
double delivery_percentile(double *values, int count, double share);

// SRTO_MAXBW's bytes/s on the wire for a payload rate, and the payload rate
// of a SRTO_MAXBW, with libsrt's per-packet overhead.
int64_t delivery_wire_bytes_per_second(double payload_bps, int pkt_size);
double delivery_payload_bps(int64_t wire_bytes_per_second, int pkt_size);

// One whole step: the model, the law and its exceptions, clamp and cut.
DeliveryDecision delivery_step(DeliveryState &state, const DeliveryInputs &in,
                               const DeliveryTuning &tuning = kDeliveryTuning);

// The trace line of one step (without line end) and its header.
int delivery_trace_line(char *buf, size_t size, const DeliveryInputs &in, const DeliveryDecision &d);
extern const char *const kDeliveryTraceHeader;
