#pragma once

// The delivery controller over a socket group: a model per member link, and
// the group's rate from the links it can deliver over. The group's
// housekeeping reads each member and calls group_delivery_step once a tick.

#include <array>

#include "delivery_control.hpp"

constexpr int kMaxGroupMembers = 4;

enum class GroupMode { broadcast, backup };

// One member at a step, as the group's housekeeping read it.
struct GroupMemberReading {
  int member_id = -1;   // the member's SRT socket; a new socket is a new link
  bool running = false; // sending now; an idle or broken member's figures are libsrt's placeholders
  DeliveryInputs in;    // its own statistics; the rate limits and cur_bitrate are the group's
};

struct GroupDeliveryState {
  std::array<int, kMaxGroupMembers> member_id{-1, -1, -1, -1}; // the link each slot models; -1 free
  std::array<DeliveryState, kMaxGroupMembers> link{};
};

struct GroupDeliveryDecision {
  DeliveryDecision group;                        // the encoder's rate (exact, applied) and the followed link's model
  int followed = -1;                             // the reading whose link the group follows; -1 none running
  std::array<int64_t, kMaxGroupMembers> maxbw{}; // per reading: its SRTO_MAXBW; 0 leaves it
};

// One step over count readings (at most kMaxGroupMembers).
GroupDeliveryDecision group_delivery_step(GroupDeliveryState &state, const GroupMemberReading *readings, int count,
                                          GroupMode mode, const DeliveryTuning &tuning = kDeliveryTuning);
