#pragma once

// The delivery controller over a socket group: a model per member link, and
// the group's rate from the links it can deliver over. The group's
// housekeeping reads each member and calls group_delivery_step once a tick.
//
// Every running member has a DeliveryState of its own, stepped with its own
// statistics and the group's bitrate in force. In a broadcast group every
// payload goes over each member, and the receiver keeps the first copy: the
// encoder follows the best member that delivers in time (its wait within its
// budget), and a weaker member's send buffer over-queues and sheds its
// copies as too late. Its own model keeps reading its link (the queue makes
// every window link-limited) but is never followed down, and its pacing is
// its link's, not the encoder's, so that its router's queue and its repairs
// stay its own. In a backup group the active member is the one that started
// to run last. A member that starts to run (a switch, or a member that
// joined) is a new link, entered cautiously from what the same member
// delivered when it last ran. An idle member's figures are libsrt's
// placeholders and are never read. docs/group-delivery.md has the why.

#include <array>
#include <cstdint>

#include "delivery_control.hpp"

constexpr int kMaxGroupMembers = 4;

enum class GroupMode { broadcast, backup };

// The group's own knobs, beside the single link's DeliveryTuning.
struct GroupDeliveryTuning {
  uint64_t history_memory_ms = 30000; // a member's last forecast enters it again within this long after it stopped ...
  double history_start_share = 0.8;   // ... at this share of it
  double handover_budget_share = 0.5; // broadcast: another link is followed with its wait within this share of its budget ...
  uint64_t dropped_quiet_ms = 1000;   // ... and no payload dropped as too late by its sender for this long
};

inline constexpr GroupDeliveryTuning kGroupDeliveryTuning{};

// One member at a step, as the group's housekeeping read it.
struct GroupMemberReading {
  int member_id = -1;   // the member's SRT socket; a new socket is a new link
  bool running = false; // sending now; an idle or broken member's figures are libsrt's placeholders
  DeliveryInputs in;    // its own statistics; the rate limits and cur_bitrate are the group's
};

struct GroupDeliveryState {
  std::array<int, kMaxGroupMembers> member_id{-1, -1, -1, -1}; // the link each slot models; -1 free
  std::array<DeliveryState, kMaxGroupMembers> link{};
  std::array<bool, kMaxGroupMembers> running{};          // the slot's member ran at the last step
  std::array<double, kMaxGroupMembers> last_forecast_bps{}; // its forecast when it last ran measured; 0 none
  std::array<uint64_t, kMaxGroupMembers> last_ran_at{};  // ms, its last step running; 0 never
  std::array<uint64_t, kMaxGroupMembers> started_at{};   // ms, when it last began to run
  std::array<int64_t, kMaxGroupMembers> snd_drop{};      // its sender's too-late drops at its last step
  std::array<uint64_t, kMaxGroupMembers> dropped_at{};   // ms, when they last grew; 0 never
  uint64_t moved_at = 0;                                 // ms, when the group's bitrate last moved
  int followed_id = -1;                                  // the member followed at the last step
};

// Why the group follows the member it follows.
enum class GroupFollow {
  none = 0,     // nothing runs: the bitrate in force stands
  in_time,      // broadcast: the highest step of the links that deliver in time
  held,         // broadcast: none in time; the link followed so far keeps its cut
  cautious,     // broadcast: that one gone, or no model yet: the lowest step
  started_last  // backup: the member libsrt started last
};

// "none", "in-time", "held", "cautious" or "started-last".
const char *group_follow_name(GroupFollow why);

struct GroupDeliveryDecision {
  DeliveryDecision group;                        // the encoder's rate (exact, applied) and the followed link's model
  int followed = -1;                             // the reading whose link the group follows; -1 none running
  GroupFollow why = GroupFollow::none;
  std::array<int64_t, kMaxGroupMembers> maxbw{}; // per reading: its SRTO_MAXBW; 0 leaves it
  std::array<DeliveryDecision, kMaxGroupMembers> member{}; // per reading: its own step; rule hold and all 0 when not running
  std::array<bool, kMaxGroupMembers> measured{}; // per reading: running with a model the group may follow
};

// One step over count readings (at most kMaxGroupMembers).
GroupDeliveryDecision group_delivery_step(GroupDeliveryState &state, const GroupMemberReading *readings, int count,
                                          GroupMode mode, const DeliveryTuning &tuning = kDeliveryTuning,
                                          const GroupDeliveryTuning &group_tuning = kGroupDeliveryTuning);
