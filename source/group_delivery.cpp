#include "group_delivery.hpp"

// The slot that models member_id, a fresh one for a link not seen before.
static int member_slot(GroupDeliveryState &s, int member_id)
{
  for (int i = 0; i < kMaxGroupMembers; i++)
    if (s.member_id[i] == member_id)
      return i;
  for (int i = 0; i < kMaxGroupMembers; i++)
    if (s.member_id[i] < 0) {
      s.member_id[i] = member_id;
      s.link[i] = DeliveryState{};
      return i;
    }
  return -1;
}

GroupDeliveryDecision group_delivery_step(GroupDeliveryState &s, const GroupMemberReading *readings, int count,
                                          GroupMode mode, const DeliveryTuning &tuning)
{
  (void)mode;
  GroupDeliveryDecision out;
  // Slots of members that left are freed, so that their socket ids, when
  // libsrt reuses them, start a new model.
  for (int i = 0; i < kMaxGroupMembers; i++) {
    bool present = false;
    for (int r = 0; r < count; r++)
      present = present || readings[r].member_id == s.member_id[i];
    if (!present)
      s.member_id[i] = -1;
  }
  for (int r = 0; r < count && r < kMaxGroupMembers; r++) {
    if (!readings[r].running)
      continue;
    int slot = member_slot(s, readings[r].member_id);
    if (slot < 0)
      continue;
    DeliveryDecision d = delivery_step(s.link[slot], readings[r].in, tuning);
    out.maxbw[r] = d.maxbw;
    if (out.followed < 0 || d.exact > out.group.exact) {
      out.group = d;
      out.followed = r;
    }
  }
  return out;
}
