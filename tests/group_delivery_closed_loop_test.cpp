// The group's delivery controller in a closed loop over simulated member links, each with its own bottleneck: cuts, fades and backup switches judged by what the group's receiver plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link_sim_group.hpp"

namespace {

GroupLinkConfig scheduled_link(const char *schedule, int one_way_ms = 40)
{
  GroupLinkConfig l;
  EXPECT_TRUE(parse_schedule(schedule, l.schedule)) << schedule;
  l.one_way_ms = one_way_ms;
  return l;
}

GroupSimResult run_group(const GroupSimConfig &c)
{
  GroupDeliveryState state;
  return run_group_sim(c, real_group_controller(state, c.mode));
}

SimResult run_alone(const GroupSimConfig &c, size_t link)
{
  DeliveryState state;
  return run_link_sim(group_link_alone(c, link), real_delivery_controller(state));
}

// The mean applied bitrate over [from_s, to_s).
double mean_applied(const GroupSimResult &r, double from_s, double to_s)
{
  double sum = 0;
  int n = 0;
  for (const GroupSimStep &h : r.history)
    if (h.t_ms >= from_s * 1000 && h.t_ms < to_s * 1000) {
      sum += h.applied;
      ++n;
    }
  return n > 0 ? sum / n : 0;
}

int64_t late_between(const GroupSimResult &r, double from_s, double to_s)
{
  int64_t n = 0;
  for (size_t w = 0; w < r.window_late_payloads.size(); ++w) {
    const double t = static_cast<double>(w) * LinkSimTuning::window_ms / 1000;
    if (t >= from_s && t < to_s)
      n += r.window_late_payloads[w];
  }
  return n;
}

// What the group's receiver got from the links alone, over the same
// windows as the group's use: payload bytes in time over Σ max(capacities).
double use_over(const SimResult &alone, const GroupSimResult &group)
{
  double got = 0;
  const size_t from_w = LinkSimTuning::use_from_ms / LinkSimTuning::window_ms;
  for (size_t w = from_w; w < alone.window_payload_bytes.size(); ++w)
    got += alone.window_payload_bytes[w];
  return group.capacity_bytes > 0 ? got / group.capacity_bytes : 0;
}

// The group sim with one member is the single-link sim: the same payloads,
// the same controller steps, the same figures. Whatever the group adds is
// then the group's, not a second model of a link.
TEST(GroupDeliveryClosedLoop, OneMemberIsTheSingleLink)
{
  struct Case {
    const char *what;
    const char *schedule; // "" for the cellular trace
    double loss;
  };
  for (const Case &k : {Case{"steps", "0:8 20:2 40:5", 0}, Case{"cellular", "", 0}, Case{"loss", "0:4", 0.02}}) {
    SCOPED_TRACE(k.what);
    GroupSimConfig c;
    c.seconds = 60;
    c.seed = 3;
    GroupLinkConfig l;
    if (*k.schedule != '\0')
      l = scheduled_link(k.schedule);
    else
      l.opportunity_us = cellular_run_opportunities(2, c.seconds);
    l.loss = k.loss;
    c.links = {l};
    const GroupSimResult g = run_group(c);
    const SimResult s = run_alone(c, 0);
    EXPECT_EQ(g.taken, s.taken);
    EXPECT_EQ(g.played, s.played);
    EXPECT_EQ(g.late_payloads, s.late_payloads);
    EXPECT_DOUBLE_EQ(g.payload_bytes, s.payload_bytes);
    EXPECT_DOUBLE_EQ(g.capacity_bytes, s.capacity_bytes);
    EXPECT_EQ(g.links[0].sender_drops, s.sender_drops);
    ASSERT_EQ(g.history.size(), s.history.size());
    for (size_t i = 0; i < g.history.size(); ++i)
      ASSERT_EQ(g.history[i].applied, s.history[i].applied) << "step " << i;
  }
}

// A cut of either link for 10 s in broadcast, each link able to carry the
// stream alone: not one payload late, and the group's rate through the cut
// is the other link's. The cut link's model sees an outage; followed, it
// would cut the group to the minimum.
TEST(GroupDeliveryClosedLoop, CutOfEitherLinkLosesNothing)
{
  struct Case {
    const char *what;
    const char *a;
    const char *b;
    int max_bitrate;
  };
  const Case cases[] = {
      {"2 Mbit/s over 3 and 4", "0:3", "0:4", 2000000},
      {"6 Mbit/s over 8 and 7", "0:8", "0:7", 6000000},
  };
  for (const Case &k : cases) {
    for (size_t cut = 0; cut < 2; ++cut) {
      SCOPED_TRACE(std::string(k.what) + ", cut of link " + std::to_string(cut));
      GroupSimConfig c;
      c.seconds = 50;
      c.max_bitrate = k.max_bitrate;
      c.links = {scheduled_link(k.a, 40), scheduled_link(k.b, 60)};
      c.links[cut].cuts_s = {{20, 30}};
      const GroupSimResult r = run_group(c);
      EXPECT_EQ(r.late_payloads, 0);
      const double before = mean_applied(r, 10, 20);
      EXPECT_GE(before, 0.85 * k.max_bitrate);
      EXPECT_GE(mean_applied(r, 20, 30), 0.9 * before) << "the group followed the cut link";
      EXPECT_GE(mean_applied(r, 35, 50), 0.9 * before);
    }
  }
}

// Broadcast over a strong and a weak link: the weak member over-queues and
// sheds its copies as too late, and the group keeps the strong link's rate
// as it would alone. A cut of the weak link changes nothing; a cut of the
// strong one brings the group under the weak link within a second, and
// nothing is late from the moment the weak link's queue of old copies has
// gone (its sender drops them after the latency).
TEST(GroupDeliveryClosedLoop, StrongAndWeakLink)
{
  GroupSimConfig c;
  c.seconds = 50;
  c.links = {scheduled_link("0:5", 40), scheduled_link("0:2", 60)};
  const GroupSimResult steady = run_group(c);
  const SimResult strong = run_alone(c, 0);
  EXPECT_EQ(steady.late_payloads, 0);
  EXPECT_GE(steady.use, 0.97 * use_over(strong, steady));
  EXPECT_GT(steady.links[1].sender_drops, 0) << "the weak member never over-queued: the case is not shown";

  c.links[1].cuts_s = {{20, 30}};
  const GroupSimResult weak_cut = run_group(c);
  EXPECT_EQ(weak_cut.late_payloads, 0);
  EXPECT_GE(mean_applied(weak_cut, 20, 30), 0.95 * mean_applied(weak_cut, 10, 20));

  c.links[1].cuts_s.clear();
  c.links[0].cuts_s = {{20, 30}};
  const GroupSimResult strong_cut = run_group(c);
  double under_s = -1;
  for (const GroupSimStep &h : strong_cut.history)
    if (h.t_ms >= 20000 && h.applied < 2000000) {
      under_s = static_cast<double>(h.t_ms) / 1000 - 20;
      break;
    }
  EXPECT_GE(under_s, 0) << "never under the weak link";
  EXPECT_LE(under_s, 1.0);
  const double seconds_of_old_copies = (c.latency_ms + 1000) / 1000.0;
  EXPECT_EQ(late_between(strong_cut, 20 + seconds_of_old_copies, 50), 0);
  EXPECT_GE(mean_applied(strong_cut, 24, 30), 0.6 * 2000000) << "the weak link was not used";
}

// Two links whose fades alternate: the group delivers more than either link
// alone, and far less late than either (each handover onto a link whose
// queue of copies was still too old cost 1108 late payloads in all).
TEST(GroupDeliveryClosedLoop, AlternatingFades)
{
  GroupSimConfig c;
  c.seconds = 80;
  c.links = {scheduled_link("0:5 10:0.8 20:5 30:0.8 40:5 50:0.8 60:5 70:0.8", 40),
             scheduled_link("0:0.8 10:5 20:0.8 30:5 40:0.8 50:5 60:0.8 70:5", 60)};
  const GroupSimResult r = run_group(c);
  const SimResult a = run_alone(c, 0), b = run_alone(c, 1);
  const double best_alone = std::max(use_over(a, r), use_over(b, r));
  EXPECT_GE(r.use, 1.15 * best_alone);
  EXPECT_LE(r.late_payloads, std::min(a.late_payloads, b.late_payloads) / 2);
}

// Backup: the active link cut for 10 s, the idle one takes over: a switch,
// the stream goes on at what the new link carries, and what the latency
// covers is not lost.
TEST(GroupDeliveryClosedLoop, BackupSwitch)
{
  GroupSimConfig c;
  c.seconds = 50;
  c.mode = GroupMode::backup;
  c.max_bitrate = 3000000;
  c.links = {scheduled_link("0:5", 40), scheduled_link("0:4", 60)};
  c.links[0].cuts_s = {{20, 30}};
  const GroupSimResult r = run_group(c);
  EXPECT_GE(r.switches, 1);
  EXPECT_EQ(r.late_payloads, 0);
  EXPECT_GE(mean_applied(r, 23, 30), 0.8 * c.max_bitrate) << "the new link was not entered";
  bool second_ran = false, first_idle = false;
  for (const GroupSimStep &h : r.history)
    if (h.t_ms >= 21000 && h.t_ms < 30000) {
      second_ran = second_ran || h.members[1].running;
      first_idle = first_idle || !h.members[0].running;
    }
  EXPECT_TRUE(second_ran);
  EXPECT_TRUE(first_idle);
}

} // namespace

namespace {

// Two synthetic cellular links at once, pair after pair: broadcast gets
// more through than the better link alone, and far less late. The fault
// it guards: a link that takes over from another's fade with a queue of
// copies near its deadline (or one its sender is still dropping as too
// late), followed at once, makes the stream late at every handover:
// followed so, these pairs lost 213 kB against the better links' 540 kB
// alone; kept in time, 11 kB.
TEST(GroupDeliveryClosedLoop, TwoCellularLinks)
{
  int64_t late = 0, late_better = 0;
  for (uint64_t seed : {1u, 3u, 5u}) {
    SCOPED_TRACE(seed);
    GroupSimConfig c;
    c.seconds = 120;
    GroupLinkConfig a, b;
    a.opportunity_us = cellular_run_opportunities(seed, c.seconds);
    b.opportunity_us = cellular_run_opportunities(seed + 1, c.seconds);
    b.one_way_ms = 50;
    c.links = {a, b};
    const GroupSimResult r = run_group(c);
    const SimResult alone_a = run_alone(c, 0), alone_b = run_alone(c, 1);
    const bool a_better = use_over(alone_a, r) >= use_over(alone_b, r);
    const SimResult &better = a_better ? alone_a : alone_b;
    EXPECT_GE(r.use, 1.05 * use_over(better, r));
    late += r.late_bytes;
    late_better += better.late_bytes;
  }
  EXPECT_LE(late, late_better / 4);
}

} // namespace
