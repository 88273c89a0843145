// Tests of the simulated SRT link with constant-bitrate stand-ins for the controller, and the real controller's loop over it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "link_sim.hpp"

namespace {

constexpr int kWirePkt = kSrtPktSize + 44;

LinkSimConfig schedule_config(const char *schedule, double seconds)
{
  LinkSimConfig c;
  c.seconds = seconds;
  EXPECT_TRUE(parse_schedule(schedule, c.schedule)) << schedule;
  return c;
}

// A constant bitrate from the first frame on: the program's encoder starts
// at the maximum until the first step, which a stand-in would not mend.
SimResult run_fixed(LinkSimConfig c, int bitrate, int64_t maxbw = 0)
{
  c.start_bitrate = bitrate;
  return run_link_sim(c, fixed_controller(bitrate, maxbw));
}

} // namespace

TEST(LinkSimSchedule, ParsesPhasesAndRefusesBadOnes)
{
  struct Case {
    const char *text;
    bool ok;
    size_t phases;
  };
  const Case cases[] = {
      {"0:8 20:2 40:5", true, 3}, {"0:4", true, 1},       {"0:8 20:0 40:3", true, 3}, {"", false, 0},
      {"5:8", false, 0},           {"0:8 20:2 10:5", false, 0}, {"0:x", false, 0},     {"0:8 20", false, 0},
      {"0:-1", false, 0},
  };
  for (const Case &c : cases) {
    std::vector<SchedulePhase> p;
    EXPECT_EQ(parse_schedule(c.text, p), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(p.size(), c.phases) << c.text;
    }
  }
}

TEST(LinkSimSchedule, OpportunitiesCarryTheCapacity)
{
  std::vector<SchedulePhase> p;
  ASSERT_TRUE(parse_schedule("0:6 10:1.5 20:0 30:3", p));
  std::vector<long long> o = schedule_opportunities(p, 40);
  const double expect_mbit[] = {6, 1.5, 0, 3};
  for (int phase = 0; phase < 4; ++phase) {
    long long n = 0;
    for (long long t : o)
      n += t > phase * 10000000LL && t <= (phase + 1) * 10000000LL;
    EXPECT_NEAR(static_cast<double>(n) * 1500 * 8 / 10 / 1e6, expect_mbit[phase], 0.01) << "phase " << phase;
  }
  for (size_t i = 1; i < o.size(); ++i)
    ASSERT_LE(o[i - 1], o[i]);
}

TEST(LinkSimTrace, CutScaledAndRepeatedAsTheLinkBenchBuildsIt)
{
  // 10 opportunities a second over 4 s
  std::vector<long long> trace;
  for (long long ms = 100; ms <= 4000; ms += 100)
    trace.push_back(ms);
  struct Case {
    double scale, from_s, to_s, seconds;
    size_t expect;
  };
  const Case cases[] = {
      {1, 0, -1, 4, 39},   // the last one is at the end, outside
      {1, 0, -1, 8, 79},   // repeated after its last time
      {0.5, 0, -1, 4, 19}, // every second one
      {2.5, 0, -1, 4, 97},
      {1, 1, 3, 6, 60},    // 1-3 s, repeated three times
  };
  for (const Case &c : cases) {
    std::vector<long long> o = trace_run_opportunities(trace, c.scale, c.from_s, c.to_s, c.seconds);
    EXPECT_EQ(o.size(), c.expect) << c.scale << " " << c.from_s << " " << c.to_s << " " << c.seconds;
    for (size_t i = 1; i < o.size(); ++i)
      ASSERT_LE(o[i - 1], o[i]);
    if (!o.empty()) {
      EXPECT_LT(o.back(), static_cast<long long>(c.seconds * 1e6));
    }
  }
}

TEST(LinkSimEncoder, SharesFromTheTableOrTheConstant)
{
  SimEncoder e;
  EXPECT_DOUBLE_EQ(encoder_share(e, 1000000), 0.85);
  e.share_table = {{1000000, 0.7}, {4000000, 0.85}, {8000000, 0.95}};
  EXPECT_DOUBLE_EQ(encoder_share(e, 500000), 0.7);
  EXPECT_DOUBLE_EQ(encoder_share(e, 1000000), 0.7);
  EXPECT_NEAR(encoder_share(e, 2500000), 0.775, 1e-9);
  EXPECT_DOUBLE_EQ(encoder_share(e, 8000000), 0.95);
  EXPECT_DOUBLE_EQ(encoder_share(e, 20000000), 0.95);
}

// What the encoder hands the sender: its share of the target, in keyframe
// bursts, and much less on a still picture.
TEST(LinkSimEncoder, GivesItsShareInKeyframeBursts)
{
  struct Case {
    int bitrate;
    std::vector<std::pair<int, double>> table;
    double expect_share;
  };
  const Case cases[] = {
      {1300000, {}, 0.85},
      {1000000, {{1000000, 0.7}, {8000000, 0.9}}, 0.7},
      {4000000, {}, 0.85},
  };
  for (const Case &k : cases) {
    LinkSimConfig c = schedule_config("0:20", 20);
    c.encoder.share_table = k.table;
    c.start_bitrate = k.bitrate;
    std::vector<int64_t> taken_at; // by step
    c.on_step = [&](const SimStepRecord &h, const DeliveryInputs &, const SimControl &) {
      taken_at.push_back(h.payloads_taken);
    };
    SimResult r = run_fixed(c, k.bitrate);
    double bps = static_cast<double>(r.taken) * kSrtPktSize * 8 / 20;
    EXPECT_NEAR(bps / k.bitrate, k.expect_share, 0.03) << k.bitrate;
    // the step that holds a keyframe (every 2 s) takes about 8 mean frames
    double mean_frame_payloads = k.expect_share * k.bitrate / 8.0 / 30 / kSrtPktSize;
    int64_t burst = 0;
    for (size_t i = 1; i < taken_at.size(); ++i)
      burst = std::max(burst, taken_at[i] - taken_at[i - 1]);
    EXPECT_GT(static_cast<double>(burst), 6.5 * mean_frame_payloads) << k.bitrate;
    EXPECT_LT(static_cast<double>(burst), 10.5 * mean_frame_payloads + 2) << k.bitrate;
  }
  // the burst at 1.3 Mbit/s: 20-30 payloads
  LinkSimConfig c = schedule_config("0:20", 4.1);
  c.start_bitrate = 1300000;
  int64_t last = 0, burst = 0;
  c.on_step = [&](const SimStepRecord &h, const DeliveryInputs &, const SimControl &) {
    burst = std::max(burst, h.payloads_taken - last);
    last = h.payloads_taken;
  };
  run_fixed(c, 1300000);
  EXPECT_GE(burst, 20);
  EXPECT_LE(burst, 32);

  LinkSimConfig still = schedule_config("0:20", 20);
  still.encoder.still_windows_s = {{5, 15}};
  SimResult moving = run_fixed(schedule_config("0:20", 20), 4000000);
  SimResult r = run_fixed(still, 4000000);
  EXPECT_LT(r.taken, moving.taken * 0.6);
  EXPECT_GT(r.taken, moving.taken * 0.4);
}

// A link with room: everything plays in time, nothing is dropped anywhere,
// whichever pacing the socket has.
TEST(LinkSimFixed, RoomDeliversEverythingInTime)
{
  struct Case {
    const char *schedule;
    int bitrate;
    int64_t maxbw;
    double max_rtt_ms; // past the first seconds
  };
  const Case cases[] = {
      {"0:5", 2000000, 0, 90},        // paced by the input rate
      // unpaced: a keyframe (65 payloads) waits 140 ms at the bottleneck,
      // the ACKACK behind it, within the queue's room
      {"0:5", 3000000, -1, 80 + 65 * kWirePkt * 8 / 5000.0 + 15},
      {"0:10", 6000000, 1000000, 90}, // a cap over the rate
      {"0:3 10:6 20:3", 2000000, 0, 90},
  };
  for (const Case &k : cases) {
    LinkSimConfig c = schedule_config(k.schedule, 30);
    // after the first step, so that the pacing is in force
    c.encoder.first_frame_ms = 40;
    SimResult r = run_fixed(c, k.bitrate, k.maxbw);
    SCOPED_TRACE(k.schedule);
    EXPECT_EQ(r.late_payloads, 0);
    EXPECT_EQ(r.sender_drops, 0);
    EXPECT_EQ(r.bottleneck_drops, 0);
    EXPECT_EQ(r.sent_total, r.sent_unique);
    // all but the last latency's worth have played
    EXPECT_GT(r.played, r.taken * (30 - 2.2) / 30);
    // what arrived is the encoder's rate over the capacity
    double expect_use = 0.85 * k.bitrate / (r.capacity_bytes * 8 / 29);
    EXPECT_NEAR(r.use, expect_use, 0.03);
    double rtt = 0;
    for (const SimStepRecord &h : r.history)
      if (h.t_ms > 3000)
        rtt = std::max(rtt, h.ms_rtt);
    EXPECT_LT(rtt, k.max_rtt_ms);
    EXPECT_GT(rtt, 80);
  }
}

// A sender above the capacity fills the bottleneck's queue, loses there,
// then its payloads come too late; paced under its own rate, it piles up in
// the send buffer instead, which libsrt drops as too late.
TEST(LinkSimFixed, AboveTheCapacityFillsTheQueueAndComesLate)
{
  {
    LinkSimConfig c = schedule_config("0:2", 30);
    SimResult r = run_fixed(c, 3000000);
    int max_queue = 0;
    for (const SimStepRecord &h : r.history)
      max_queue = std::max(max_queue, h.queue_packets);
    EXPECT_GE(max_queue, c.queue_packets - 2);
    EXPECT_GT(r.bottleneck_drops, 100);
    EXPECT_GT(r.late_payloads, r.taken / 10);
    EXPECT_GT(r.sent_total, r.sent_unique);
    // what arrives in time cannot beat the link
    EXPECT_LE(r.use, static_cast<double>(kSrtPktSize) / kWirePkt + 0.005);
    EXPECT_GT(r.use, 0.5);
  }
  {
    LinkSimConfig c = schedule_config("0:8", 30);
    // a 250 kB/s cap (2 Mbit/s on the wire) under a 3 Mbit/s encoder
    SimResult r = run_fixed(c, 3000000, 250000);
    EXPECT_GT(r.sender_drops, 0);
    EXPECT_EQ(r.bottleneck_drops, 0);
    // libsrt drops from the send buffer what is not acknowledged yet, some
    // of which has played: the sender's drops and the late ones overlap
    EXPECT_GT(r.late_payloads, r.sender_drops / 2);
    int max_unsent = 0;
    for (const SimStepRecord &h : r.history)
      max_unsent = std::max(max_unsent, h.unsent);
    // two seconds of the excess at least
    EXPECT_GT(max_unsent, 2 * (0.85 * 3000000 - 2000000.0 * kSrtPktSize / kWirePkt) / 8 / kSrtPktSize);
  }
}

// Random loss on the path is repaired by retransmission well within the
// latency, and the sender's counters show the repairs.
TEST(LinkSimFixed, RandomLossIsRepairedWithinTheLatency)
{
  struct Case {
    double loss;
    int latency_ms;
  };
  const Case cases[] = {{0.01, 2000}, {0.03, 2000}, {0.03, 500}};
  for (const Case &k : cases) {
    LinkSimConfig c = schedule_config("0:8", 30);
    c.loss = k.loss;
    c.latency_ms = k.latency_ms;
    SimResult r = run_fixed(c, 3000000);
    SCOPED_TRACE(k.loss);
    SCOPED_TRACE(k.latency_ms);
    EXPECT_EQ(r.late_payloads, 0);
    EXPECT_EQ(r.sender_drops, 0);
    double sent = static_cast<double>(r.sent_total);
    EXPECT_NEAR(static_cast<double>(r.random_losses) / sent, k.loss, k.loss * 0.3 + 0.002);
    EXPECT_GE(r.sent_total - r.sent_unique, r.random_losses * 8 / 10);
    EXPECT_GE(r.snd_loss, r.sent_total - r.sent_unique);
  }
}

// The smoothed RTT: the base RTT on a link with room, rising by the queue's
// wait when the queue fills; 100 ms before the first sample.
TEST(LinkSimFixed, RttRisesWithTheQueue)
{
  LinkSimConfig room = schedule_config("0:8", 20);
  SimResult r0 = run_fixed(room, 2000000);
  ASSERT_FALSE(r0.history.empty());
  EXPECT_DOUBLE_EQ(r0.history.front().ms_rtt, 100);
  const SimStepRecord &last = r0.history.back();
  EXPECT_GT(last.ms_rtt, 79);
  EXPECT_LT(last.ms_rtt, 90);

  LinkSimConfig full = schedule_config("0:2", 20);
  SimResult r1 = run_fixed(full, 2600000);
  // a full queue of 100 packets at 2 Mbit/s waits 544 ms
  double queue_ms = 100.0 * kWirePkt * 8 / 2000000 * 1000;
  EXPECT_GT(r1.max_ms_rtt, 80 + queue_ms * 0.7);
  EXPECT_LT(r1.max_ms_rtt, 80 + queue_ms * 1.5 + 100);
  // and it rises with the queue, step by step
  double rtt_short_queue = 0, rtt_long_queue = 0;
  int n_short = 0, n_long = 0;
  for (const SimStepRecord &h : r1.history) {
    if (h.t_ms < 3000)
      continue;
    if (h.queue_packets < 30) {
      rtt_short_queue += h.ms_rtt;
      n_short++;
    } else if (h.queue_packets > 90) {
      rtt_long_queue += h.ms_rtt;
      n_long++;
    }
  }
  ASSERT_GT(n_long, 10);
  if (n_short > 0) {
    EXPECT_LT(rtt_short_queue / n_short, rtt_long_queue / n_long);
  }
}

// The counters as libsrt keeps them, step by step, over a cellular trace
// with outages, with a stand-in and with the real controller.
TEST(LinkSimInvariants, CountersKeepTheirOrder)
{
  struct Case {
    uint64_t seed;
    double loss;
    bool real;
  };
  const Case cases[] = {{1, 0, false}, {2, 0.01, false}, {3, 0, true}, {1, 0.02, true}};
  for (const Case &k : cases) {
    LinkSimConfig c;
    c.seconds = 60;
    c.seed = k.seed;
    c.loss = k.loss;
    c.opportunity_us = cellular_run_opportunities(k.seed, c.seconds);
    DeliveryState state;
    SimResult r = run_link_sim(c, k.real ? real_delivery_controller(state) : fixed_controller(3000000));
    SCOPED_TRACE(k.seed);
    SCOPED_TRACE(k.real);
    ASSERT_EQ(r.history.size(), static_cast<size_t>(60000 / 20 - 1));
    SimStepRecord prev;
    for (const SimStepRecord &h : r.history) {
      ASSERT_GE(h.flight, 0);
      ASSERT_GE(h.snd_data, h.flight);
      ASSERT_GE(h.sent_total, h.sent_unique);
      ASSERT_GE(h.payloads_taken, h.sent_unique);
      // what was taken is in the buffer, acknowledged or dropped
      ASSERT_LE(h.snd_data + h.snd_drop, h.payloads_taken);
      ASSERT_GE(h.sent_unique, prev.sent_unique);
      ASSERT_GE(h.snd_loss, prev.snd_loss);
      ASSERT_GE(h.snd_drop, prev.snd_drop);
      ASSERT_GE(h.ms_rtt, 80);
      ASSERT_GE(h.applied, 0);
      ASSERT_LE(h.applied, c.max_bitrate);
      prev = h;
    }
    EXPECT_LE(r.played + r.late_payloads, r.taken);
    EXPECT_LE(r.use, static_cast<double>(kSrtPktSize) / kWirePkt + 0.005);
  }
}

TEST(LinkSimInvariants, SameSeedSameRun)
{
  auto run = [](uint64_t seed) {
    LinkSimConfig c;
    c.seconds = 30;
    c.seed = seed;
    c.loss = 0.01;
    c.opportunity_us = cellular_run_opportunities(seed, c.seconds);
    DeliveryState state;
    return run_link_sim(c, real_delivery_controller(state));
  };
  SimResult a = run(2), b = run(2), other = run(3);
  ASSERT_EQ(a.history.size(), b.history.size());
  for (size_t i = 0; i < a.history.size(); ++i) {
    ASSERT_EQ(a.history[i].applied, b.history[i].applied) << i;
    ASSERT_EQ(a.history[i].snd_data, b.history[i].snd_data) << i;
  }
  EXPECT_EQ(a.late_payloads, b.late_payloads);
  EXPECT_EQ(a.payload_bytes, b.payload_bytes);
  EXPECT_NE(a.payload_bytes, other.payload_bytes);
}

// The pacing that each SRTO_MAXBW gives, as usPktSndPeriod.
TEST(LinkSimPacing, PeriodFollowsTheSocketsSetting)
{
  struct Case {
    int64_t maxbw;
    int bitrate;
    double expect_us;
  };
  const Case cases[] = {
      {500000, 3000000, kWirePkt * 1e6 / 500000},
      {-1, 3000000, kWirePkt * 1e6 / 125000000},
      // by the input rate: the bitrate on the wire with 20 % on top
      {0, 2000000, kWirePkt * 1e6 / (2000000 / 8.0 * kWirePkt / kSrtPktSize * 1.2)},
  };
  for (const Case &k : cases) {
    LinkSimConfig c = schedule_config("0:10", 2);
    SimResult r = run_fixed(c, k.bitrate, k.maxbw);
    ASSERT_FALSE(r.history.empty());
    EXPECT_NEAR(r.history.back().us_pkt_snd_period, k.expect_us, k.expect_us * 0.01) << k.maxbw;
    EXPECT_EQ(r.history.back().socket_maxbw, k.maxbw);
  }
}

// The figures of a schedule's phases: the time to get under a fall and the
// late payloads after it, with stand-ins that are under or over it.
TEST(LinkSimPhases, FallsAndLateAfterEachChange)
{
  {
    LinkSimConfig c = schedule_config("0:8 20:2 40:5", 60);
    SimResult r = run_fixed(c, 1500000);
    ASSERT_EQ(r.phases.size(), 3u);
    EXPECT_FALSE(r.phases[0].fall);
    EXPECT_TRUE(r.phases[1].fall);
    EXPECT_FALSE(r.phases[2].fall);
    EXPECT_NEAR(r.phases[1].drop_s, 0, 0.021);
    for (const SimPhaseResult &p : r.phases)
      EXPECT_EQ(p.late_after_1s, 0);
    EXPECT_NEAR(r.phases[1].use, 0.85 * 1500000 / 2e6, 0.03);
  }
  {
    LinkSimConfig c = schedule_config("0:8 20:2 40:5", 60);
    SimResult r = run_fixed(c, 3000000);
    EXPECT_EQ(r.phases[1].drop_s, -1);
    EXPECT_GT(r.phases[1].late_after_1s, 100);
    EXPECT_EQ(r.phases[0].late_after_1s, 0);
  }
}

// The real controller in the loop: it runs, names its rules, keeps to its
// limits, and on a steady link with room loses nothing.
TEST(LinkSimReal, ClosedLoopRunsWithinItsLimits)
{
  LinkSimConfig c = schedule_config("0:6", 60);
  DeliveryState state;
  int traced = 0;
  c.on_step = [&](const SimStepRecord &h, const DeliveryInputs &in, const SimControl &ctl) {
    ASSERT_NE(ctl.state, nullptr);
    char line[1024];
    int n = delivery_trace_line(line, sizeof line, in, ctl.decision);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(h.rule, delivery_rule_name(ctl.decision.rule));
    traced++;
  };
  SimResult r = run_link_sim(c, real_delivery_controller(state));
  EXPECT_EQ(traced, static_cast<int>(r.history.size()));
  for (const SimStepRecord &h : r.history) {
    ASSERT_GE(h.target, c.min_bitrate);
    ASSERT_LE(h.target, c.max_bitrate);
  }
  EXPECT_EQ(r.sender_drops, 0);
  EXPECT_GT(r.use, 0.3);
}

// A burst sent unpaced waits at the bottleneck, and what is over its queue
// is lost there; paced under the capacity, the same burst is not.
TEST(LinkSimFixed, UnpacedKeyframeOverTheQueueLosesItsExcess)
{
  struct Case {
    int64_t maxbw;
    int queue;
    bool loses;
  };
  // a keyframe at 8 Mbit/s: 8 mean frames of 28 kB, 172 payloads
  const Case cases[] = {{-1, 100, true}, {-1, 200, false}, {0, 100, false}};
  for (const Case &k : cases) {
    LinkSimConfig c = schedule_config("0:10", 10);
    c.queue_packets = k.queue;
    c.encoder.first_frame_ms = 40;
    SimResult r = run_fixed(c, 8000000, k.maxbw);
    SCOPED_TRACE(k.maxbw);
    SCOPED_TRACE(k.queue);
    if (k.loses) {
      // five keyframes, each over the queue by 70, and some of their
      // repairs, sent unpaced too, behind what is left of the queue
      EXPECT_GT(r.bottleneck_drops, 5 * 60);
      EXPECT_LT(r.bottleneck_drops, 5 * 110);
    } else {
      EXPECT_EQ(r.bottleneck_drops, 0);
    }
    // repaired in time all the same
    EXPECT_EQ(r.late_payloads, 0);
  }
}

// An outage longer than the latency: what is taken in it comes too late,
// the sender drops it, the receiver acknowledges past it, and the link
// carries the stream again after it.
TEST(LinkSimFixed, OutageLongerThanTheLatencyThenRecovers)
{
  LinkSimConfig c = schedule_config("0:5 10:0 14:5", 30);
  c.encoder.first_frame_ms = 40;
  SimResult r = run_fixed(c, 2000000);
  EXPECT_GT(r.sender_drops, 0);
  int64_t late_before = 0, late_in = 0, late_after = 0;
  for (size_t w = 0; w < r.window_late_payloads.size(); ++w) {
    double t = static_cast<double>(w) / 10;
    (t < 8 ? late_before : t < 14 ? late_in : late_after) += r.window_late_payloads[w];
  }
  EXPECT_EQ(late_before, 0);
  // most of the 4 s of the outage, at 0.85 of 2 Mbit/s
  double outage_payloads = 4 * 0.85 * 2000000 / 8 / kSrtPktSize;
  EXPECT_GT(static_cast<double>(late_in), outage_payloads * 0.4);
  EXPECT_LT(static_cast<double>(late_in), outage_payloads * 1.2);
  // the backlog over the link's room once it is back: nothing from 2 s on
  int64_t late_settled = 0;
  for (size_t w = 160; w < r.window_late_payloads.size(); ++w)
    late_settled += r.window_late_payloads[w];
  EXPECT_EQ(late_settled, 0);
  double got = 0;
  for (size_t w = 200; w < 280; ++w)
    got += r.window_payload_bytes[w];
  EXPECT_NEAR(got * 8 / 8 / 2000000, 0.85, 0.05);
  const SimStepRecord &last = r.history.back();
  EXPECT_LT(last.snd_data, 60);
}
