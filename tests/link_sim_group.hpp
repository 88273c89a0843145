// A socket group over simulated SRT links in simulated milliseconds: one encoder, a live-mode sender per member, each member's own bottleneck and receiver, the group's receiver keeping the first copy, and the group's delivery controller stepped every 20 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "group_delivery.hpp"
#include "link_sim.hpp"

struct GroupSimTuning {
  // libsrt's backup group: a member with no acknowledgement for this long
  // (SRTO_GROUPMINSTABLETIMEO's default) ...
  static constexpr int backup_stable_least_ms = 60;
  // ... and for this many smoothed RTTs plus four variations, is unstable,
  // and an idle member whose link carries runs in its place
  static constexpr int backup_stable_rtts = 2;
  // an idle member's link carries when it had an opportunity this recently
  // (its keepalives come through)
  static constexpr int backup_alive_ms = 200;
};

// One member's link.
struct GroupLinkConfig {
  // the capacity: opportunity_us when not empty (1500 bytes each, in
  // order, from time 0), else the schedule
  std::vector<long long> opportunity_us;
  std::vector<SchedulePhase> schedule;
  // [from_s, to_s) of a cut: no opportunity at all
  std::vector<std::pair<double, double>> cuts_s;
  int queue_packets = 100;
  int one_way_ms = 40;
  double loss = 0; // probability of each datagram on the forward path
};

// A link's opportunities as the group sim serves them: its trace or
// schedule, less its cuts.
std::vector<long long> group_link_opportunities(const GroupLinkConfig &link, double seconds);

// One member at one controller step.
struct GroupSimMemberStep {
  double capacity_bps = 0; // its bottleneck over the last 100 ms
  bool running = false;
  const char *rule = "";   // its own step's rule; "" when idle
  int snd_data = 0;
  int flight = 0;
  double ms_rtt = 0;
  int queue_packets = 0;   // waiting at its bottleneck
  int64_t maxbw = 0;       // SRTO_MAXBW in force after the step
};

struct GroupSimStep {
  uint64_t t_ms = 0;
  int target = 0;   // the group decision's exact bitrate
  int applied = 0;
  int followed = -1;
  std::vector<GroupSimMemberStep> members;
};

struct GroupSimConfig {
  uint64_t seed = 1;
  double seconds = 60;
  GroupMode mode = GroupMode::broadcast;
  std::vector<GroupLinkConfig> links; // at most kMaxGroupMembers
  int latency_ms = 2000;
  int pkt_size = kSrtPktSize;
  int min_bitrate = 300000;
  int max_bitrate = 8000000;
  int start_bitrate = 0; // the encoder's and cur_bitrate's first value; 0: max_bitrate, as the program
  SimEncoder encoder;
  // after each controller step, with the readings and the decision
  std::function<void(const GroupSimStep &, const GroupMemberReading *, int, const GroupDeliveryDecision &)> on_step;
};

struct GroupSimLinkResult {
  int64_t sent_unique = 0;
  int64_t sent_total = 0;
  int64_t sender_drops = 0;
  int64_t bottleneck_drops = 0;
  int64_t first_copies = 0; // payloads whose first copy came over this link
};

struct GroupSimResult {
  std::vector<GroupSimStep> history;
  // per 100 ms window: the best link's capacity bytes (up to max_bitrate),
  // payload bytes whose first copy arrived in time, payloads and bytes late
  // by the time they were taken
  std::vector<double> window_capacity_bytes;
  std::vector<double> window_payload_bytes;
  std::vector<int64_t> window_late_payloads;
  std::vector<int64_t> window_late_bytes;
  double capacity_bytes = 0; // from 1 s on, each window the best link's up to max_bitrate
  double payload_bytes = 0;  // from 1 s on, first copies in time
  double use = 0;            // payload_bytes / capacity_bytes
  int64_t taken = 0;
  int64_t played = 0;
  int64_t late_payloads = 0; // missing or late at their play time
  int64_t late_bytes = 0;
  int switches = 0;          // backup: a member that began to run in another's place
  std::vector<GroupSimLinkResult> links;
};

// What the group's housekeeping asks each step: the decision for the readings.
using GroupSimController = std::function<GroupDeliveryDecision(const GroupMemberReading *, int)>;

// The real group_delivery_step over state (owned by the caller).
GroupSimController real_group_controller(GroupDeliveryState &state, GroupMode mode,
                                         const DeliveryTuning &tuning = kDeliveryTuning,
                                         const GroupDeliveryTuning &group_tuning = kGroupDeliveryTuning);

// A constant bitrate, every member paced by its input (SRTO_INPUTBW at the
// bitrate on the wire, plus the overhead).
GroupSimController fixed_group_controller(int bitrate);

// The whole run.
GroupSimResult run_group_sim(const GroupSimConfig &config, const GroupSimController &controller);

// The same link alone, as the single-link sim runs it: the yardstick of a
// member's contribution.
LinkSimConfig group_link_alone(const GroupSimConfig &config, size_t link);
