// A closed-loop simulated SRT link in simulated milliseconds: encoder, live-mode sender, bottleneck, TSBPD receiver, and the delivery controller stepped every 20 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "delivery_control.hpp"

struct LinkSimTuning {
  static constexpr int tick_us = 1000;                  // the simulation's resolution
  static constexpr int step_ms = 20;                    // the controller's period, as the housekeeping tick
  static constexpr int ack_interval_ms = 10;            // the receiver's periodic ACK (libsrt's SYN interval)
  static constexpr int nak_min_interval_ms = 20;        // the floor of the periodic NAK's interval
  static constexpr int srt_header_bytes = 16;           // SRT's data header
  static constexpr int udp_ip_header_bytes = 28;        // what the bottleneck adds to a datagram's bytes
  static constexpr int control_bytes = 16;              // an ACKACK's datagram, before UDP/IP
  static constexpr int64_t unpaced_bytes_per_s = 125000000; // libsrt's "infinite" bandwidth: 1 Gbit/s
  static constexpr int overhead_percent = 20;           // SRTO_OHEADBW as the program sets it
  static constexpr int sender_drop_floor_ms = 1000;     // libsrt's too-late drop: max(latency, this) + extra
  static constexpr int sender_drop_extra_ms = 20;
  static constexpr int initial_rtt_us = 100000;         // libsrt's RTT before the first sample
  static constexpr int input_rate_first_ms = 500;       // libsrt's first input-rate estimate (unpaced until then)
  static constexpr int input_rate_period_ms = 1000;     // and its period after, paced by without INPUTBW
  static constexpr int window_ms = 100;                 // capacity and use windows, as the link bench reads them
  static constexpr int use_from_ms = 1000;              // use counts from here, as the link bench does
  static constexpr int opportunity_bytes = 1500;        // what one trace opportunity carries
  static constexpr uint64_t now_offset_ms = 1000000;    // the controller's clock: never 0, which its state reads as "never"
};

// One phase of a step schedule: from start_s on, mbit of capacity.
struct SchedulePhase {
  double start_s = 0;
  double mbit = 0;
};

// The encoder as the sender sees it: frames of a size set by the bitrate in
// force at each frame, cut into payloads.
struct SimEncoder {
  double fps = 30;
  double keyframe_interval_s = 2;
  double keyframe_factor = 8;   // a keyframe, in mean frames
  double share = 0.85;          // what it really gives, of its target
  // (bitrate, share) points, in rising bitrate, interpolated; empty: share
  std::vector<std::pair<int, double>> share_table;
  double frame_jitter = 0.2;    // P frames vary by up to this much either way
  // [from_s, to_s) of a still picture, which costs still_share of the target
  std::vector<std::pair<double, double>> still_windows_s;
  double still_share = 0.05;
  // the first frame; the program's first controller step comes 20 ms after
  // the connection, when the socket is still unpaced
  int first_frame_ms = 0;
};

struct SimStepRecord {
  uint64_t t_ms = 0;        // simulated time
  double capacity_bps = 0;  // the bottleneck over the last 100 ms, 1500-byte opportunities
  int target = 0;           // the decision's exact bitrate
  int applied = 0;          // what the encoder got
  const char *rule = "";
  int snd_data = 0;
  int flight = 0;
  int unsent = 0;           // snd_data - flight
  double ms_rtt = 0;
  int queue_packets = 0;    // waiting at the bottleneck
  int64_t socket_maxbw = 0; // SRTO_MAXBW in force after the step
  double us_pkt_snd_period = 0;
  int64_t sent_unique = 0;
  int64_t sent_total = 0;
  int64_t snd_drop = 0;
  int64_t snd_loss = 0;
  int64_t payloads_taken = 0;
};

// What a controller hands back: its decision and the SRTO_MAXBW the socket
// gets from it; state, when it has one, lets a caller write the trace line.
struct SimControl {
  DeliveryDecision decision;
  int64_t socket_maxbw = 0; // > 0 a cap in bytes/s, 0 paced by input, -1 unpaced
  const char *rule = "";
  const DeliveryState *state = nullptr;
};

using SimController = std::function<SimControl(const DeliveryInputs &)>;

// The real delivery_step over state (owned by the caller), with the pacing
// that the program's housekeeping puts on the socket.
SimController real_delivery_controller(DeliveryState &state, const DeliveryTuning &tuning = kDeliveryTuning);

// A constant bitrate with the given SRTO_MAXBW (0: paced by the bitrate on
// the wire plus the overhead, through SRTO_INPUTBW).
SimController fixed_controller(int bitrate, int64_t maxbw = 0);

struct LinkSimConfig {
  uint64_t seed = 1;
  double seconds = 60;
  // the capacity: opportunity_us when not empty (1500 bytes each, in
  // order, from time 0), else the schedule
  std::vector<long long> opportunity_us;
  std::vector<SchedulePhase> schedule;
  int queue_packets = 100;
  int one_way_ms = 40;
  double loss = 0;          // probability of each datagram on the forward path
  int latency_ms = 2000;
  int pkt_size = kSrtPktSize;
  int min_bitrate = 300000;
  int max_bitrate = 8000000;
  int start_bitrate = 0;    // the encoder's and cur_bitrate's first value; 0: max_bitrate, as the program
  SimEncoder encoder;
  // after each controller step, with its inputs and outcome
  std::function<void(const SimStepRecord &, const DeliveryInputs &, const SimControl &)> on_step;
};

// One phase of a schedule, as the run went.
struct SimPhaseResult {
  double start_s = 0;
  double end_s = 0;
  double mbit = 0;
  bool fall = false;           // the capacity is lower than in the phase before
  double drop_s = -1;          // after a fall: until the applied bitrate was under the new capacity; -1 never
  int64_t late_after_1s = 0;   // payloads late among those sent from 1 s after the change
  double use = 0;              // payload bytes in time over the capacity up to max_bitrate
};

struct SimResult {
  std::vector<SimStepRecord> history;
  // per 100 ms window: capacity bytes (up to max_bitrate), payload bytes that
  // arrived in time, payloads and bytes late by the time they were taken
  std::vector<double> window_capacity_bytes;
  std::vector<double> window_payload_bytes;
  std::vector<int64_t> window_late_payloads;
  std::vector<int64_t> window_late_bytes;
  double mean_capacity_bps = 0;        // the whole trace's, 1500-byte opportunities
  double mean_capacity_capped_bps = 0; // each window up to max_bitrate
  double capacity_bytes = 0;           // from 1 s on, each window up to max_bitrate
  double payload_bytes = 0;            // from 1 s on, first arrivals in time
  double use = 0;                      // payload_bytes / capacity_bytes
  double wire_use = 0;                 // the same with each payload's 44 header bytes
  int64_t taken = 0;
  int64_t played = 0;
  int64_t late_payloads = 0;           // missing or late at their play time, sender drops included
  int64_t late_bytes = 0;
  int64_t sender_drops = 0;
  int64_t bottleneck_drops = 0;
  int64_t random_losses = 0;
  int64_t sent_unique = 0;
  int64_t sent_total = 0;
  int64_t snd_loss = 0;
  double max_ms_rtt = 0;
  std::vector<SimPhaseResult> phases;  // for a schedule
};

// "0:8 20:2 40:5": start second and Mbit/s of each phase, in order from 0.
bool parse_schedule(const std::string &text, std::vector<SchedulePhase> &out);

// A schedule as 1500-byte opportunities from 0 to seconds, evenly spaced in each phase.
std::vector<long long> schedule_opportunities(const std::vector<SchedulePhase> &phases, double seconds);

// A recorded trace's times (ms) cut to [from_s, to_s) (to_s < 0: to its
// end), scaled (under 1 leaves opportunities out evenly, over 1 repeats
// them in place) and repeated to cover seconds, as bench/bitrate_link.sh
// builds a run's link.
std::vector<long long> trace_run_opportunities(const std::vector<long long> &trace_ms, double scale, double from_s,
                                               double to_s, double seconds);

// The seeded synthetic cellular trace of bench/cellular_model over seconds.
std::vector<long long> cellular_run_opportunities(uint64_t seed, double seconds);

// The share of its target that the encoder gives at bitrate.
double encoder_share(const SimEncoder &e, int bitrate);

// The capacity's mean over the run, each 100 ms window up to max_bitrate, bit/s.
double capped_mean_capacity_bps(const LinkSimConfig &config);

// The whole run.
SimResult run_link_sim(const LinkSimConfig &config, const SimController &controller);
