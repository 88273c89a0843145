// The delivery controller over a socket group: each running member stepped on its own model, the group's rate from the member it can deliver over.
#include "group_delivery.hpp"

#include <algorithm>

namespace {

// The slot that models member_id, a fresh one for a member not seen before.
int member_slot(GroupDeliveryState &s, int member_id)
{
  for (int i = 0; i < kMaxGroupMembers; i++)
    if (s.member_id[i] == member_id)
      return i;
  for (int i = 0; i < kMaxGroupMembers; i++)
    if (s.member_id[i] < 0) {
      s.member_id[i] = member_id;
      s.link[i] = DeliveryState{};
      s.running[i] = false;
      s.last_forecast_bps[i] = 0;
      s.last_ran_at[i] = 0;
      s.started_at[i] = 0;
      s.snd_drop[i] = 0;
      s.dropped_at[i] = 0;
      return i;
    }
  return -1;
}

// A step that has read its link: neither the first step of a new model nor
// one that waits for a measurement. A member that waits holds the bitrate in
// force, and followed it would keep the group from ever cutting.
bool measured(const DeliveryDecision &d)
{
  return d.rule != DeliveryRule::start && d.rule != DeliveryRule::wait && d.model.forecast_bps > 0;
}

// A member the group does not follow carries copies of a stream above what
// its link takes. SRT paces it by its own link, never by what the encoder
// gives: what it cannot carry waits in its send buffer, where libsrt drops it
// as too late, and not in its router, which would drop its repairs and hold
// its acknowledgements, and its model would read an outage. Under a queue in
// the network its own step's pacing (under the capacity) stands.
int64_t copy_pacing(const DeliveryInputs &in, const DeliveryTuning &t, const DeliveryDecision &d)
{
  const DeliveryModel &m = d.model;
  if (m.capacity_bps <= 0 || (m.network_queue && m.queue_ms < t.pacing_queue_ms))
    return d.maxbw;
  const double rate = std::max(m.capacity_bps * t.pacing_share, t.pacing_target_share * in.min_bitrate);
  return std::max<int64_t>(1, delivery_wire_bytes_per_second(rate, in.srt_pkt_size));
}

// The active member of a backup group is the one libsrt started last: a
// member still running beside it is one libsrt found unstable and is about
// to silence.
int started_last(const GroupDeliveryState &s, const std::array<int, kMaxGroupMembers> &slot_of, int count)
{
  int followed = -1;
  for (int r = 0; r < count; r++)
    if (slot_of[r] >= 0 && (followed < 0 || s.started_at[slot_of[r]] > s.started_at[slot_of[followed]]))
      followed = r;
  return followed;
}

// Broadcast: every payload goes over each member, and the receiver keeps the
// first copy, so the group carries what its best link delivers in time. A
// link whose newest payload waits past its budget delivers nothing in time
// (a weaker link's queue of copies, or a link in a fade), and followed it
// would hold the group at its cut. A link that takes over from another's
// fade takes over the stream with a queue of copies, which stands until the
// group's rate is under its link: it is taken only with room left in its
// budget for that, and once its sender has stopped dropping copies as too
// late. The highest step among those; -1 for none.
int best_in_time(const GroupDeliveryState &s, const GroupMemberReading *readings, const GroupDeliveryDecision &out,
                 const std::array<int, kMaxGroupMembers> &slot_of, int count, const GroupDeliveryTuning &g)
{
  int followed = -1;
  for (int r = 0; r < count; r++) {
    const int slot = slot_of[r];
    if (slot < 0 || !out.measured[r])
      continue;
    const DeliveryDecision &d = out.member[r];
    const bool was_followed = readings[r].member_id == s.followed_id;
    const double share = was_followed ? std::max(1.0, g.handover_budget_share) : g.handover_budget_share;
    const bool dropping = s.dropped_at[slot] != 0 && readings[r].in.now - s.dropped_at[slot] < g.dropped_quiet_ms;
    if (d.model.drain_ms > share * d.model.budget_ms || dropping)
      continue;
    if (followed < 0 || d.exact > out.member[followed].exact)
      followed = r;
  }
  return followed;
}

// No link in time: the link followed so far keeps its own cut. Its queue is
// the one that holds the stream, and another link's copies are as late.
int followed_before(const GroupDeliveryState &s, const GroupMemberReading *readings, const GroupDeliveryDecision &out,
                    const std::array<int, kMaxGroupMembers> &slot_of, int count)
{
  for (int r = 0; r < count; r++)
    if (slot_of[r] >= 0 && out.measured[r] && readings[r].member_id == s.followed_id)
      return r;
  return -1;
}

// That one gone, or no model yet: the lowest step, measured ones first.
int most_cautious(const GroupDeliveryDecision &out, const std::array<int, kMaxGroupMembers> &slot_of, int count)
{
  int followed = -1;
  for (int pass = 0; pass < 2 && followed < 0; pass++)
    for (int r = 0; r < count; r++)
      if (slot_of[r] >= 0 && (pass == 1 || out.measured[r]) &&
          (followed < 0 || out.member[r].exact < out.member[followed].exact))
        followed = r;
  return followed;
}

} // namespace

const char *group_follow_name(GroupFollow why)
{
  switch (why) {
  case GroupFollow::in_time: return "in-time";
  case GroupFollow::held: return "held";
  case GroupFollow::cautious: return "cautious";
  case GroupFollow::started_last: return "started-last";
  case GroupFollow::none: break;
  }
  return "none";
}

GroupDeliveryDecision group_delivery_step(GroupDeliveryState &s, const GroupMemberReading *readings, int count,
                                          GroupMode mode, const DeliveryTuning &tuning,
                                          const GroupDeliveryTuning &group_tuning)
{
  GroupDeliveryDecision out;
  count = std::clamp(count, 0, kMaxGroupMembers);
  // Slots of members that left are freed, so that their socket ids, when
  // libsrt reuses them, start a new model.
  for (int i = 0; i < kMaxGroupMembers; i++) {
    bool present = false;
    for (int r = 0; r < count; r++)
      present = present || readings[r].member_id == s.member_id[i];
    if (!present)
      s.member_id[i] = -1;
  }
  std::array<int, kMaxGroupMembers> slot_of{-1, -1, -1, -1};
  for (int r = 0; r < count; r++) {
    const GroupMemberReading &reading = readings[r];
    const int slot = member_slot(s, reading.member_id);
    if (slot < 0)
      continue;
    if (!reading.running) {
      // An idle member's figures are placeholders: its model waits untouched
      // for the member to run again, and is then a new one.
      s.running[slot] = false;
      continue;
    }
    const uint64_t now = reading.in.now;
    DeliveryTuning member_tuning = tuning;
    if (!s.running[slot]) {
      // A member that starts to run is a new link: a backup switch, a member
      // that joined or came back. What it delivered when it last ran is the
      // best guess of where to enter it, while that is recent.
      if (s.last_forecast_bps[slot] > 0 && now - s.last_ran_at[slot] <= group_tuning.history_memory_ms)
        member_tuning.start_bitrate = static_cast<int>(group_tuning.history_start_share * s.last_forecast_bps[slot]);
      s.link[slot] = DeliveryState{};
      s.started_at[slot] = now;
      s.running[slot] = true;
      s.snd_drop[slot] = reading.in.snd_drop;
      s.dropped_at[slot] = 0;
    }
    // A sender that drops payloads as too late holds a queue older than the
    // latency: nothing it sends now arrives in time. Its drops of payloads
    // it had sent also shrink its flight, and its model reads them as
    // delivered: a rate its link never carried.
    if (reading.in.snd_drop > s.snd_drop[slot])
      s.dropped_at[slot] = now;
    s.snd_drop[slot] = reading.in.snd_drop;
    DeliveryDecision d = delivery_step(s.link[slot], reading.in, member_tuning);
    s.last_ran_at[slot] = now;
    out.measured[r] = measured(d);
    if (out.measured[r])
      s.last_forecast_bps[slot] = d.model.forecast_bps;
    out.member[r] = d;
    slot_of[r] = slot;
  }

  int followed = -1;
  if (mode == GroupMode::backup) {
    followed = started_last(s, slot_of, count);
    out.why = GroupFollow::started_last;
  } else {
    followed = best_in_time(s, readings, out, slot_of, count, group_tuning);
    out.why = GroupFollow::in_time;
    if (followed < 0) {
      followed = followed_before(s, readings, out, slot_of, count);
      out.why = GroupFollow::held;
    }
    if (followed < 0) {
      followed = most_cautious(out, slot_of, count);
      out.why = GroupFollow::cautious;
    }
  }
  if (followed < 0) {
    // Nothing runs: nothing to follow, and the bitrate in force stands.
    out.why = GroupFollow::none;
    if (count > 0) {
      const DeliveryInputs &in = readings[0].in;
      out.group.exact = clamp_bitrate(in.cur_bitrate, in.min_bitrate, in.max_bitrate);
      out.group.applied = cut_to_quantum(out.group.exact);
    }
    return out;
  }
  out.followed = followed;
  s.followed_id = readings[followed].member_id;
  out.group = out.member[followed];
  const DeliveryInputs &in = readings[followed].in;
  if (out.group.exact != in.cur_bitrate)
    s.moved_at = in.now;
  for (int r = 0; r < count; r++) {
    const int slot = slot_of[r];
    if (slot < 0)
      continue;
    // The climb counts from the group's own moves, not from this member's
    // disagreement with them: a member that was not followed would
    // otherwise never be allowed a rise when it comes to lead.
    s.link[slot].moved_at = s.moved_at;
    out.maxbw[r] = r == followed ? out.member[r].maxbw : copy_pacing(readings[r].in, tuning, out.member[r]);
    s.link[slot].pacing_bps = delivery_payload_bps(out.maxbw[r], readings[r].in.srt_pkt_size);
  }
  return out;
}
