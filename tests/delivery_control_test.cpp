// Unit tests of the delivery controller: its step over made-up links, its windowed RTT minimum, a recorded run replayed.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "delivery_control.hpp"

namespace {

constexpr int kPkt = kSrtPktSize;
constexpr double kPktBits = kPkt * 8.0;
constexpr uint64_t kStepMs = 20;

// A link driven step by step: the counters that libsrt and the sender would
// show when deliver_bps of payload is acknowledged, with unsent payloads
// waiting for the pacing and in_flight sent and not yet acknowledged.
struct Link {
  DeliveryState s;
  DeliveryInputs in;
  double delivered = 0; // payloads, with the fraction carried over
  std::vector<DeliveryDecision> decisions;

  Link()
  {
    // past the start: these are the rules of a running link
    s.started = true;
    in.now = 100000;
    in.ms_rtt = 80;
    in.cur_bitrate = 4000000;
    in.min_bitrate = 500000;
    in.max_bitrate = 8000000;
  }

  DeliveryDecision step(double deliver_bps, double rtt, int unsent, int in_flight, int lost = 0)
  {
    in.now += kStepMs;
    delivered += deliver_bps * kStepMs / 1000 / kPktBits;
    int64_t acked = static_cast<int64_t>(delivered);
    // libsrt's send buffer: what waits unsent and what is in flight
    in.snd_data = unsent + in_flight;
    in.flight_size = in_flight;
    int64_t taken = acked + in_flight + unsent + in.snd_drop;
    int64_t unique = taken - unsent - in.snd_drop;
    in.sent_total += (unique - in.sent_unique) + lost; // each loss is sent again
    in.sent_unique = unique;
    in.payloads_taken = taken;
    in.snd_loss += lost;
    in.ms_rtt = rtt;
    DeliveryDecision d = delivery_step(s, in);
    in.cur_bitrate = d.exact;
    decisions.push_back(d);
    return d;
  }

  void steps(int n, double deliver_bps, double rtt, int unsent, int in_flight, int lost = 0)
  {
    for (int i = 0; i < n; ++i)
      step(deliver_bps, rtt, unsent, in_flight, lost);
  }

  // The first decision since index from that is not a hold, else the last one.
  const DeliveryDecision &first_action(size_t from) const
  {
    for (size_t i = from; i < decisions.size(); ++i)
      if (decisions[i].rule != DeliveryRule::hold)
        return decisions[i];
    return decisions.back();
  }
};

// Packets in flight on a link of rate bps and RTT rtt ms.
int bdp(double bps, double rtt)
{
  return static_cast<int>(bps * rtt / 1000 / kPktBits);
}

// Three seconds of a quiet 4 Mbit/s link at 80 ms that the encoder fills,
// with the climb held off so that the rows start from 4000000.
void quiet_link(Link &l)
{
  l.s.next_climb = UINT64_MAX;
  l.steps(150, 4e6, 80, 2, bdp(4e6, 80));
}

struct Row {
  const char *name;
  std::function<void(Link &)> prepare; // after quiet_link
  std::function<void(Link &)> scenario;
  DeliveryRule rule; // the first decision of the scenario that is not a hold
  int lo;            // that decision's exact value lies in [lo, hi]
  int hi;
  bool capped; // SRT's pacing is capped at that decision
};

void PrintTo(const Row &r, std::ostream *os)
{
  *os << r.name;
}

void nothing(Link &) {}

void climb_allowed_probe_held(Link &l)
{
  l.s.next_climb = 0;
  l.s.next_probe = UINT64_MAX;
}

const Row kRows[] = {
    // Random loss: the packets kept for repair fill the send buffer, the RTT stays.
    {"a loss spike with no queue is no cut", nothing,
     [](Link &l) {
       l.steps(5, 4e6, 80, 2, 200, 10);
       l.steps(20, 4e6, 80, 2, 250);
     },
     DeliveryRule::hold, 4000000, 4000000, false},
    // The encoder starts at the maximum: the router's queue is full before
    // the first RTT sample, the floor holds it, the queue drops half of what
    // is sent, and ten RTTs' worth waits in flight for repair.
    {"a queue full from the first RTT sample on is an overload", nothing,
     [](Link &l) { l.steps(40, 4e6, 80, 2, 10 * bdp(4e6, 80), 4); }, DeliveryRule::recover, 1500000, 3600000, true},
    // 3 % loss: 1 of 7.6 payloads per step, every fifth step
    {"a full send buffer of packets kept for repair is no cut", nothing,
     [](Link &l) {
       for (int i = 0; i < 50; ++i)
         l.step(4e6, 81, 2, 600, i % 5 == 0 ? 1 : 0);
     },
     DeliveryRule::hold, 4000000, 4000000, false},
    // 8 -> 2: the router queue fills, drops runs of packets, the RTT rises.
    {"loss during a capacity change recovers toward the new rate", nothing,
     [](Link &l) {
       l.steps(15, 2e6, 85, 2, bdp(4e6, 80));
       for (int i = 0; i < 10; ++i)
         l.step(2e6, 90 + 3 * i, 4, bdp(4e6, 80) + 5 * i, 6);
     },
     DeliveryRule::recover, 1500000, 1800000, true},
    // The acknowledgements stand still behind a lost packet while the
    // router's queue overflows and the flight grows past four RTTs' worth:
    // no waiting for an overload's 500 ms; the cut is the stall's 15 %, the
    // rate read before the stall being stale.
    {"a queue that overflows inside a stall recovers at once", nothing,
     [](Link &l) {
       for (int i = 0; i < 25; ++i)
         l.step(0, 80, 2, bdp(4e6, 80) + 8 * i, 3);
     },
     DeliveryRule::recover, 3350000, 3450000, true},
    // htb and a byte fifo on the sender's own interface: nothing is lost,
    // the acknowledgements of acknowledgements wait in it as well.
    {"a standing sender-side queue recovers below the rate to drain it", nothing,
     [](Link &l) {
       for (int i = 0; i < 30; ++i)
         l.step(4e6, 80 + std::min(60, 4 * i), 2, bdp(4e6, 80 + std::min(60, 4 * i)));
     },
     DeliveryRule::recover, 3300000, 3550000, true},
    // 4 -> 1 Mbit/s: the queue shows within 200 ms, when the 250 ms window
    // still holds some of the old rate; the one cut takes the most of it
    {"a capacity drop cuts to the delivery rate at once, not in steps", nothing,
     [](Link &l) {
       for (int i = 0; i < 30; ++i)
         l.step(1e6, 80 + std::min(120, 6 * i), 3, bdp(4e6, 80) + 10 * i);
     },
     DeliveryRule::recover, 450000, 1500000, true},
    // 4 Mbit/s: a keyframe of 45 payloads waits about 120 ms for the pacing.
    {"a keyframe burst on an idle link is no cut", nothing,
     [](Link &l) {
       for (int unsent : {45, 40, 32, 24, 16, 8, 2, 2, 2, 2})
         l.step(4e6, 80, unsent, bdp(4e6, 80));
     },
     DeliveryRule::hold, 4000000, 4000000, false},
    // 500 kbit/s: 25 payloads wait over half a second, still no cut.
    {"a keyframe at 500 kbit/s is no cut",
     [](Link &l) {
       l.in.cur_bitrate = 500000;
       l.steps(50, 5e5, 80, 1, bdp(5e5, 80));
     },
     [](Link &l) {
       for (int unsent = 25; unsent > 0; unsent -= 1)
         l.step(5e5, 80, unsent, bdp(5e5, 80));
     },
     DeliveryRule::hold, 500000, 500000, false},
    {"climb with headroom", [](Link &l) { l.s.next_climb = 0; }, [](Link &l) { l.steps(1, 4e6, 80, 2, 40); },
     DeliveryRule::climb, 5600000, 5600000, false},
    {"climb slows near the last congestion's rate",
     [](Link &l) {
       l.s.next_climb = 0;
       l.s.congestion_bps = 4.5e6;
       l.s.congestion_at = l.in.now - 1000;
     },
     [](Link &l) { l.steps(1, 4e6, 80, 2, 40); }, DeliveryRule::climb_near, 4400000, 4400000, false},
    {"a congestion forgotten after five seconds no longer slows the climb",
     [](Link &l) {
       l.s.next_climb = 0;
       l.s.congestion_bps = 4.5e6;
       l.s.congestion_at = l.in.now - 6000;
     },
     [](Link &l) { l.steps(1, 4e6, 80, 2, 40); }, DeliveryRule::climb, 5600000, 5600000, false},
    // the probe, which would act after a second of this, is held off as the climb was
    {"no climb with the RTT 10 ms over its minimum", climb_allowed_probe_held,
     [](Link &l) { l.steps(30, 4e6, 90, 2, 40); }, DeliveryRule::hold, 4000000, 4000000, false},
    {"no climb with a standing unsent backlog", climb_allowed_probe_held,
     [](Link &l) { l.steps(30, 4e6, 80, 80, 40); }, DeliveryRule::hold, 4000000, 4000000, false},
    // the climb timer runs for 200 ms more, so the losses make an episode first
    {"no climb during a loss episode", [](Link &l) { l.s.next_climb = l.in.now + 200; },
     [](Link &l) { l.steps(30, 4e6, 80, 2, 40, 4); }, DeliveryRule::hold, 4000000, 4000000, false},
    // A still picture: the encoder has sent 2 Mbit/s of its 4 for 2 s; 1.5 x
    // 2 is under the target, so only the small step is left.
    {"the climb stays within 1.5 x what the encoder gives; the small step otherwise",
     [](Link &l) {
       l.steps(100, 2e6, 80, 2, 20);
       l.s.next_climb = 0;
     },
     [](Link &l) { l.steps(1, 2e6, 80, 2, 20); }, DeliveryRule::small_step, 4163333, 4163333, false},
    {"an RTT of a third of the latency resets to half the delivery rate", nothing,
     [](Link &l) { l.steps(1, 4e6, 666, 2, 40); }, DeliveryRule::reset, 1950000, 2050000, true},
    // the backlog waits for the pacing, not in the network: it is drained first
    {"a new payload's delay over a third of the latency for 200 ms drains", nothing,
     [](Link &l) { l.steps(15, 4e6, 80, 260, 40); }, DeliveryRule::drain, 4000000, 4000000, false},
    {"that delay with a queue in the network resets and caps the pacing", nothing,
     [](Link &l) { l.steps(15, 4e6, 100, 260, 40); }, DeliveryRule::reset, 1950000, 2050000, true},
    {"that delay for one step alone does not reset", nothing,
     [](Link &l) {
       l.steps(1, 4e6, 80, 260, 40);
       l.steps(15, 4e6, 80, 2, 40);
     },
     DeliveryRule::hold, 4000000, 4000000, false},
};

class DeliveryTable : public testing::TestWithParam<Row> {};

TEST_P(DeliveryTable, FirstDecision)
{
  const Row &row = GetParam();
  Link l;
  quiet_link(l);
  ASSERT_EQ(l.first_action(0).rule, DeliveryRule::hold) << "the quiet link itself acted";
  row.prepare(l);
  size_t from = l.decisions.size();
  row.scenario(l);
  const DeliveryDecision &d = l.first_action(from);
  EXPECT_STREQ(delivery_rule_name(d.rule), delivery_rule_name(row.rule))
      << "rate " << d.sig.rate_bps << ", excess " << d.sig.rtt_excess << " ms, loss episode " << d.sig.loss_episode
      << ", in flight " << d.sig.in_flight << ", unsent wait " << d.sig.unsent_wait_ms << " ms";
  EXPECT_GE(d.exact, row.lo);
  EXPECT_LE(d.exact, row.hi);
  EXPECT_EQ(d.applied, d.exact / 100000 * 100000);
  EXPECT_EQ(d.maxbw > 0, row.capped) << d.maxbw;
}

INSTANTIATE_TEST_SUITE_P(Rules, DeliveryTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) {
                           std::string name;
                           for (const char *c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// A fresh state: libsrt's placeholder RTT, no rate yet, the encoder at the
// maximum. Nothing acts before the link is measured.
TEST(DeliveryStep, StartUpWaitsForAMeasurement)
{
  Link l;
  l.in.cur_bitrate = 8000000;
  l.steps(10, 0, 100, 40, 0);
  for (const DeliveryDecision &d : l.decisions) {
    EXPECT_EQ(d.rule, DeliveryRule::hold);
    EXPECT_EQ(d.exact, 8000000);
    EXPECT_EQ(d.sig.rtt_floor, 0) << "the placeholder is no minimum";
  }
  // then a link of 6 Mbit/s under an encoder at 8: the queue shows in the
  // RTT and the first action is a recovery toward what arrives
  for (int i = 0; i < 40; ++i)
    l.step(6e6, 40 + 3 * i, 10, bdp(6e6, 40) + 3 * i);
  const DeliveryDecision &d = l.first_action(10);
  EXPECT_EQ(d.rule, DeliveryRule::recover);
  EXPECT_GT(d.exact, 4000000);
  EXPECT_LE(d.exact, 5400000);
}

TEST(DeliveryStep, RecoveryCapsThePacingUntilTheQueueIsGone)
{
  Link l;
  quiet_link(l);
  for (int i = 0; i < 20; ++i)
    l.step(3e6, 80 + 4 * i, 3, bdp(3e6, 80 + 4 * i));
  const DeliveryDecision &cut = l.first_action(150);
  ASSERT_EQ(cut.rule, DeliveryRule::recover);
  l.s.next_climb = 0;
  // the cap is 95 % of the delivery rate on the wire, headers included
  EXPECT_NEAR(static_cast<double>(cut.maxbw), 0.95 * cut.sig.rate_bps / 8 * (kPkt + 44) / kPkt, 1);
  EXPECT_NEAR(cut.sig.rate_bps, 3e6, 1e5);

  // the queue drains: the cap stays until the RTT is back near its floor
  size_t from = l.decisions.size();
  for (int i = 0; i < 40; ++i)
    l.step(3e6, std::max(80.0, 156 - 4.0 * i), 3, bdp(3e6, 80));
  size_t released = from;
  while (released < l.decisions.size() && l.decisions[released].rule != DeliveryRule::release) {
    EXPECT_GT(l.decisions[released].maxbw, 0);
    EXPECT_LE(l.decisions[released].exact, cut.exact);
    ++released;
  }
  ASSERT_LT(released, l.decisions.size()) << "the recovery never ended";
  EXPECT_EQ(l.decisions[released].maxbw, 0);
  EXPECT_EQ(l.decisions.back().maxbw, 0);
  // and once the link has had headroom for 300 ms the climb starts again
  l.steps(20, 3e6, 80, 2, bdp(3e6, 80));
  EXPECT_EQ(l.decisions.back().maxbw, 0);
  bool climbed = false;
  for (size_t i = released; i < l.decisions.size(); ++i)
    climbed = climbed || l.decisions[i].rule == DeliveryRule::climb_near || l.decisions[i].rule == DeliveryRule::climb;
  EXPECT_TRUE(climbed);
}

// Capped at a rate measured under the cap, a backlog could never go: the cap
// is lifted when the network's queue is gone, the recovery ends with the backlog.
TEST(DeliveryStep, CapLiftsWithTheQueueAndTheRecoveryEndsWithTheBacklog)
{
  Link l;
  quiet_link(l);
  for (int i = 0; i < 20; ++i)
    l.step(3e6, 80 + 4 * i, 3, bdp(3e6, 80 + 4 * i));
  ASSERT_EQ(l.first_action(150).rule, DeliveryRule::recover);
  ASSERT_GT(l.decisions.back().maxbw, 0);
  // the RTT is back at its floor, 100 payloads (350 ms) still wait unsent
  l.steps(10, 3e6, 80, 100, bdp(3e6, 80));
  const DeliveryDecision &waiting = l.decisions.back();
  EXPECT_EQ(waiting.rule, DeliveryRule::hold);
  EXPECT_TRUE(l.s.recovering);
  EXPECT_EQ(waiting.maxbw, 0);
  EXPECT_GT(waiting.inputbw, 0) << "paced by the input rate again";
  // and no slower than the cap was, so that the backlog can go
  EXPECT_GE(static_cast<double>(waiting.inputbw), 0.95 * waiting.sig.rate_bps / 8 * (kPkt + 44) / kPkt * 0.95);
  // the backlog goes: the recovery ends
  l.steps(5, 3e6, 80, 3, bdp(3e6, 80));
  bool released = false;
  for (size_t i = l.decisions.size() - 5; i < l.decisions.size(); ++i)
    released = released || l.decisions[i].rule == DeliveryRule::release;
  EXPECT_TRUE(released);
  EXPECT_FALSE(l.s.recovering);
}

// While more is in flight than the link carries in one RTT the recovery
// follows the falling rate down, at most every 250 ms.
TEST(DeliveryStep, RecoveryLowersWhileTheLinkStaysOverfull)
{
  Link l;
  quiet_link(l);
  for (int i = 0; i < 20; ++i)
    l.step(2e6, 80 + 5 * i, 3, bdp(4e6, 80) + 4 * i);
  ASSERT_EQ(l.first_action(150).rule, DeliveryRule::recover);
  size_t from = l.decisions.size();
  l.steps(40, 1e6, 160, 3, bdp(4e6, 80) + 60);
  uint64_t last_lower = 0;
  int lowers = 0;
  for (size_t i = from; i < l.decisions.size(); ++i) {
    if (l.decisions[i].rule != DeliveryRule::recover_lower)
      continue;
    uint64_t at = l.in.now - (l.decisions.size() - 1 - i) * kStepMs;
    // 250 ms apart, unless the rate fell under 60 % of the bitrate
    if (last_lower != 0 && at - last_lower < 250) {
      EXPECT_TRUE(l.decisions[i].exact < l.decisions[i - 1].exact * 0.6 || l.decisions[i].exact == l.in.min_bitrate);
    }
    last_lower = at;
    ++lowers;
  }
  EXPECT_GE(lowers, 1);
  EXPECT_LE(l.decisions.back().exact, 900000);
  EXPECT_GT(l.decisions.back().maxbw, 0);
}

// A recovery begun by a queue that fills: the RTT 4 ms higher each step.
void recovery_on_a_filling_queue(Link &l)
{
  quiet_link(l);
  for (int i = 0; i < 20; ++i)
    l.step(3e6, 80 + 4 * i, 3, bdp(3e6, 80 + 4 * i));
}

// libsrt moves its smoothed RTT by 1/8 of each sample, and under random loss
// samples come only a few a second: the smoothed RTT of a queue that has gone
// falls for seconds. The samples read back from its changes end the
// recovery, and the climb starts, long before it is down; a queue that
// stands in them holds the recovery.
TEST(DeliveryStep, RecoveryEndsOnTheRttSamplesWhileTheSmoothedRttStillFalls)
{
  for (double sample : {80.0, 150.0}) {
    SCOPED_TRACE(sample);
    Link l;
    recovery_on_a_filling_queue(l);
    ASSERT_EQ(l.first_action(150).rule, DeliveryRule::recover);
    l.s.next_climb = 0;
    double smoothed = l.in.ms_rtt;
    size_t from = l.decisions.size();
    std::vector<double> rtts;
    // a sample every 200 ms
    for (int i = 0; i < 60; ++i) {
      if (i % 10 == 0)
        smoothed = smoothed * 7 / 8 + sample / 8;
      l.step(3e6, smoothed, 3, bdp(3e6, sample));
      rtts.push_back(smoothed);
    }
    size_t released = from;
    while (released < l.decisions.size() && l.decisions[released].rule != DeliveryRule::release)
      ++released;
    bool climbed = false;
    for (size_t i = from; i < l.decisions.size(); ++i)
      climbed = climbed || l.decisions[i].rule == DeliveryRule::climb || l.decisions[i].rule == DeliveryRule::climb_near;
    if (sample == 80.0) {
      // on the second sample at the floor, 200 ms in: the smoothed RTT is
      // still 57 ms over it
      ASSERT_LT(released, from + 12) << "the recovery waited on the smoothed RTT";
      EXPECT_NEAR(l.decisions[released].sig.rtt_sample, 80, 0.01);
      EXPECT_LT(l.decisions[released].sig.rtt_excess, 1);
      EXPECT_GT(rtts[released - from], 130);
      EXPECT_TRUE(climbed);
      EXPECT_EQ(l.decisions.back().maxbw, 0);
    } else {
      EXPECT_EQ(released, l.decisions.size()) << "released with 70 ms of queue in the samples";
      EXPECT_FALSE(climbed);
      EXPECT_TRUE(l.s.recovering);
      EXPECT_GT(l.decisions.back().sig.rtt_excess, 60);
    }
  }
}

// The capacity falls while a lost packet holds the acknowledgement point:
// after the stall the windows read anything, so the recovery lowers only
// while the RTT samples show a deep queue, and by 15 % at most; the pacing
// cap keeps the new bitrate.
TEST(DeliveryStep, NearAStallTheRecoveryLowersOnlyWithAQueueInTheSamples)
{
  for (bool queue : {true, false}) {
    SCOPED_TRACE(queue ? "a queue in the samples" : "the samples at the floor");
    Link l;
    recovery_on_a_filling_queue(l);
    ASSERT_TRUE(l.s.recovering);
    const int before = l.in.cur_bitrate;
    // 300 ms of stall, the RTT frozen, the flight growing at the send rate
    int flight = bdp(3e6, 156);
    for (int i = 0; i < 15; ++i)
      l.step(0, 156, 3, flight += 5);
    ASSERT_TRUE(l.decisions.back().sig.stalled);
    size_t from = l.decisions.size();
    // then the acknowledgements come at 1 Mbit/s; the samples say whether a queue stands
    double smoothed = 156;
    for (int i = 0; i < 15; ++i) {
      smoothed = smoothed * 7 / 8 + (queue ? 400.0 : 80.0) / 8;
      l.step(1e6, smoothed, 3, flight);
    }
    size_t lowered = from;
    while (lowered < l.decisions.size() && l.decisions[lowered].rule != DeliveryRule::recover_lower)
      ++lowered;
    if (!queue) {
      // the first step still has the queue's last sample from before the
      // stall beside the new one; from the second sample at the floor on, no lowering
      for (size_t i = from + 1; i < l.decisions.size(); ++i)
        EXPECT_NE(l.decisions[i].rule, DeliveryRule::recover_lower) << "lowered with no queue in the samples, step " << i - from;
      continue;
    }
    ASSERT_LT(lowered, l.decisions.size()) << "the recovery waited for the stall's windows";
    const DeliveryDecision &d = l.decisions[lowered];
    const int prior = lowered > 0 ? l.decisions[lowered - 1].exact : before;
    EXPECT_LT(d.exact, prior);
    EXPECT_GE(d.exact, static_cast<int>(0.85 * prior) - 1);
    EXPECT_GE(static_cast<double>(d.maxbw), 0.95 * d.exact / 8 - 1) << "the cap strangles the new bitrate";
  }
}

// Inside a stall nothing new comes from the acknowledgements or the RTT; a
// loss episode there is a router's queue that overflows. The recovery lowers
// by 15 % every 250 ms and caps the pacing at the new bitrate; not for a
// stall with only random loss in it, not at the minimum, and not while
// payloads wait unsent (capped, they would wait longer).
TEST(DeliveryStep, ALossEpisodeInsideAStallLowersTheRecovery)
{
  struct Case {
    const char *name;
    int lost;   // per step, of about 8 sent
    int unsent;
    bool at_minimum;
    bool lowers;
  };
  for (const Case &c : {Case{"overflow", 3, 3, false, true}, Case{"no loss episode", 0, 3, false, false},
                        Case{"at the minimum", 3, 3, true, false}, Case{"a backlog unsent", 3, 60, false, false}}) {
    SCOPED_TRACE(c.name);
    Link l;
    recovery_on_a_filling_queue(l);
    ASSERT_TRUE(l.s.recovering);
    if (c.at_minimum)
      l.in.min_bitrate = static_cast<int>(l.in.cur_bitrate * 0.9);
    int flight = bdp(3e6, 156);
    size_t from = l.decisions.size();
    // 600 ms of stall
    for (int i = 0; i < 30; ++i)
      l.step(0, 156, c.unsent, flight += 5, c.lost);
    std::vector<size_t> lowers;
    for (size_t i = from; i < l.decisions.size(); ++i)
      if (l.decisions[i].rule == DeliveryRule::recover_lower)
        lowers.push_back(i);
    if (!c.lowers) {
      EXPECT_TRUE(lowers.empty());
      for (size_t i = from; i < l.decisions.size(); ++i)
        EXPECT_EQ(l.decisions[i].rule, DeliveryRule::hold) << delivery_rule_name(l.decisions[i].rule);
      continue;
    }
    ASSERT_GE(lowers.size(), 2u);
    EXPECT_LE(lowers.size(), 3u) << "more often than every 250 ms";
    for (size_t i : lowers) {
      const DeliveryDecision &d = l.decisions[i];
      EXPECT_TRUE(d.sig.stalled);
      EXPECT_NEAR(d.exact, 0.85 * l.decisions[i - 1].exact, 1);
      EXPECT_NEAR(static_cast<double>(d.maxbw), 0.95 * d.exact / 8 * (kPkt + 44) / kPkt, 2);
    }
  }
}

// The probe climbs where the climb's own headroom does not hold, once
// nothing has said "congested" for a second; not with a queue over the early
// limit, in a loss episode or at the maximum.
TEST(DeliveryStep, ProbeAfterASecondOfCalm)
{
  struct Case {
    const char *name;
    double rtt;
    int unsent;
    int lost; // per step
    int max_bitrate;
    bool probes;
  };
  const Case cases[] = {
      {"an RTT 12 ms over its floor", 92, 2, 0, 8000000, true},
      // 210 ms at 4 Mbit/s: over a keyframe's wait, under half the reset limit
      {"a backlog of 80 payloads unsent", 80, 80, 0, 8000000, true},
      {"an RTT 30 ms over its floor", 110, 2, 0, 8000000, false},
      {"a loss episode", 80, 2, 3, 8000000, false},
      {"at the maximum", 92, 2, 0, 4000000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    quiet_link(l);
    l.s.next_climb = 0;
    l.in.max_bitrate = c.max_bitrate;
    // 100 ms of a queue over the early limit, not yet held long enough to recover
    l.steps(5, 4e6, 120, 2, bdp(4e6, 80));
    size_t calm_from = l.decisions.size();
    l.steps(75, 4e6, c.rtt, c.unsent, bdp(4e6, 80), c.lost);
    size_t probe = l.decisions.size();
    for (size_t i = calm_from - 5; i < l.decisions.size(); ++i) {
      EXPECT_NE(l.decisions[i].rule, DeliveryRule::climb) << "step " << i;
      if (probe == l.decisions.size() && l.decisions[i].rule == DeliveryRule::probe)
        probe = i;
    }
    if (!c.probes) {
      EXPECT_EQ(probe, l.decisions.size()) << "probed at step " << probe - calm_from;
      continue;
    }
    ASSERT_LT(probe, l.decisions.size()) << "no probe";
    EXPECT_GE(probe - calm_from, 49u) << "before a second of calm";
    EXPECT_LE(probe - calm_from, 51u);
    EXPECT_NEAR(l.decisions[probe].exact, 1.15 * l.decisions[probe - 1].exact, 1);
    EXPECT_EQ(l.decisions[probe].maxbw, 0);
  }
}

// A climb puts the probe off for a second: right after climbs the queue is
// not yet in the RTT, and a probe on top of them overshot.
TEST(DeliveryStep, AClimbPutsTheProbeOff)
{
  Link l;
  quiet_link(l);
  l.s.next_climb = 0;
  l.step(4e6, 80, 2, bdp(4e6, 80));
  ASSERT_EQ(l.decisions.back().rule, DeliveryRule::climb);
  size_t climbed = l.decisions.size() - 1;
  // calm, but 12 ms over the floor: no more climbs, the probe in a second
  l.steps(75, 4e6, 92, 2, bdp(4e6, 80));
  size_t probe = climbed + 1;
  while (probe < l.decisions.size() && l.decisions[probe].rule != DeliveryRule::probe)
    ++probe;
  ASSERT_LT(probe, l.decisions.size()) << "no probe";
  EXPECT_GE(probe - climbed, 50u) << "probed within a second of the climb";
}

// A backlog unsent with no queue in the network waits for the pacing: it is
// drained at the link's rate, the bitrate kept, for a second; a backlog that
// still grows, or one that outlasts the drain, is cut to half the delivery rate.
TEST(DeliveryStep, ABacklogWithNoQueueIsDrainedBeforeACut)
{
  struct Case {
    const char *name;
    int growth; // payloads more unsent each step
    size_t reset_after; // steps from the first late step
  };
  const double drain_pacing = 2 * 4e6 / 8 * (kPkt + 44) / kPkt;
  for (const Case &c : {Case{"a backlog that stands", 0, 60}, Case{"a backlog that grows", 2, 10}}) {
    SCOPED_TRACE(c.name);
    Link l;
    quiet_link(l);
    size_t from = l.decisions.size();
    // 260 payloads: 680 ms at 4 Mbit/s, with the RTT over a third of 2000 ms
    for (int i = 0; i < 80; ++i)
      l.step(4e6, 80, 260 + c.growth * i, bdp(4e6, 80));
    size_t reset = from;
    while (reset < l.decisions.size() && l.decisions[reset].rule != DeliveryRule::reset) {
      const DeliveryDecision &d = l.decisions[reset];
      EXPECT_EQ(d.exact, 4000000) << "step " << reset - from;
      if (d.rule == DeliveryRule::drain) {
        EXPECT_GE(static_cast<double>(d.inputbw), drain_pacing - 1) << "step " << reset - from;
      }
      ++reset;
    }
    ASSERT_LT(reset, l.decisions.size()) << "never cut";
    // late from the first step, after 200 ms
    EXPECT_GE(reset - from, c.reset_after);
    EXPECT_LE(reset - from, c.reset_after + 2);
    EXPECT_NEAR(l.decisions[reset].exact, 2e6, 1e5);
    EXPECT_EQ(l.decisions[reset].maxbw, 0) << "no queue in the network to cap for";
  }
}

// The encoder follows a climb with a lag: each step delivers what was asked
// 250 ms before. The climb still goes by a quarter or more every 250 ms, where a
// ceiling of 1.5 x the windows' rate held it to x1.33-1.50 a second.
TEST(DeliveryStep, TheClimbIsNotHeldByWindowsThatLagIt)
{
  Link l;
  quiet_link(l);
  l.in.cur_bitrate = 1000000;
  l.steps(150, 0.9e6, 80, 2, bdp(1e6, 80));
  l.s.next_climb = 0;
  std::vector<int> asked(100, 1000000);
  size_t from = l.decisions.size();
  for (int i = 0; i < 50; ++i) {
    double lagged = 0.9 * asked[asked.size() - 13];
    l.step(lagged, 80, 2, bdp(lagged, 80));
    asked.push_back(l.in.cur_bitrate);
  }
  EXPECT_GE(l.decisions.back().exact, 1000000 * 1.25 * 1.25 * 1.25) << "slower than x1.25 per 250 ms";
  for (size_t i = from; i < l.decisions.size(); ++i)
    EXPECT_NE(l.decisions[i].rule, DeliveryRule::small_step) << "step " << i - from;
}

// x264 at 400 kbit/s: a burst around each keyframe, every 2 s, and between
// them the windows read 110 kbit/s. What the encoder gave over 2 s is 90 % of
// its target: the climb is a climb, not the small step of a still picture.
TEST(DeliveryStep, KeyframeBurstsAtALowRateDoNotHoldTheClimb)
{
  Link l;
  l.s.next_climb = UINT64_MAX;
  l.in.min_bitrate = 300000;
  l.in.cur_bitrate = 400000;
  auto two_seconds = [&] {
    for (int i = 0; i < 100; ++i)
      l.step(i < 3 ? 8.5e6 : 1.1e5, 80, 1, 4);
  };
  two_seconds();
  two_seconds();
  ASSERT_LT(l.decisions.back().sig.rate_bps, 2e5);
  // one keyframe or two in the window
  EXPECT_GE(l.decisions.back().sig.follow_share, 0.75);
  l.s.next_climb = 0;
  size_t from = l.decisions.size();
  l.steps(1, 1.1e5, 80, 1, 4);
  EXPECT_EQ(l.first_action(from).rule, DeliveryRule::climb);
  EXPECT_GE(l.first_action(from).exact, 450000);
}

// What waits unsent comes from libsrt's send buffer less what is in flight,
// whatever its drop counter says: libsrt 1.5.1 undercounts its late drops,
// or counts drops of packets that had been sent.
TEST(DeliverySignals, UnsentIsTheSendBufferLessTheFlight)
{
  struct Case {
    const char *name;
    int snd_data;
    int flight;
    int64_t taken;
    int64_t sent_unique;
    int64_t snd_drop;
    int unsent;
  };
  const Case cases[] = {
      // 160 dropped late, 17 counted: taken - sent - dropped reads 143
      {"an empty buffer after late drops the counter missed", 0, 0, 10160, 10000, 17, 0},
      {"a buffer of packets in flight only", 3, 3, 10163, 10003, 17, 0},
      // every drop was of a packet already sent: taken - sent - dropped reads 0
      {"a backlog beside drops of sent packets", 94, 8, 13660, 13574, 252, 86},
      {"no drops, a backlog", 60, 40, 5020, 5000, 0, 20},
      // the flight is read a moment before the buffer level
      {"more in flight than the buffer holds", 5, 7, 5007, 5000, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryState s;
    DeliveryInputs in;
    in.now = 1000;
    in.snd_data = c.snd_data;
    in.flight_size = c.flight;
    in.payloads_taken = c.taken;
    in.sent_unique = c.sent_unique;
    in.sent_total = c.sent_unique;
    in.snd_drop = c.snd_drop;
    in.ms_rtt = 80;
    EXPECT_EQ(delivery_step(s, in).sig.unsent, c.unsent);
  }
}

// libsrt's counters as a sender shows them: an encoder at the bitrate asked
// for, a send buffer of unsent payloads and of payloads in flight, a link
// that acknowledges what it carries, and late drops of which libsrt's
// counter sees only some.
struct Sender {
  DeliveryState s;
  DeliveryInputs in;
  double produced = 0; // payloads, fractions carried over
  double carried = 0;
  int unsent = 0;
  int in_flight = 0;
  std::vector<DeliveryDecision> decisions;

  Sender()
  {
    in.now = 100000;
    in.ms_rtt = 80;
    in.cur_bitrate = 4000000;
    in.min_bitrate = 500000;
    in.max_bitrate = 8000000;
    s.started = true;
  }

  // One step of a link that carries link_bps; what it cannot carry waits
  // unsent behind one RTT's worth in flight.
  void step(double link_bps, double rtt)
  {
    in.now += kStepMs;
    produced += in.cur_bitrate * static_cast<double>(kStepMs) / 1000 / kPktBits;
    int fresh = static_cast<int>(produced);
    produced -= fresh;
    in.payloads_taken += fresh;
    unsent += fresh;
    carried += link_bps * static_cast<double>(kStepMs) / 1000 / kPktBits;
    int acked = std::min(in_flight, static_cast<int>(carried));
    in_flight -= acked;
    // a link with nothing to carry keeps no credit
    carried = in_flight > 0 ? carried - acked : 0;
    int room = std::max(0, bdp(link_bps, rtt) + 2 - in_flight);
    int sent = std::min(unsent, room);
    unsent -= sent;
    in_flight += sent;
    in.sent_unique += sent;
    in.sent_total += sent;
    in.snd_data = unsent + in_flight;
    in.flight_size = in_flight;
    in.ms_rtt = rtt;
    DeliveryDecision d = delivery_step(s, in);
    in.cur_bitrate = d.exact;
    decisions.push_back(d);
  }

  // libsrt drops what waits past the latency, its counter sees a tenth
  void drop_late(int n)
  {
    n = std::min(n, unsent);
    unsent -= n;
    in.snd_drop += n / 10;
  }
};

// A fade leaves a backlog that libsrt drops late, counting a tenth of it: no
// backlog stays behind in the controller, and it climbs back on the link.
TEST(DeliveryStep, LateDropsLeaveNoFrozenBacklog)
{
  Sender x;
  for (int i = 0; i < 100; ++i)
    x.step(4e6, 80);
  for (int i = 0; i < 75; ++i)
    x.step(3e5, 80 + std::min(200, 8 * i));
  ASSERT_GT(x.unsent, 100) << "the fade left no backlog";
  x.drop_late(x.unsent - 2);
  size_t after = x.decisions.size();
  for (int i = 0; i < 300; ++i)
    x.step(4e6, 80);
  // a step's worth of the encoder's output waits at most, for a second
  for (size_t i = after; i < after + 50; ++i)
    ASSERT_LE(x.decisions[i].sig.unsent, 4) << "step " << i - after;
  int highest = 0;
  for (size_t i = after; i < x.decisions.size(); ++i) {
    highest = std::max(highest, x.decisions[i].exact);
  }
  EXPECT_GE(highest, 3000000) << "held low for 6 s after the fade";
}

// A fade ends where it began: once the link carries much more than the
// bitrate again, the first climb after the recovery goes back toward the rate from
// before it, once, and to 80 % of what the link carried since at most.
TEST(DeliveryStep, ClimbBackAfterAFade)
{
  struct Case {
    const char *name;
    double after_bps; // what the link carries after the fade
    bool back;
  };
  for (const Case &c : {Case{"the capacity comes back", 4e6, true}, Case{"the capacity stays low", 1e6, false}}) {
    SCOPED_TRACE(c.name);
    Sender x;
    for (int i = 0; i < 150; ++i)
      x.step(4e6, 80);
    // the fade: 400 ms at 0.5 Mbit/s, the queue in the RTT
    for (int i = 0; i < 20; ++i)
      x.step(5e5, 80 + 15 * i);
    ASSERT_TRUE(x.s.recovering);
    size_t from = x.decisions.size();
    for (int i = 0; i < 150; ++i)
      x.step(c.after_bps, std::max(80.0, 365 - 30.0 * i));
    std::vector<size_t> backs;
    for (size_t i = from; i < x.decisions.size(); ++i)
      if (x.decisions[i].rule == DeliveryRule::climb_back)
        backs.push_back(i);
    ASSERT_LE(backs.size(), 1u) << "more than once per recovery";
    if (!c.back) {
      for (size_t i : backs)
        EXPECT_LE(x.decisions[i].exact, 0.9 * c.after_bps) << "climbed back to the link's capacity";
      continue;
    }
    ASSERT_EQ(backs.size(), 1u) << "no climb back";
    const DeliveryDecision &d = x.decisions[backs[0]];
    EXPECT_LE(backs[0] - from, 75u) << "more than 1.5 s after the fade";
    EXPECT_GE(d.exact, 1500000) << "no more than a climb's step";
    EXPECT_LE(d.exact, 0.75 * 4e6 + 1e5);
    EXPECT_EQ(d.maxbw, 0);
  }
}

// A fade cut the recovery's cap to its bottom; then a stall behind a lost
// packet holds the acknowledgements, with no loss episode: the cap lets the
// repairs through at half the rate from before the recovery at least, and
// takes the low cap back once the stall is over.
TEST(DeliveryStep, InsideAStallTheCapLetsTheRepairsThrough)
{
  Link l;
  quiet_link(l);
  for (int i = 0; i < 25; ++i)
    l.step(1e6, 80 + 8 * i, 3, bdp(4e6, 80) + 2 * i);
  ASSERT_TRUE(l.s.recovering);
  const DeliveryDecision &low = l.decisions.back();
  ASSERT_GT(low.maxbw, 0);
  ASSERT_LT(static_cast<double>(low.maxbw), 0.4 * 4e6 / 8) << "the fade left no low cap";
  const double half_before = 0.5 * 4e6 / 8 * (kPkt + 44) / kPkt;
  int flight = l.decisions.back().sig.in_flight;
  for (int i = 0; i < 15; ++i)
    l.step(0, 280, 3, flight += 3);
  for (size_t i = l.decisions.size() - 10; i < l.decisions.size(); ++i) {
    ASSERT_TRUE(l.decisions[i].sig.stalled);
    EXPECT_GE(static_cast<double>(l.decisions[i].maxbw), half_before * 0.95) << "step " << i;
  }
  l.step(1e6 * 16, 280, 3, bdp(1e6, 280));
  EXPECT_LT(static_cast<double>(l.decisions.back().maxbw), 0.4 * 4e6 / 8);
}

TEST(DeliveryStep, LimitsAndReloadClamp)
{
  Link l;
  quiet_link(l);
  l.in.max_bitrate = 2500000; // a reload lowered the maximum
  DeliveryDecision d = l.step(4e6, 80, 2, 40);
  EXPECT_EQ(d.exact, 2500000);
  EXPECT_EQ(d.applied, 2500000);
  l.in.min_bitrate = 6000000;
  l.in.max_bitrate = 300000;
  d = l.step(4e6, 80, 2, 40);
  EXPECT_EQ(d.exact, 6000000) << "the minimum wins when the limits cross";
}

TEST(DeliveryStep, StalledAcknowledgementsDoNotLowerTheRate)
{
  Link l;
  quiet_link(l);
  double before = l.decisions.back().sig.rate_bps;
  // a lost packet holds the acknowledgement point for 200 ms, then it jumps
  l.steps(10, 0, 80, 2, 60);
  for (size_t i = l.decisions.size() - 10; i < l.decisions.size(); ++i)
    EXPECT_GE(l.decisions[i].sig.rate_bps, before);
  for (size_t i = l.decisions.size() - 7; i < l.decisions.size(); ++i)
    EXPECT_TRUE(l.decisions[i].sig.stalled);
  l.step(4e6 * 11, 80, 2, 40); // the jump
  EXPECT_NEAR(l.decisions.back().sig.rate_bps, 4e6, 5e5);
}

// A recorded run, step by step: the counters and the RTT that libsrt gave
// (tests/data/, cut from the traces of the link benchmark). The decisions are
// the step's own, fed back as the current bitrate.
struct Recorded {
  std::vector<DeliveryInputs> steps;
  std::vector<DeliveryDecision> decisions;
};

Recorded replay(const std::string &name, int first_bitrate)
{
  Recorded r;
  std::ifstream f(std::string(KORVANTA_SOURCE_DIR) + "/tests/data/" + name);
  std::string line;
  if (!std::getline(f, line))
    return r;
  std::vector<std::string> header;
  std::stringstream names(line);
  for (std::string n; std::getline(names, n, ',');)
    header.push_back(n);
  // the recorded run was started at first_bitrate, which its inputs show
  DeliveryState s;
  s.started = true;
  int cur = first_bitrate;
  while (std::getline(f, line)) {
    std::map<std::string, double> v;
    std::stringstream fields(line);
    std::string x;
    for (size_t i = 0; i < header.size() && std::getline(fields, x, ','); ++i)
      v[header[i]] = std::stod(x);
    DeliveryInputs in;
    in.now = static_cast<uint64_t>(v["now_ms"]);
    in.snd_data = static_cast<int>(v["snd_data"]);
    in.flight_size = static_cast<int>(v["flight_size"]);
    in.payloads_taken = static_cast<int64_t>(v["payloads_taken"]);
    in.sent_unique = static_cast<int64_t>(v["sent_unique"]);
    in.sent_total = static_cast<int64_t>(v["sent_total"]);
    in.snd_drop = static_cast<int64_t>(v["snd_drop"]);
    in.snd_loss = static_cast<int64_t>(v["snd_loss"]);
    in.ms_rtt = v["rtt_ms"];
    in.min_bitrate = static_cast<int>(v["min_bitrate"]);
    in.max_bitrate = static_cast<int>(v["max_bitrate"]);
    in.cur_bitrate = cur;
    DeliveryDecision d = delivery_step(s, in);
    cur = d.exact;
    r.steps.push_back(in);
    r.decisions.push_back(d);
  }
  return r;
}

// 40 ms each way, 8 -> 2 Mbit/s one second into the recording, a 100-packet
// router queue: the cut comes within half a second, below the new capacity,
// with the pacing capped near it.
TEST(DeliveryReplay, CapacityDrop)
{
  Recorded r = replay("delivery_capacity_drop.csv", 6000000);
  ASSERT_GT(r.steps.size(), 100u);
  const uint64_t change = r.steps.front().now + 1000;
  size_t cut = r.steps.size();
  for (size_t i = 0; i < r.steps.size(); ++i) {
    if (r.steps[i].now < change) {
      EXPECT_NE(r.decisions[i].rule, DeliveryRule::reset) << "at " << r.steps[i].now;
      continue;
    }
    if (cut == r.steps.size() && r.decisions[i].exact <= 2000000)
      cut = i;
  }
  ASSERT_LT(cut, r.steps.size()) << "never under the new capacity";
  EXPECT_LE(r.steps[cut].now - change, 500u);
  EXPECT_GT(r.decisions[cut].maxbw, 0);
  EXPECT_LE(r.decisions[cut].maxbw, 2000000 / 8 * 1.1);
  // and it never climbs back over the capacity while the queue drains
  for (size_t i = cut; i < r.steps.size(); ++i)
    EXPECT_LE(r.decisions[i].exact, 2000000) << "at " << r.steps[i].now;
}

// 3 % random loss on a steady 5 Mbit/s link at 40 ms, the encoder climbing
// from 0.5 Mbit/s under the capacity, the RTT at its floor: every loss is
// repaired, nothing lowers the bitrate. (delivery_random_loss.csv, of the
// same link, begins with 99 payloads unsent, 1.6 s of wait that a count by
// libsrt's drop total hid: a cut is right there.)
TEST(DeliveryReplay, RandomLossIsNoCongestion)
{
  Recorded r = replay("delivery_random_loss_climb.csv", 1000000);
  ASSERT_GT(r.steps.size(), 150u);
  EXPECT_GT(r.steps.back().snd_loss - r.steps.front().snd_loss, 20) << "the recording holds losses";
  int prev = 1000000;
  int climbs = 0;
  for (size_t i = 0; i < r.steps.size(); ++i) {
    const DeliveryDecision &d = r.decisions[i];
    EXPECT_GE(d.exact, prev) << delivery_rule_name(d.rule) << " at " << r.steps[i].now;
    EXPECT_EQ(d.maxbw, 0);
    climbs += d.rule == DeliveryRule::climb || d.rule == DeliveryRule::climb_near || d.rule == DeliveryRule::small_step;
    prev = d.exact;
  }
  EXPECT_GE(climbs, 1) << "the loss leaves room for the climb";
}

// An unknown link is entered below the maximum, once, and the climb takes it
// from there: a table of limits against the bitrate in force.
TEST(DeliveryStart, FirstStepOnly)
{
  struct Case {
    const char *name;
    int min_bitrate, max_bitrate, cur_bitrate;
    int first; // the first step's exact bitrate
  };
  const Case cases[] = {
      {"the maximum in force", 300000, 8000000, 8000000, 2000000},
      {"a maximum under the start", 300000, 1500000, 1500000, 1500000},
      {"a minimum over the start", 3000000, 8000000, 8000000, 3000000},
      {"a bitrate already lower", 300000, 8000000, 1000000, 1000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.s = DeliveryState{};
    l.in.min_bitrate = c.min_bitrate;
    l.in.max_bitrate = c.max_bitrate;
    l.in.cur_bitrate = c.cur_bitrate;
    const DeliveryDecision first = l.step(0, 100, 0, 0);
    EXPECT_EQ(first.rule, DeliveryRule::start);
    EXPECT_EQ(first.exact, c.first);
    // on a link with room it is not repeated, and the climb goes on from it
    l.steps(100, c.first * 0.9, 80, 2, bdp(c.first * 0.9, 80));
    for (size_t i = 1; i < l.decisions.size(); ++i)
      EXPECT_NE(l.decisions[i].rule, DeliveryRule::start) << "step " << i;
    EXPECT_GE(l.in.cur_bitrate, c.first);
  }
  // from the maximum, a link with room is back at it within two seconds
  Link l;
  l.s = DeliveryState{};
  l.in.min_bitrate = 300000;
  l.in.max_bitrate = 8000000;
  l.in.cur_bitrate = 8000000;
  l.step(0, 100, 0, 0);
  for (int i = 0; i < 100 && l.in.cur_bitrate < 8000000; ++i)
    l.step(l.in.cur_bitrate * 0.9, 80, 2, bdp(l.in.cur_bitrate * 0.9, 80));
  EXPECT_EQ(l.in.cur_bitrate, 8000000);
}

TEST(DeliveryRttFloor, WindowedMinimum)
{
  DeliveryState s;
  DeliveryInputs in;
  in.cur_bitrate = 4000000;
  auto feed = [&](uint64_t now, double rtt) {
    in.now = now;
    in.ms_rtt = rtt;
    return delivery_step(s, in);
  };
  EXPECT_EQ(feed(1000, 100).sig.rtt_floor, 0);  // libsrt's placeholder
  EXPECT_EQ(feed(1020, 60).sig.rtt_floor, 60);  // the first measurement
  EXPECT_EQ(feed(1040, 100).sig.rtt_floor, 60); // 100 counts once measured
  EXPECT_EQ(feed(1060, 100).sig.rtt_excess, 40);
  // it holds through a queue of seconds, unlike a minimum that creeps up
  uint64_t t = 1060;
  for (; t < 30000; t += 20)
    feed(t, 90);
  EXPECT_EQ(delivery_rtt_floor(s, t), 60);
  // and lets go 30 s after it was seen
  for (; t < 31500; t += 20)
    feed(t, 90);
  EXPECT_EQ(delivery_rtt_floor(s, t), 90);
  // a lower sample takes over at once
  EXPECT_EQ(feed(t, 70).sig.rtt_floor, 70);
}

TEST(DeliveryTrace, OneFieldPerHeaderName)
{
  Link l;
  quiet_link(l);
  char line[640];
  int n = delivery_trace_line(line, sizeof line, l.s, l.in, l.decisions.back());
  ASSERT_GT(n, 0);
  ASSERT_LT(n, static_cast<int>(sizeof line));
  auto fields = [](const std::string &text) { return std::count(text.begin(), text.end(), ',') + 1; };
  EXPECT_EQ(fields(line), fields(kDeliveryTraceHeader));
  EXPECT_NE(std::string(line).find(",hold,4000000,4000000,0"), std::string::npos) << line;
}

// The trace's rule names are what the bench's reports and the design note
// go by: one name per rule, a word of the trace, each described in the note.
TEST(DeliveryTrace, RuleNames)
{
  std::ifstream f(std::string(KORVANTA_SOURCE_DIR) + "/docs/bitrate-control.md");
  std::stringstream note;
  note << f.rdbuf();
  const std::string text = note.str();
  const size_t rules_from = text.find("### The rules");
  const size_t rules_to = text.find("### Pacing");
  ASSERT_NE(rules_from, std::string::npos);
  ASSERT_NE(rules_to, std::string::npos);
  const std::string rules = text.substr(rules_from, rules_to - rules_from);
  std::set<std::string> seen;
  for (int r = static_cast<int>(DeliveryRule::start); r <= static_cast<int>(DeliveryRule::hold); ++r) {
    std::string name = delivery_rule_name(static_cast<DeliveryRule>(r));
    SCOPED_TRACE(name);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
    EXPECT_TRUE(seen.insert(name).second) << "two rules share a name";
    EXPECT_NE(rules.find("`" + name + "`"), std::string::npos) << "not among the note's rules";
  }
}

} // namespace
