// Unit tests of the delivery controller: its model and law over made-up links, a row per rule, recorded runs replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

  DeliveryTuning tuning = kDeliveryTuning;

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
    DeliveryDecision d = delivery_step(s, in, tuning);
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

// Three seconds of a 4 Mbit/s link at 80 ms that the encoder fills: two
// payloads wait for the pacing at every step, so every window is the link's.
void quiet_link(Link &l)
{
  l.steps(150, 4e6, 80, 2, bdp(4e6, 80));
}

// The same link at rate with the bitrate at it.
void quiet_link_at(Link &l, double rate, double rtt = 80)
{
  l.in.cur_bitrate = static_cast<int>(rate);
  l.steps(150, rate, rtt, 2, bdp(rate, rtt));
}

struct Row {
  const char *name;
  std::function<void(Link &)> scenario; // after quiet_link
  DeliveryRule rule;                    // the scenario's first decision that is not a hold, or hold
  int lo;                               // the last decision's exact value lies in [lo, hi]
  int hi;
};

void PrintTo(const Row &r, std::ostream *os)
{
  *os << r.name;
}

// A keyframe of unsent payloads on top of what the link carries, drained at
// the link's rate over the next steps.
void keyframe(Link &l, double rate, int payloads, double rtt_peak)
{
  const int per_step = std::max(1, static_cast<int>(rate * kStepMs / 1000 / kPktBits));
  int unsent = payloads;
  for (int i = 0; unsent > 2 && i < 200; ++i) {
    double rtt = 80 + (rtt_peak - 80) * unsent / payloads;
    l.step(rate, rtt, unsent, bdp(rate, rtt));
    unsent = std::max(2, unsent - per_step);
  }
  l.steps(10, rate, 80, 2, bdp(rate, 80));
}

// Each part of the law and each exception to it: a row where it acts, and
// beside it the row one step short of that, where it must not.
const Row kRows[] = {
    {"a link at its capacity holds", [](Link &l) { l.steps(10, 4e6, 80, 2, bdp(4e6, 80)); }, DeliveryRule::hold,
     4000000, 4000000},
    // the link's rate falls with a queue standing: followed, not cut under it
    {"a lower capacity is followed", [](Link &l) { l.steps(40, 3e6, 80, 2, bdp(3e6, 80)); }, DeliveryRule::follow,
     2700000, 3300000},
    {"a keyframe's queue within the budget is no cut", [](Link &l) { keyframe(l, 4e6, 60, 200); }, DeliveryRule::hold,
     4000000, 4000000},
    // 900 payloads at 4 Mbit/s: 2.4 s of drain, over a budget that the
    // burst itself shrinks to a quarter of the latency
    {"a queue past the budget is cut by the shortfall", [](Link &l) { l.step(4e6, 80, 900, bdp(4e6, 80)); },
     DeliveryRule::drain, 1900000, 2500000},
    {"a queue just within the budget is not", [](Link &l) { l.step(4e6, 80, 150, bdp(4e6, 80)); }, DeliveryRule::hold,
     4000000, 4000000},
    // the acknowledgement point stands still for 400 ms, past two RTTs:
    // the queue drains at the rate across the stall, a third of the link's
    {"a stall past two RTTs drains at the rate across it",
     [](Link &l) {
       for (int i = 0; i < 20; ++i)
         l.step(0, 80, 2, bdp(4e6, 80) + 8 * i);
     },
     DeliveryRule::stall, 1300000, 2000000},
    {"a stall of one repair is not", 
     [](Link &l) {
       for (int i = 0; i < 6; ++i)
         l.step(0, 80, 2, bdp(4e6, 80) + 8 * i);
     },
     DeliveryRule::hold, 4000000, 4000000},
    // the encoder keeps no queue in front of the link for 300 ms: its limit
    // is unknown, and the probe takes the target over the capacity, by up
    // to its share once ramped (500 ms more; an encoder read at its least
    // share asks for a third more again)
    {"no limit seen for 300 ms: a probe", [](Link &l) { l.steps(40, 4e6, 80, 0, bdp(4e6, 80)); },
     DeliveryRule::probe, 4300000, 7000000},
    {"a limit seen within the 300 ms: no probe", [](Link &l) { l.steps(13, 4e6, 80, 0, bdp(4e6, 80)); },
     DeliveryRule::hold, 4000000, 4000000},
    {"a probe just after a move waits for the climb",
     [](Link &l) {
       l.steps(40, 4e6, 80, 0, bdp(4e6, 80));
       // the bitrate has just moved back to 4 Mbit/s
       l.in.cur_bitrate = 4000000;
       l.s.moved_at = l.in.now;
       l.decisions.clear(); // the row is the step after the move
       l.steps(1, 4e6, 80, 0, bdp(4e6, 80));
     },
     DeliveryRule::climb, 4100000, 4200000},
};

class DeliveryTable : public testing::TestWithParam<Row> {};

TEST_P(DeliveryTable, LastDecision)
{
  const Row &row = GetParam();
  Link l;
  quiet_link(l);
  ASSERT_EQ(l.in.cur_bitrate, 4000000);
  const size_t from = l.decisions.size();
  row.scenario(l);
  const DeliveryDecision &first = l.first_action(std::min(from, l.decisions.size() - 1));
  const DeliveryDecision &d = l.decisions.back();
  char line[1024];
  delivery_trace_line(line, sizeof line, l.in, first);
  EXPECT_EQ(delivery_rule_name(first.rule), std::string(delivery_rule_name(row.rule)))
      << kDeliveryTraceHeader << "\n" << line;
  delivery_trace_line(line, sizeof line, l.in, d);
  EXPECT_GE(d.exact, row.lo) << line;
  EXPECT_LE(d.exact, row.hi) << line;
}

INSTANTIATE_TEST_SUITE_P(Rules, DeliveryTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) {
                           std::string n;
                           for (const char *c = info.param.name; *c; ++c)
                             n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return n;
                         });

// The fault of the earlier design: at a steady 1.3 Mbit/s a keyframe of 30
// payloads lifted the RTT from 85 to 160 ms, and the bitrate was cut to 0.55
// Mbit/s every two seconds. Within the budget nothing is cut but what the
// link was seen to deliver while the keyframe drained.
TEST(DeliveryStep, KeyframesAtALowRateAreNoCongestion)
{
  Link l;
  quiet_link_at(l, 1.3e6, 85);
  for (int k = 0; k < 5; ++k) {
    keyframe(l, 1.3e6, 30, 160);
    l.steps(60, 1.3e6, 85, 2, bdp(1.3e6, 85));
  }
  if (getenv("DELIVERY_TRACE")) {
    char line[1024];
    printf("%s\n", kDeliveryTraceHeader);
    for (const DeliveryDecision &d : l.decisions) {
      delivery_trace_line(line, sizeof line, l.in, d);
      printf("%s\n", line);
    }
  }
  for (const DeliveryDecision &d : l.decisions)
    ASSERT_GE(d.exact, 1100000) << delivery_rule_name(d.rule);
}

// An encoder that gives less than the link takes (a still picture) says only
// that the link carries at least that much: the capacity never falls by it.
TEST(DeliveryModel, AnEncoderUnderItsTargetNeverLowersTheCapacity)
{
  Link l;
  quiet_link(l);
  for (int i = 0; i < 250; ++i) {
    const DeliveryDecision &d = l.step(1.5e6, 80, 0, bdp(1.5e6, 80));
    ASSERT_GE(d.model.capacity_bps, 3.9e6) << "step " << i;
  }
  // the target stays bounded: the probe's share over what was seen, for
  // an encoder read at its least share
  EXPECT_LE(l.in.cur_bitrate, 4e6 * (1 + kDeliveryTuning.probe_share) / kDeliveryTuning.encoder_share_least);
  // a queue in front of the link says what it carries: less, at once
  for (int i = 0; i < 20; ++i)
    l.step(1.5e6, 80, 10, bdp(1.5e6, 80));
  EXPECT_LT(l.decisions.back().model.capacity_bps, 1.7e6);
}

// A lost packet holds the acknowledgement point, then it jumps: the jump is
// no rate, and the capacity read before the stall stands.
TEST(DeliveryModel, AStallAndItsJumpAreNoRate)
{
  Link l;
  quiet_link(l);
  const double before = l.decisions.back().model.rate_bps;
  l.steps(5, 0, 80, 2, bdp(4e6, 80) + 20);
  // short of a stall (60 ms) the rate read at the last move stands; in one,
  // a window that ends there would read a slow link, and none is read
  for (size_t i = l.decisions.size() - 5; i < l.decisions.size() - 3; ++i)
    EXPECT_EQ(l.decisions[i].model.rate_bps, before) << "step " << i;
  for (size_t i = l.decisions.size() - 3; i < l.decisions.size(); ++i) {
    EXPECT_GT(l.decisions[i].model.stall_ms, 0) << "step " << i;
    EXPECT_EQ(l.decisions[i].model.rate_bps, 0) << "step " << i;
  }
  l.step(4e6 * 6, 80, 2, bdp(4e6, 80)); // the jump
  EXPECT_LE(l.decisions.back().model.rate_bps, 4.6e6);
  EXPECT_NEAR(l.decisions.back().model.capacity_bps, 4e6, 3e5);
}

TEST(DeliveryModel, Percentile)
{
  struct Case {
    std::vector<double> values;
    double share, value;
  } cases[] = {
      {{}, 0.5, 0},
      {{7}, 0.2, 7},
      {{5, 1, 4, 2, 3}, 0.5, 3},
      {{5, 1, 4, 2, 3}, 0.0, 1},
      {{5, 1, 4, 2, 3}, 1.0, 5},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0.2, 30},
  };
  for (Case &c : cases)
    EXPECT_EQ(delivery_percentile(c.values.data(), static_cast<int>(c.values.size()), c.share), c.value);
}

// The budget: the latency less a repair's RTTs and the encoder's burst at
// the forecast, never under a quarter of the latency.
TEST(DeliveryModel, BudgetOfTheLatency)
{
  struct Case {
    const char *name;
    int latency;
    double rtt;
    int burst;        // payloads of one keyframe, at 4 Mbit/s
    double lo, hi;    // budget_ms
  } cases[] = {
      {"the default latency, no burst", 2000, 80, 0, 1870, 1890},
      {"a keyframe of 0.4 s", 2000, 80, 150, 1450, 1550},
      {"a short latency keeps its quarter", 500, 80, 150, 124, 126},
      {"a long RTT takes its repairs", 4000, 400, 0, 3390, 3410},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.in.srt_latency = c.latency;
    quiet_link_at(l, 4e6, c.rtt);
    if (c.burst > 0)
      l.step(4e6, c.rtt, c.burst, bdp(4e6, c.rtt));
    else
      l.step(4e6, c.rtt, 2, bdp(4e6, c.rtt));
    const double budget = l.decisions.back().model.budget_ms;
    EXPECT_GE(budget, c.lo);
    EXPECT_LE(budget, c.hi);
  }
}

TEST(DeliveryModel, UnsentIsTheSendBufferLessTheFlight)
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
    EXPECT_EQ(delivery_step(s, in).model.unsent, c.unsent);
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
    ASSERT_LE(x.decisions[i].model.unsent, 4) << "step " << i - after;
  int highest = 0;
  for (size_t i = after; i < x.decisions.size(); ++i) {
    highest = std::max(highest, x.decisions[i].exact);
  }
  EXPECT_GE(highest, 3000000) << "held low for 6 s after the fade";
  if (getenv("DELIVERY_TRACE")) {
    char line[1024];
    printf("%s\n", kDeliveryTraceHeader);
    for (const DeliveryDecision &d : x.decisions) {
      delivery_trace_line(line, sizeof line, x.in, d);
      printf("%s\n", line);
    }
  }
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
    l.steps(100, c.first * 0.9, 80, 0, bdp(c.first * 0.9, 80));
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
    l.step(l.in.cur_bitrate * 0.9, 80, 0, bdp(l.in.cur_bitrate * 0.9, 80));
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
  EXPECT_EQ(feed(1000, 100).model.rtt_floor, 0);  // libsrt's placeholder
  EXPECT_EQ(feed(1020, 60).model.rtt_floor, 60);  // the first measurement
  EXPECT_EQ(feed(1040, 100).model.rtt_floor, 60); // 100 counts once measured
  EXPECT_EQ(feed(1060, 100).model.rtt_excess, 40);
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
  EXPECT_EQ(feed(t, 70).model.rtt_floor, 70);
}

TEST(DeliveryTrace, OneFieldPerHeaderName)
{
  Link l;
  quiet_link(l);
  char line[640];
  int n = delivery_trace_line(line, sizeof line, l.in, l.decisions.back());
  ASSERT_GT(n, 0);
  ASSERT_LT(n, static_cast<int>(sizeof line));
  auto fields = [](const std::string &text) { return std::count(text.begin(), text.end(), ',') + 1; };
  EXPECT_EQ(fields(line), fields(kDeliveryTraceHeader));
  EXPECT_NE(std::string(line).find(",hold,4000000,4000000,"), std::string::npos) << line;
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
