// The group's delivery step over made-up member readings: which link it follows, what it never reads, and where a new link is entered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>
#include <vector>

#include "group_delivery.hpp"

namespace {

constexpr int kStepMs = 20;
constexpr uint64_t kT0 = 1000000;
constexpr double kPayloadBits = kSrtPktSize * 8.0;

// A member's link as its counters show it: the send buffer holds what was
// taken and not acknowledged, the link sends at its rate, and an
// acknowledgement comes an RTT after the send. No network queue.
struct FakeLink {
  double link_bps = 0;
  double rtt_ms = 40;
  double encoder_share = 0.9; // what the encoder gives of the bitrate applied
  bool cut = false;           // nothing is acknowledged any more; the sender goes on sending
  double taken = 0;
  int64_t sent = 0;
  double credit = 0;
  std::deque<std::pair<uint64_t, int64_t>> sends; // (ms, payloads sent by then)
  int64_t acked_at_cut = 0;

  DeliveryInputs step(uint64_t now, int cur_bitrate, int applied)
  {
    taken += applied * encoder_share * kStepMs / 1000.0 / kPayloadBits;
    const int64_t have = static_cast<int64_t>(taken);
    credit += link_bps * kStepMs / 1000.0 / kPayloadBits;
    const int64_t n = std::min(static_cast<int64_t>(credit), have - sent);
    sent += n;
    credit -= static_cast<double>(n);
    if (sent == have)
      credit = std::min(credit, 1.0);
    sends.emplace_back(now, sent);
    if (cut) {
      sends.emplace_back(now, sent);
      return inputs(now, cur_bitrate, have, acked_at_cut);
    }
    int64_t acked = 0;
    while (sends.size() > 1 && static_cast<double>(sends[1].first) <= static_cast<double>(now) - rtt_ms)
      sends.pop_front();
    if (static_cast<double>(sends.front().first) <= static_cast<double>(now) - rtt_ms)
      acked = sends.front().second;
    acked_at_cut = acked;
    return inputs(now, cur_bitrate, have, acked);
  }

  DeliveryInputs inputs(uint64_t now, int cur_bitrate, int64_t have, int64_t acked) const
  {
    DeliveryInputs in;
    in.now = now;
    in.snd_data = static_cast<int>(have - acked);
    in.flight_size = static_cast<int>(sent - acked);
    in.payloads_taken = have;
    in.sent_unique = sent;
    in.sent_total = sent;
    in.ms_rtt = rtt_ms;
    in.min_bitrate = 300000;
    in.max_bitrate = 8000000;
    in.cur_bitrate = cur_bitrate;
    return in;
  }
};

FakeLink fake_link(double link_bps, double rtt_ms = 40)
{
  FakeLink l;
  l.link_bps = link_bps;
  l.rtt_ms = rtt_ms;
  return l;
}

// What libsrt reports for an idle member: its placeholders, and counters
// that mean nothing. Varied by seed, so that a step that read them would differ.
DeliveryInputs idle_figures(uint64_t now, int cur_bitrate, int seed)
{
  DeliveryInputs in;
  in.now = now;
  in.ms_rtt = 100;
  in.snd_data = 50 * seed;
  in.flight_size = 7 * seed;
  in.sent_unique = 1000 * seed;
  in.sent_total = 1000 * seed;
  in.payloads_taken = 1000 * seed;
  in.min_bitrate = 300000;
  in.max_bitrate = 8000000;
  in.cur_bitrate = cur_bitrate;
  return in;
}

// A group of fake links stepped together, and the same first link alone
// under the single-link step, step by step.
struct Bench {
  GroupDeliveryState group;
  std::vector<FakeLink> links;
  int cur = 8000000;
  int applied = 8000000;
  uint64_t now = kT0;

  GroupDeliveryDecision step(const std::vector<int> &ids, const std::vector<bool> &running, GroupMode mode,
                             int idle_seed = 1)
  {
    now += kStepMs;
    std::vector<GroupMemberReading> r(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      r[i].member_id = ids[i];
      r[i].running = running[i];
      r[i].in = running[i] ? links[i].step(now, cur, applied) : idle_figures(now, cur, idle_seed);
    }
    GroupDeliveryDecision d = group_delivery_step(group, r.data(), static_cast<int>(r.size()), mode);
    cur = d.group.exact;
    applied = d.group.applied;
    return d;
  }
};

// An idle member's figures are never read: whatever they say, every
// decision is the running member's own, step for step as the single-link
// controller on that link alone, and the idle member's pacing is left.
TEST(GroupDelivery, IdleMemberIsNeverRead)
{
  for (GroupMode mode : {GroupMode::broadcast, GroupMode::backup}) {
    Bench a, b;
    a.links = b.links = {fake_link(4000000), fake_link(0)};
    FakeLink alone = fake_link(4000000);
    DeliveryState single;
    int cur = 8000000, applied = 8000000;
    for (int k = 0; k < 400; ++k) {
      GroupDeliveryDecision da = a.step({11, 12}, {true, false}, mode, 1);
      GroupDeliveryDecision db = b.step({11, 12}, {true, false}, mode, 9);
      DeliveryDecision ds = delivery_step(single, alone.step(a.now, cur, applied));
      cur = ds.exact;
      applied = ds.applied;
      ASSERT_EQ(da.group.exact, ds.exact) << "step " << k;
      ASSERT_EQ(db.group.exact, ds.exact) << "step " << k;
      ASSERT_EQ(da.maxbw[0], ds.maxbw) << "step " << k;
      ASSERT_EQ(da.followed, 0);
      ASSERT_EQ(da.maxbw[1], 0) << "an idle member's pacing was set";
      ASSERT_FALSE(da.measured[1]);
    }
    EXPECT_GE(cur, 3000000) << "the running link was never followed up";
  }
}

// Broadcast over a strong and a weak link: the weak member's queue of
// copies grows (its own model sees it and cuts), but the group follows the
// strong link as it would alone, and the weak member is paced by its own
// link, not by the encoder.
TEST(GroupDelivery, WeakMemberNeverDragsTheGroupDown)
{
  Bench g;
  g.links = {fake_link(5000000), fake_link(1000000, 60)};
  FakeLink alone = fake_link(5000000);
  DeliveryState single;
  int cur = 8000000, applied = 8000000;
  int weak_queue = 0;
  for (int k = 0; k < 500; ++k) {
    GroupDeliveryDecision d = g.step({3, 4}, {true, true}, GroupMode::broadcast);
    DeliveryDecision ds = delivery_step(single, alone.step(g.now, cur, applied));
    cur = ds.exact;
    applied = ds.applied;
    ASSERT_EQ(d.group.exact, ds.exact) << "step " << k;
    if (k >= 100) {
      ASSERT_EQ(d.followed, 0) << "step " << k;
      // the weak link's own pacing: 1.5 times its capacity, with the headers
      ASSERT_GT(d.maxbw[1], 0);
      ASSERT_LE(d.maxbw[1], 1.6 * 1000000 / 8 * (kSrtPktSize + 44) / kSrtPktSize) << "step " << k;
      ASSERT_LT(d.maxbw[1], d.maxbw[0]);
    }
    weak_queue = d.member[1].model.unsent;
  }
  EXPECT_GE(cur, 4000000);
  EXPECT_GT(weak_queue, 100) << "the weak member never over-queued: the case is not shown";
}

// A member in a long stall (its link cut) is no reason to cut the group
// while another link delivers in time.
TEST(GroupDelivery, StalledMemberIsNotFollowed)
{
  Bench g;
  g.links = {fake_link(4000000), fake_link(4000000)};
  int before = 0;
  for (int k = 0; k < 300; ++k)
    before = g.step({1, 2}, {true, true}, GroupMode::broadcast).group.exact;
  ASSERT_GE(before, 3000000);
  g.links[0].cut = true;
  int lowest = before;
  bool stalled = false;
  for (int k = 0; k < 100; ++k) {
    GroupDeliveryDecision d = g.step({1, 2}, {true, true}, GroupMode::broadcast);
    lowest = std::min(lowest, d.group.exact);
    stalled = stalled || d.member[0].rule == DeliveryRule::stall;
  }
  EXPECT_TRUE(stalled) << "the cut link's model never saw the stall";
  EXPECT_GE(lowest, 0.7 * before) << "the group followed the stalled link down";
  const GroupDeliveryDecision after = g.step({1, 2}, {true, true}, GroupMode::broadcast);
  EXPECT_EQ(after.followed, 1);
  EXPECT_EQ(after.why, GroupFollow::in_time);
}

// A member that joins, or comes back under a socket id it had before it
// left, is a new model: its first step is the start, and the group keeps
// following the measured link meanwhile.
TEST(GroupDelivery, JoiningMemberIsANewModel)
{
  Bench g;
  g.links = {fake_link(5000000), fake_link(5000000)};
  for (int k = 0; k < 200; ++k)
    g.step({1}, {true}, GroupMode::broadcast);
  const int held = g.cur;
  ASSERT_GE(held, 4000000);
  GroupDeliveryDecision d = g.step({1, 2}, {true, true}, GroupMode::broadcast);
  EXPECT_EQ(d.member[1].rule, DeliveryRule::start);
  EXPECT_FALSE(d.measured[1]);
  EXPECT_EQ(d.followed, 0);
  EXPECT_GE(d.group.exact, 0.9 * held) << "a new member's start cut the group";
  for (int k = 0; k < 100; ++k)
    d = g.step({1, 2}, {true, true}, GroupMode::broadcast);
  EXPECT_TRUE(d.measured[1]);
  // gone for one step, back under the same id: a new link again
  g.step({1}, {true}, GroupMode::broadcast);
  d = g.step({1, 2}, {true, true}, GroupMode::broadcast);
  EXPECT_EQ(d.member[1].rule, DeliveryRule::start);
  // and an idle member that runs again is one too
  g.step({1, 2}, {true, false}, GroupMode::broadcast);
  d = g.step({1, 2}, {true, true}, GroupMode::broadcast);
  EXPECT_EQ(d.member[1].rule, DeliveryRule::start);
}

// A backup switch is a new link, entered at the start of an unknown link,
// or from what the same member delivered when it last ran, while that is
// recent; never above the bitrate in force.
TEST(GroupDelivery, BackupSwitchStartsCautiously)
{
  struct Case {
    const char *what;
    int idle_steps;      // how long the member that takes over was idle after it last ran
    bool ran_before;
    double start_share;  // of its last forecast; 0: the start of an unknown link
  };
  const Case cases[] = {
      {"never ran", 0, false, 0},
      {"ran 5 s ago", 250, true, kGroupDeliveryTuning.history_start_share},
      {"ran 40 s ago", 2000, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bench g;
    g.links = {fake_link(6000000), fake_link(3000000)};
    double forecast = 0;
    if (c.ran_before) {
      // the second member ran alone first, then went idle
      for (int k = 0; k < 300; ++k) {
        GroupDeliveryDecision d = g.step({1, 2}, {false, true}, GroupMode::backup);
        forecast = d.member[1].model.forecast_bps;
      }
      ASSERT_GT(forecast, 2000000);
    }
    for (int k = 0; k < std::max(c.idle_steps, 300); ++k)
      g.step({1, 2}, {true, false}, GroupMode::backup);
    const int before = g.cur;
    ASSERT_GE(before, 4000000);
    GroupDeliveryDecision d = g.step({1, 2}, {false, true}, GroupMode::backup);
    EXPECT_EQ(d.followed, 1);
    EXPECT_EQ(d.why, GroupFollow::started_last);
    EXPECT_EQ(d.group.rule, DeliveryRule::start);
    const int start = c.start_share > 0 ? static_cast<int>(c.start_share * forecast) : kDeliveryTuning.start_bitrate;
    EXPECT_EQ(d.group.exact, std::min(before, start));
    EXPECT_EQ(d.maxbw[0], 0);
  }
}

// During a switch libsrt runs both: the member that started last is the
// active one, and the one it replaces carries copies at its own pacing.
TEST(GroupDelivery, BackupFollowsTheMemberThatStartedLast)
{
  Bench g;
  g.links = {fake_link(6000000), fake_link(3000000)};
  for (int k = 0; k < 300; ++k)
    g.step({1, 2}, {true, false}, GroupMode::backup);
  GroupDeliveryDecision d = g.step({1, 2}, {true, true}, GroupMode::backup);
  EXPECT_EQ(d.followed, 1);
  EXPECT_EQ(d.group.rule, DeliveryRule::start);
  EXPECT_LE(d.group.exact, kDeliveryTuning.start_bitrate);
  EXPECT_GT(d.maxbw[0], 0);
}

// Nothing running: no rate to follow, the bitrate in force stands and no
// pacing is set.
TEST(GroupDelivery, NothingRunningHoldsTheBitrate)
{
  for (GroupMode mode : {GroupMode::broadcast, GroupMode::backup}) {
    Bench g;
    g.links = {fake_link(0), fake_link(0)};
    g.cur = 3456789;
    GroupDeliveryDecision d = g.step({1, 2}, {false, false}, mode);
    EXPECT_EQ(d.followed, -1);
    EXPECT_EQ(d.why, GroupFollow::none);
    EXPECT_STREQ(group_follow_name(d.why), "none");
    EXPECT_EQ(d.group.exact, 3456789);
    EXPECT_EQ(d.group.applied, 3400000);
    EXPECT_EQ(d.maxbw[0], 0);
    EXPECT_EQ(d.maxbw[1], 0);
    GroupDeliveryState empty;
    EXPECT_EQ(group_delivery_step(empty, nullptr, 0, mode).followed, -1);
  }
}

} // namespace
