// The delivery controller in a closed loop: the simulated link reacts to its bitrate and pacing, and the tests judge outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "delivery_control.hpp"
#include "link_sim.hpp"

namespace {

SimResult run_controller(const LinkSimConfig &c, const DeliveryTuning &t = kDeliveryTuning)
{
  DeliveryState state;
  return run_link_sim(c, real_delivery_controller(state, t));
}

SimResult run_fixed(LinkSimConfig c, int bitrate)
{
  c.start_bitrate = bitrate;
  return run_link_sim(c, fixed_controller(bitrate));
}

LinkSimConfig scheduled(const char *schedule, double seconds)
{
  LinkSimConfig c;
  c.seconds = seconds;
  EXPECT_TRUE(parse_schedule(schedule, c.schedule)) << schedule;
  return c;
}

LinkSimConfig cellular(uint64_t seed, double seconds)
{
  LinkSimConfig c;
  c.seconds = seconds;
  c.seed = seed;
  c.opportunity_us = cellular_run_opportunities(seed, seconds);
  return c;
}

int count_rule(const SimResult &r, const char *rule, double from_s = 0)
{
  int n = 0;
  for (const SimStepRecord &h : r.history)
    n += h.t_ms >= from_s * 1000 && std::string(h.rule) == rule;
  return n;
}

// Capacity steps: under the new capacity within half a second of a fall, no
// payload late from a second after any change, most of every phase used: at
// the maximum the encoder's own share (0.85) is the most there is.
TEST(DeliveryClosedLoop, StepSchedules)
{
  for (const char *schedule : {"0:8 20:2 40:5", "0:8 20:1 40:3"}) {
    SCOPED_TRACE(schedule);
    const SimResult r = run_controller(scheduled(schedule, 60));
    ASSERT_EQ(r.phases.size(), 3u);
    for (const SimPhaseResult &p : r.phases) {
      SCOPED_TRACE("phase at " + std::to_string(p.start_s) + " s");
      if (p.fall) {
        EXPECT_GE(p.drop_s, 0) << "never under the new capacity";
        EXPECT_LE(p.drop_s, 0.5);
      }
      if (p.start_s > 0) {
        EXPECT_EQ(p.late_after_1s, 0);
      }
      EXPECT_GE(p.use, p.mbit >= 8 ? 0.75 : 0.80);
    }
  }
}

// The fault this design mends: at a steady 1.3-1.4 Mbit/s every keyframe
// burst (20-30 payloads) started a recovery to 0.55 Mbit/s. Within the
// budget a keyframe's queue moves nothing.
TEST(DeliveryClosedLoop, KeyframesRideInTheBudget)
{
  LinkSimConfig c = scheduled("0:1.6", 60);
  const SimResult r = run_controller(c);
  EXPECT_LE(r.late_payloads, r.taken / 1000);
  EXPECT_GE(r.use, 0.85);
  int lowest = c.max_bitrate;
  for (const SimStepRecord &h : r.history)
    if (h.t_ms >= 5000)
      lowest = std::min(lowest, h.applied);
  // what a keyframe's drain was seen to deliver may dip the capacity read,
  // never to the old recovery's share of it
  EXPECT_GE(lowest, 900000) << "a keyframe read as congestion";
  EXPECT_EQ(count_rule(r, "drain", 5), 0);
}

// Random loss that SRT repairs is no congestion: most of the lossless use,
// nothing late. Read as congestion, loss holds a controller at a fraction of
// the link (the buffer controller: 12-16 % of it on the trace set); late,
// it misses deadlines a repair would meet.
TEST(DeliveryClosedLoop, RandomLossKeepsTheRate)
{
  LinkSimConfig c = scheduled("0:5", 60);
  const double clean = run_controller(c).use;
  for (double loss : {0.01, 0.03}) {
    SCOPED_TRACE(loss);
    c.loss = loss;
    const SimResult r = run_controller(c);
    EXPECT_GE(r.use, 0.7 * clean);
    EXPECT_LE(r.late_payloads, r.taken / 1000);
  }
}

// A longer latency is a larger budget: use never falls as it grows, and at
// 500 ms the controller is as cautious as a short latency needs.
TEST(DeliveryClosedLoop, UseRisesWithTheLatency)
{
  for (uint64_t seed : {2u, 5u}) {
    SCOPED_TRACE(seed);
    LinkSimConfig c = cellular(seed, 90);
    double previous = 0;
    for (int latency : {1000, 2000, 4000}) {
      c.latency_ms = latency;
      const SimResult r = run_controller(c);
      EXPECT_GE(r.use + 0.01, previous) << "at " << latency << " ms";
      previous = r.use;
    }
    c.latency_ms = 500;
    const SimResult short_latency = run_controller(c);
    const SimResult fixed = run_fixed(c, static_cast<int>(0.8 * capped_mean_capacity_bps(c)));
    EXPECT_LT(short_latency.late_bytes, fixed.late_bytes / 3);
  }
}

// An outage longer than the latency: what the minimum bitrate forces is
// lost, and what the first fraction of a second at the old rate sends before
// the outage shows, but not the outage's worth at that rate (1500 payloads
// here), and the link is used again once it is back.
TEST(DeliveryClosedLoop, OutageLongerThanTheLatency)
{
  LinkSimConfig c = scheduled("0:4 20:0.05 24:4", 50);
  const SimResult r = run_controller(c);
  const SimResult floor = run_fixed(c, c.min_bitrate);
  ASSERT_GT(floor.late_payloads, 0) << "the outage forces no loss";
  EXPECT_LE(r.late_payloads, 3 * floor.late_payloads + 500);
  ASSERT_EQ(r.phases.size(), 3u);
  EXPECT_GE(r.phases[2].use, 0.75);
}

// An encoder that gives 0.7 of its target at 1 Mbit/s, and a still picture
// that gives a twentieth: neither reads as the link's capacity, and when the
// picture moves again the queue it makes stays within the budget.
TEST(DeliveryClosedLoop, AnEncoderUnderItsTarget)
{
  LinkSimConfig c = scheduled("0:3", 60);
  c.encoder.share_table = {{500000, 0.65}, {1000000, 0.7}, {3000000, 0.85}};
  const SimResult r = run_controller(c);
  EXPECT_GE(r.use, 0.75);
  EXPECT_EQ(r.late_payloads, 0);

  c.encoder.share_table.clear();
  c.encoder.still_windows_s = {{20, 35}};
  const SimResult still = run_controller(c);
  EXPECT_EQ(still.late_payloads, 0);
  int after = 0;
  for (const SimStepRecord &h : still.history)
    if (h.t_ms >= 40000)
      after = std::max(after, h.applied);
  EXPECT_GE(after, 2500000) << "the still picture lowered what the link was trusted with";
}

// Cellular capacity: more of the link than a fixed sender at 80 % of the
// mean, with a small share of its late bytes.
TEST(DeliveryClosedLoop, CellularAgainstAFixedSender)
{
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    LinkSimConfig c = cellular(seed, 90);
    const SimResult r = run_controller(c);
    const SimResult fixed = run_fixed(c, static_cast<int>(0.8 * capped_mean_capacity_bps(c)));
    EXPECT_GE(r.use, 0.85 * fixed.use);
    EXPECT_LT(r.late_bytes, fixed.late_bytes / 4);
  }
}

} // namespace
