// Housekeeping of a socket group: its members looked at, the watchdog over the group, the controller over its members.
#pragma once

#include <cstdint>

#include <glib.h>

#include "run.hpp"

// The acknowledgement watchdog over the group at now: the acknowledgements
// of every member's connection together (a link that still answers keeps
// the group alive), with sent the payloads the group took; also moves the
// orderly end's window with the lead member's RTT. True when it timed out.
bool group_ack_watchdog(Run &run, int64_t sent, double lead_rtt_ms, uint64_t now);

// The delivery controller (-a delivery) over the readings of the standing
// members: each running member modelled as its own link, the encoder's rate
// from group_delivery_step, each member paced as it decided. Nothing
// without an encoder or while no member runs.
void group_delivery_controller(Run &run, const std::array<MemberReading, kMaxGroupMembers> &readings, int count,
                               int64_t taken, uint64_t now);

// Main-loop timer, every kHousekeepingIntervalMs once a member stands,
// with the Run as its user data, in place of connection_housekeeping:
// look_at_members, the end of the run when no member stands (as a single
// socket's broken connection ends it), group_ack_watchdog, the controller
// (-a buffer follows the lead member, -a delivery every running one) and
// update_image_overlay.
gboolean group_housekeeping(gpointer user_data);
