// Unit tests of bitrate control: the decision step, its limits, the settings file and the encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <glib-unix.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bitrate_control.hpp"
#include "encoder_units.hpp"
#include "bitrate_recorder_element.hpp"
#include "encoder_rate.hpp"
#include "rate_recorder_elements.hpp"
#include "housekeeping.hpp"
#include "element_lookup.hpp"
#include "run.hpp"
#include "srt_output.hpp"
#include "test_support.hpp"

namespace {

// This process's run record: the tests below drive its bitrate part.
Run run;
BitrateControl &control = run.bitrate;

// The send rate in Mbit/s that keeps `throughput` (units of 1024 bit/s) where it is.
double rate_for(double throughput)
{
  return throughput * 1024 / 1e6;
}

// A controller that has seen the same RTT and buffer level for a long time.
BitrateState steady(double rtt, int bs = 0, double throughput = 4000)
{
  BitrateState s;
  s.steps = kResetWarmupSteps + 1;
  s.buffer_reset_armed = true;
  s.rtt_avg = rtt;
  s.prev_rtt = rtt;
  s.rtt_min = rtt;
  s.bs_avg = bs;
  s.prev_bs = bs;
  s.throughput = throughput;
  return s;
}

struct StepCase {
  const char *name;
  std::function<void(BitrateState &, BitrateInputs &)> tweak;
  BitrateRule rule;
  int exact;
  int applied;
  uint64_t next_decr;
  uint64_t next_incr;
};

void PrintTo(const StepCase &c, std::ostream *os)
{
  *os << c.name;
}

constexpr uint64_t kNow = 10000;

// RTT r steady, the same RTT now
auto rtt_of(double r)
{
  return [r](BitrateState &s, BitrateInputs &in) {
    s = steady(r);
    in.ms_rtt = r;
  };
}

const StepCase kStepCases[] = {
    {"increase from 3000000", [](BitrateState &, BitrateInputs &) {},
     BitrateRule::increase, 3130000, 3100000, 0, kNow + 500},
    {"second increase keeps the exact value", [](BitrateState &, BitrateInputs &in) { in.cur_bitrate = 3130000; },
     BitrateRule::increase, 3264333, 3200000, 0, kNow + 500},
    {"third increase", [](BitrateState &, BitrateInputs &in) { in.cur_bitrate = 3264333; },
     BitrateRule::increase, 3403144, 3400000, 0, kNow + 500},
    {"increase waits while now equals its timer", [](BitrateState &s, BitrateInputs &) { s.next_bitrate_incr = kNow; },
     BitrateRule::hold, 3000000, 3000000, 0, kNow},
    {"increase once now is past its timer", [](BitrateState &s, BitrateInputs &) { s.next_bitrate_incr = kNow - 1; },
     BitrateRule::increase, 3130000, 3100000, 0, kNow + 500},
    {"increase needs a flat or falling RTT", [](BitrateState &s, BitrateInputs &) { s.prev_rtt = 19; },
     BitrateRule::hold, 3000000, 3000000, 0, 0},
    {"increase needs the RTT under its limit", [](BitrateState &s, BitrateInputs &) { s.rtt_min = 15; },
     BitrateRule::hold, 3000000, 3000000, 0, 0},
    {"fast decrease above latency / 5", rtt_of(401),
     BitrateRule::fast_decrease, 2600000, 2600000, kNow + 250, 0},
    {"latency / 5 itself is no fast decrease",
     [](BitrateState &s, BitrateInputs &in) {
       rtt_of(400)(s, in);
       s.next_bitrate_incr = kNow + 1000;
     },
     BitrateRule::hold, 3000000, 3000000, 0, kNow + 1000},
    {"reset at latency / 3", rtt_of(666), BitrateRule::reset, 300000, 300000, kNow + 200, 0},
    {"one under latency / 3 is a fast decrease", rtt_of(665),
     BitrateRule::fast_decrease, 2600000, 2600000, kNow + 250, 0},
    {"reset ignores the decrease timer",
     [](BitrateState &s, BitrateInputs &in) {
       rtt_of(700)(s, in);
       s.next_bitrate_decr = kNow + 5000;
     },
     BitrateRule::reset, 300000, 300000, kNow + 200, 0},
    {"reset when the buffer passes its reset limit",
     [](BitrateState &s, BitrateInputs &in) {
       s.bs_avg = 10;
       s.prev_bs = 100;
       in.bs = 100;
     },
     BitrateRule::reset, 300000, 300000, kNow + 200, 0},
    {"a sudden rise of the buffer raises its own limits",
     [](BitrateState &s, BitrateInputs &in) {
       s.bs_avg = 20;
       s.prev_bs = 20;
       in.bs = 200;
     },
     BitrateRule::increase, 3130000, 3100000, 0, kNow + 500},
    // Changed: the buffer limit of the fast decrease counted from the send
    // rate alone was 9 here; from the bitrate it is 50, so 20 waiting is no cut.
    {"a low send rate at a high bitrate is no fast decrease",
     [](BitrateState &s, BitrateInputs &in) {
       s = steady(20, 20, 100);
       in.bs = 20;
       in.mbps_send_rate = rate_for(100);
     },
     BitrateRule::increase, 3130000, 3100000, 0, kNow + 500},
    {"fast decrease by the buffer while send rate and bitrate are low",
     [](BitrateState &s, BitrateInputs &in) {
       s = steady(20, 30, 100);
       in.bs = 40; // limit: 400000 / 1024 x 125 / 1316 x 1000 = 37
       in.mbps_send_rate = rate_for(100);
       in.cur_bitrate = 400000;
     },
     BitrateRule::fast_decrease, 300000, 300000, kNow + 250, 0},
    // x264 asked for 500 kbit/s sends about 250 kbit/s; a keyframe of 25
    // payloads was above the limit of 23 that this gave, and held the minimum.
    {"a keyframe burst on an idle link at the minimum is no decrease",
     [](BitrateState &s, BitrateInputs &in) {
       s = steady(20, 0, 250);
       in.bs = 25;
       in.mbps_send_rate = rate_for(250);
       in.min_bitrate = 500000;
       in.cur_bitrate = 500000;
     },
     BitrateRule::increase, 546666, 500000, 0, kNow + 500},
    // 4 x (average + jitter) would be 485 here and let the backlog grow on.
    {"a backlog growing step by step passes the reset limit",
     [](BitrateState &s, BitrateInputs &in) {
       s.bs_avg = 100;
       s.bs_jitter = 20;
       s.prev_bs = 259;
       in.bs = 260; // limit 2 x (101.6 + 19.8) = 242
     },
     BitrateRule::reset, 300000, 300000, kNow + 200, 0},
    {"during the warm-up the buffer does not reset",
     [](BitrateState &s, BitrateInputs &in) {
       s = BitrateState{};
       s.steps = kResetWarmupSteps - 1; // this step is the 100th
       s.bs_avg = 1;
       s.bs_jitter = 30;
       s.prev_bs = 80;
       in.bs = 100; // reset limit 63, fast decrease limit 91
       in.ms_rtt = 20;
       in.cur_bitrate = 6000000;
     },
     BitrateRule::fast_decrease, 5300000, 5300000, kNow + 250, 0},
    {"after the warm-up a backlog not yet down to the decrease limit does not reset",
     [](BitrateState &s, BitrateInputs &in) {
       s = BitrateState{};
       s.steps = kResetWarmupSteps;
       s.bs_avg = 1;
       s.bs_jitter = 30;
       s.prev_bs = 80;
       in.bs = 100; // decrease limit 76
       in.ms_rtt = 20;
       in.cur_bitrate = 6000000;
     },
     BitrateRule::fast_decrease, 5300000, 5300000, kNow + 250, 0},
    {"after the warm-up a level at the decrease limit arms the reset",
     [](BitrateState &s, BitrateInputs &in) {
       s = BitrateState{};
       s.steps = kResetWarmupSteps;
       s.bs_avg = 5;
       s.bs_jitter = 10;
       s.prev_bs = 35;
       in.bs = 40; // decrease limit 50, reset limit 2 x (5.35 + 9.9) = 30
       in.ms_rtt = 20;
       in.cur_bitrate = 6000000;
     },
     BitrateRule::reset, 300000, 300000, kNow + 200, 0},
    {"the RTT resets on the first step",
     [](BitrateState &s, BitrateInputs &in) {
       s = BitrateState{};
       in.ms_rtt = 700;
     },
     BitrateRule::reset, 300000, 300000, kNow + 200, 0},
    // Truncated, the minimum had become 0 and 1.2 ms did not pass 0 + 1.
    {"a sub-millisecond minimum lets an RTT of 1.2 ms increase",
     [](BitrateState &s, BitrateInputs &in) {
       s = steady(1.2);
       s.rtt_min = 0.4;
       in.ms_rtt = 1.2;
     },
     BitrateRule::increase, 3130000, 3100000, 0, kNow + 500},
    {"an RTT of 1.5 ms over a minimum of 0.4 is no increase",
     [](BitrateState &s, BitrateInputs &in) {
       s = steady(1.5);
       s.rtt_min = 0.4;
       in.ms_rtt = 1.5;
     },
     BitrateRule::hold, 3000000, 3000000, 0, 0},
    {"400.5 ms is above latency / 5", rtt_of(400.5),
     BitrateRule::fast_decrease, 2600000, 2600000, kNow + 250, 0},
    {"decrease by the buffer",
     [](BitrateState &s, BitrateInputs &in) {
       s.bs_avg = 40;
       s.bs_jitter = 20;
       s.prev_bs = 95;
       in.bs = 95;
     },
     BitrateRule::decrease, 2900000, 2900000, kNow + 200, 0},
    {"decrease by the RTT",
     [](BitrateState &s, BitrateInputs &in) {
       s = steady(100);
       s.rtt_jitter = 2;
       s.prev_rtt = 120;
       in.ms_rtt = 120;
     },
     BitrateRule::decrease, 2900000, 2900000, kNow + 200, 0},
    {"decreases wait while now equals their timer; an increase may come meanwhile",
     [](BitrateState &s, BitrateInputs &in) {
       rtt_of(401)(s, in);
       s.next_bitrate_decr = kNow;
     },
     BitrateRule::increase, 3130000, 3100000, kNow, kNow + 500},
    {"decreases resume once now is past their timer",
     [](BitrateState &s, BitrateInputs &in) {
       rtt_of(401)(s, in);
       s.next_bitrate_decr = kNow - 1;
     },
     BitrateRule::fast_decrease, 2600000, 2600000, kNow + 250, 0},
    {"at the minimum no reset, and a decrease is clamped back",
     [](BitrateState &s, BitrateInputs &in) {
       rtt_of(700)(s, in);
       in.cur_bitrate = 300000;
     },
     BitrateRule::fast_decrease, 300000, 300000, kNow + 250, 0},
    {"at the maximum an increase is clamped", [](BitrateState &, BitrateInputs &in) { in.cur_bitrate = 6000000; },
     BitrateRule::increase, 6000000, 6000000, 0, kNow + 500},
    {"2999999 is applied as 2900000",
     [](BitrateState &s, BitrateInputs &in) {
       in.cur_bitrate = 2999999;
       s.next_bitrate_incr = kNow + 1000;
     },
     BitrateRule::hold, 2999999, 2900000, 0, kNow + 1000},
    {"minimum above the maximum holds the minimum",
     [](BitrateState &s, BitrateInputs &in) {
       in.min_bitrate = 6000000;
       in.max_bitrate = 300000;
       in.cur_bitrate = 300000;
       s.next_bitrate_incr = kNow + 1000;
     },
     BitrateRule::hold, 6000000, 6000000, 0, kNow + 1000},
    {"minimum above the maximum wins over a decrease",
     [](BitrateState &s, BitrateInputs &in) {
       rtt_of(700)(s, in);
       in.min_bitrate = 6000000;
       in.max_bitrate = 300000;
       in.cur_bitrate = 300000;
     },
     BitrateRule::fast_decrease, 6000000, 6000000, kNow + 250, 0},
    {"a maximum lowered below the current value clamps it",
     [](BitrateState &s, BitrateInputs &in) {
       in.max_bitrate = 2550000;
       s.next_bitrate_incr = kNow + 1000;
     },
     BitrateRule::hold, 2550000, 2500000, 0, kNow + 1000},
    {"a minimum raised above the current value clamps it",
     [](BitrateState &s, BitrateInputs &in) {
       in.min_bitrate = 4000000;
       s.next_bitrate_incr = kNow + 1000;
     },
     BitrateRule::hold, 4000000, 4000000, 0, kNow + 1000},
};

class BitrateStepTable : public testing::TestWithParam<StepCase> {};

TEST_P(BitrateStepTable, DecidesAndClamps)
{
  const StepCase &c = GetParam();
  BitrateState s = steady(20);
  BitrateInputs in;
  in.bs = 0;
  in.ms_rtt = 20;
  in.mbps_send_rate = rate_for(4000);
  in.now = kNow;
  in.srt_latency = 2000;
  in.srt_pkt_size = 1316;
  in.min_bitrate = 300000;
  in.max_bitrate = 6000000;
  in.cur_bitrate = 3000000;
  c.tweak(s, in);

  BitrateDecision d = bitrate_step(s, in);
  EXPECT_EQ(static_cast<int>(d.rule), static_cast<int>(c.rule));
  EXPECT_EQ(d.exact, c.exact);
  EXPECT_EQ(d.applied, c.applied);
  EXPECT_EQ(s.next_bitrate_decr, c.next_decr);
  EXPECT_EQ(s.next_bitrate_incr, c.next_incr);
  EXPECT_EQ(d.bs, in.bs);
  EXPECT_DOUBLE_EQ(d.rtt, in.ms_rtt);
}

INSTANTIATE_TEST_SUITE_P(Rules, BitrateStepTable, testing::ValuesIn(kStepCases),
                         [](const testing::TestParamInfo<StepCase> &info) { return test_name(info.param.name); });

TEST(BitrateStep, RttKeepsItsFractions)
{
  BitrateState s = steady(20);
  BitrateInputs in;
  in.ms_rtt = 665.9; // under 2000 / 3 = 666: no reset
  in.now = kNow;
  in.cur_bitrate = 3000000;
  BitrateDecision d = bitrate_step(s, in);
  EXPECT_DOUBLE_EQ(d.rtt, 665.9);
  EXPECT_EQ(static_cast<int>(d.rule), static_cast<int>(BitrateRule::fast_decrease));
}

TEST(BitrateStep, ReportsTheLimitsAndThroughputOfThisStep)
{
  BitrateState s = steady(100, 20, 4000);
  s.bs_jitter = 10;
  s.rtt_jitter = 2;
  s.rtt_min = 90;
  BitrateInputs in;
  in.bs = 20;
  in.ms_rtt = 100;
  in.mbps_send_rate = rate_for(4000);
  in.now = kNow;
  BitrateDecision d = bitrate_step(s, in);
  BitrateLimits expected = bitrate_limits(s, in.srt_latency, in.srt_pkt_size, in.cur_bitrate);
  EXPECT_EQ(d.limits.bs_reset_limit, expected.bs_reset_limit);
  EXPECT_EQ(d.limits.bs_fast_decr_limit, expected.bs_fast_decr_limit);
  EXPECT_EQ(d.limits.bs_decr_limit, expected.bs_decr_limit);
  EXPECT_DOUBLE_EQ(d.limits.rtt_decr_limit, expected.rtt_decr_limit);
  EXPECT_DOUBLE_EQ(d.limits.rtt_incr_limit, expected.rtt_incr_limit);
  EXPECT_DOUBLE_EQ(d.throughput, s.throughput);
  // bs 20 vs avg 20 and jitter 9.9 after the update: 2 x 29.9
  EXPECT_EQ(d.limits.bs_reset_limit, 59);
}

// Starting from nothing, as the process does, and adding up over many steps.
TEST(BitrateStep, FreshStateStreamOnAQuietLink)
{
  BitrateState s;
  BitrateInputs in;
  in.cur_bitrate = 1000000;
  in.max_bitrate = 6000000;
  int writes = 0;
  for (int i = 0; i < 200; ++i) {
    in.now = 1000 + 20 * i;
    in.ms_rtt = 1;
    in.mbps_send_rate = in.cur_bitrate / 1e6;
    BitrateDecision d = bitrate_step(s, in);
    if (d.exact != in.cur_bitrate)
      ++writes;
    in.cur_bitrate = d.exact;
    EXPECT_EQ(d.applied % 100000, 0);
  }
  // 4 s of steps: one increase every 500 ms after the first step, 8 in all
  EXPECT_EQ(writes, 8);
  EXPECT_GT(in.cur_bitrate, 1000000);
}

// A backlog that grows a little every step, as behind a link that carries
// less than the encoder sends: the reset limit must not grow along with it.
TEST(BitrateStep, SteadilyGrowingBacklogResets)
{
  BitrateState s;
  BitrateInputs in;
  in.cur_bitrate = 2000000;
  in.ms_rtt = 80;
  in.mbps_send_rate = 2;
  int backlog = 0;
  int bs = 0;
  int reset_at = -1;
  for (int i = 0; i < 400 && reset_at < 0; ++i) {
    in.now = 1000 + 20 * i;
    if (i >= 150)
      backlog += 3; // 150 payloads a second more than the link takes
    bs = backlog + (i % 2 == 0 ? 12 : 0); // a frame's payloads, then empty again
    in.bs = bs;
    BitrateDecision d = bitrate_step(s, in);
    if (d.rule == BitrateRule::reset)
      reset_at = i;
    else if (d.rule != BitrateRule::hold && d.rule != BitrateRule::increase)
      in.cur_bitrate = d.exact; // decreases go on, the backlog does not care
  }
  // with four times average and jitter it ran past 700 payloads (3.7 s of
  // a 2 Mbit/s link); with twice, the reset comes at a backlog under 100
  EXPECT_GT(reset_at, 150);
  EXPECT_LT(bs, 100) << reset_at;
}

// The first bursts after connecting meet an average that is still 0.
TEST(BitrateStep, NoResetByTheBufferDuringTheFirstTwoSeconds)
{
  BitrateState s;
  BitrateInputs in;
  in.cur_bitrate = 6000000;
  in.ms_rtt = 80;
  in.mbps_send_rate = 0;
  int first_reset = -1;
  int over_limit_in_warmup = 0;
  for (int i = 0; i < 300 && first_reset < 0; ++i) {
    in.now = 1000 + 20 * i;
    // bursts, then a level that has come down, then a growing backlog
    in.bs = i < 100 ? std::min(20 * i, 80) : (i < 120 ? 10 : 10 + 3 * (i - 120));
    BitrateDecision d = bitrate_step(s, in);
    EXPECT_EQ(d.warming_up, i < kResetWarmupSteps) << i;
    if (d.warming_up && d.bs > d.limits.bs_reset_limit)
      ++over_limit_in_warmup;
    if (d.rule == BitrateRule::reset)
      first_reset = i;
    else
      in.cur_bitrate = d.exact;
  }
  EXPECT_GT(over_limit_in_warmup, 0); // without the warm-up it would have reset
  EXPECT_GT(first_reset, 120);
}

// The encoder's first seconds at the maximum can leave a backlog of over a
// second that outlasts the warm-up; it is cut by the stepwise decreases, and
// the buffer resets only once the level has come down.
TEST(BitrateStep, StartUpBacklogOutlastingTheWarmUpIsCutInSteps)
{
  BitrateState s;
  BitrateInputs in;
  in.cur_bitrate = 8000000;
  in.max_bitrate = 8000000;
  in.ms_rtt = 190;
  in.mbps_send_rate = 9;
  int resets = 0;
  int fast = 0;
  int armed_at = -1;
  for (int i = 0; i < 250; ++i) {
    in.now = 1000 + 20 * i;
    in.bs = i < 110 ? 12 * i : (i < 150 ? 1320 : std::max(20, 1320 - 20 * (i - 150)));
    BitrateDecision d = bitrate_step(s, in);
    if (d.rule == BitrateRule::reset)
      ++resets;
    if (d.rule == BitrateRule::fast_decrease)
      ++fast;
    if (!d.warming_up && armed_at < 0)
      armed_at = i;
    in.cur_bitrate = d.exact;
  }
  EXPECT_EQ(resets, 0);
  EXPECT_GT(fast, 5);
  EXPECT_GT(in.cur_bitrate, 300000);
  EXPECT_GT(armed_at, 150); // once the level fell to its decrease limit
  EXPECT_LT(armed_at, 250);
}

TEST(BitrateTrace, OneFieldPerHeaderName)
{
  BitrateState s = steady(20);
  BitrateInputs in;
  in.bs = 7;
  in.ms_rtt = 19.75;
  in.mbps_send_rate = 3.5;
  in.now = 123456;
  in.cur_bitrate = 3000000;
  BitrateDecision d = bitrate_step(s, in);
  char line[512];
  int n = bitrate_trace_line(line, sizeof line, s, in, d);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, static_cast<int>(sizeof line));
  auto fields = [](const std::string &text) {
    std::vector<std::string> out(1);
    for (char c : text) {
      if (c == ',')
        out.emplace_back();
      else
        out.back() += c;
    }
    return out;
  };
  std::vector<std::string> names = fields(kBitrateTraceHeader);
  std::vector<std::string> values = fields(line);
  ASSERT_EQ(values.size(), names.size()) << line;
  auto value_of = [&](const char *name) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name)
        return values[i];
    return std::string("missing ") + name;
  };
  EXPECT_EQ(value_of("now_ms"), "123456");
  EXPECT_EQ(value_of("bs"), "7");
  EXPECT_EQ(value_of("rtt_ms"), "19.750");
  EXPECT_EQ(value_of("cur_bitrate"), "3000000");
  EXPECT_EQ(value_of("rule"), "increase");
  EXPECT_EQ(value_of("exact"), "3130000");
  EXPECT_EQ(value_of("applied"), "3100000");
  EXPECT_EQ(value_of("warming_up"), "0");
  EXPECT_EQ(value_of("bs_reset_limit"), std::to_string(d.limits.bs_reset_limit));
}

TEST(BitrateStatistics, FirstStepFromTheInitialState)
{
  BitrateState s;
  bitrate_update_statistics(s, 0, 20, 0);
  EXPECT_DOUBLE_EQ(s.rtt_avg, 20);
  EXPECT_EQ(s.prev_rtt, 20);
  EXPECT_DOUBLE_EQ(s.rtt_avg_delta, (20 - 300) * 0.2);
  EXPECT_DOUBLE_EQ(s.rtt_min, 20);
  EXPECT_DOUBLE_EQ(s.rtt_jitter, 0);
  EXPECT_DOUBLE_EQ(s.throughput, 0);
}

TEST(BitrateStatistics, AnRttOfExactly100NeverLowersTheMinimum)
{
  BitrateState s;
  s.prev_rtt = 100;
  s.rtt_avg = 100;
  bitrate_update_statistics(s, 0, 100, 0);
  EXPECT_DOUBLE_EQ(s.rtt_min, 200.0 * 1.001);

  BitrateState t;
  t.prev_rtt = 99;
  t.rtt_avg = 99;
  bitrate_update_statistics(t, 0, 99, 0);
  EXPECT_DOUBLE_EQ(t.rtt_min, 99);
}

TEST(BitrateStatistics, RisingRttKeepsTheMinimumCreeping)
{
  BitrateState s = steady(50);
  s.rtt_min = 40;
  s.rtt_avg_delta = 2; // the RTT is rising
  bitrate_update_statistics(s, 0, 30, 0);
  // delta 2 x 0.8 + (-20) x 0.2 = -2.4 < 1: the lower sample is taken
  EXPECT_DOUBLE_EQ(s.rtt_min, 30);

  BitrateState t = steady(20);
  t.rtt_min = 40;
  t.rtt_avg_delta = 10;
  bitrate_update_statistics(t, 0, 30, 0);
  // delta 8 + 2 = 10: not below 1, the minimum only creeps
  EXPECT_DOUBLE_EQ(t.rtt_min, 40 * 1.001);
  EXPECT_DOUBLE_EQ(t.rtt_jitter, 10);
}

TEST(BitrateStatistics, BufferJitterTakesARiseAndDecays)
{
  BitrateState s;
  bitrate_update_statistics(s, 30, 20, 0);
  EXPECT_DOUBLE_EQ(s.bs_jitter, 30);
  EXPECT_DOUBLE_EQ(s.bs_avg, 0.3);
  EXPECT_EQ(s.prev_bs, 30);
  bitrate_update_statistics(s, 30, 20, 0);
  EXPECT_DOUBLE_EQ(s.bs_jitter, 29.7);
  bitrate_update_statistics(s, 0, 20, 0); // a fall is no jitter
  EXPECT_DOUBLE_EQ(s.bs_jitter, 29.7 * 0.99);
}

TEST(BitrateStatistics, ThroughputFollowsTheSendRateIn1024BitUnits)
{
  BitrateState s;
  for (int i = 0; i < 100; ++i)
    bitrate_update_statistics(s, 0, 20, 4.096);
  // 4.096 Mbit/s = 4000 units; 3 % per step leaves 0.97^100 of the way
  EXPECT_NEAR(s.throughput, 4000 * (1 - std::pow(0.97, 100)), 1e-6);
  EXPECT_GT(s.throughput, 0.95 * 4000);
}

TEST(BitrateLimits, WorkedFiguresForTheBuffer)
{
  BitrateState s;
  s.bs_avg = 20;
  s.bs_jitter = 10;
  s.throughput = 4000;
  BitrateLimits l = bitrate_limits(s, 2000, 1316, 3000000);
  EXPECT_EQ(l.bs_reset_limit, 60); // 2 x (20 + 10)
  EXPECT_EQ(l.bs_fast_decr_limit, 50);
  EXPECT_EQ(l.bs_decr_limit, 50);

  // a bitrate under the send rate leaves the send rate in charge
  s.throughput = 100;
  EXPECT_EQ(bitrate_limits(s, 2000, 1316, 100000).bs_fast_decr_limit, 9);
  // otherwise the bitrate counts: 500000 / 1024 = 488.3 units, T = 46.4
  EXPECT_EQ(bitrate_limits(s, 2000, 1316, 500000).bs_fast_decr_limit, 46);
  // and the level limit still caps it
  EXPECT_EQ(bitrate_limits(s, 2000, 1316, 3000000).bs_fast_decr_limit, 50);
}

TEST(BitrateLimits, WorkedFiguresForTheRtt)
{
  BitrateState s;
  s.rtt_avg = 100;
  s.rtt_jitter = 2;
  s.rtt_min = 90;
  BitrateLimits l = bitrate_limits(s, 2000, 1316, 3000000);
  EXPECT_DOUBLE_EQ(l.rtt_decr_limit, 115);
  EXPECT_DOUBLE_EQ(l.rtt_incr_limit, 94);

  s.rtt_jitter = 10; // jitter dominates both
  l = bitrate_limits(s, 2000, 1316, 3000000);
  EXPECT_DOUBLE_EQ(l.rtt_decr_limit, 140);
  EXPECT_DOUBLE_EQ(l.rtt_incr_limit, 110);

  s.rtt_jitter = 0.2; // the increase margin never falls below 1 ms
  EXPECT_DOUBLE_EQ(bitrate_limits(s, 2000, 1316, 3000000).rtt_incr_limit, 91);

  // fractions stay: the overlay truncates, the comparisons do not
  s.rtt_avg = 0.6;
  s.rtt_jitter = 0.05;
  s.rtt_min = 0.35;
  l = bitrate_limits(s, 2000, 1316, 3000000);
  EXPECT_DOUBLE_EQ(l.rtt_decr_limit, 0.6 + 0.2);
  EXPECT_DOUBLE_EQ(l.rtt_incr_limit, 1.35);
}

TEST(BitrateLimits, BufferLimitsAboveTheirFloor)
{
  BitrateState s;
  s.bs_avg = 40;
  s.bs_jitter = 20;
  s.throughput = 4000;
  BitrateLimits l = bitrate_limits(s, 2000, 1316, 3000000);
  EXPECT_EQ(l.bs_decr_limit, 90);       // 40 + 2.5 x 20
  EXPECT_EQ(l.bs_fast_decr_limit, 100); // 40 + max(40, 60)
  EXPECT_EQ(l.bs_reset_limit, 120);
}

TEST(BitrateLimits, FastLimitFollowsLatencyPacketSizeAndThroughput)
{
  BitrateState s;
  EXPECT_EQ(bitrate_limits(s, 2000, 1316, 0).bs_fast_decr_limit, 0); // nothing sent, nothing asked
  // nothing sent yet, but 6 Mbit/s asked: 5859 units, far above the level limit
  EXPECT_EQ(bitrate_limits(s, 2000, 1316, 6000000).bs_fast_decr_limit, 50);
  s.throughput = 1000;
  // 1000 x 125 / 1316 = 94.98, capped at 50
  EXPECT_EQ(bitrate_limits(s, 2000, 1316, 300000).bs_fast_decr_limit, 50);
  // (201 / 2 = 100) x 125 / 1128 = 11.08
  EXPECT_EQ(bitrate_limits(s, 201, 1128, 300000).bs_fast_decr_limit, 11);
  // the same from the bitrate alone: 1024000 bit/s
  s.throughput = 0;
  EXPECT_EQ(bitrate_limits(s, 201, 1128, 1024000).bs_fast_decr_limit, 11);
}

// settings file

struct FileCase {
  const char *name;
  std::string text;
  int result;
  int min;
  int max;
};

void PrintTo(const FileCase &c, std::ostream *os)
{
  *os << c.name;
}

constexpr int kUntouched = 123;

const FileCase kFileCases[] = {
    {"two lines", "500000\n6000000\n", 0, 500000, 6000000},
    {"no line end after the second", "500000\n6000000", 0, 500000, 6000000},
    {"both bounds", "300000\n30000000\n", 0, 300000, 30000000},
    {"upper bound first", "30000000\n300000\n", 0, 30000000, 300000},
    {"first one below", "299999\n6000000\n", -2, kUntouched, kUntouched},
    {"first one above", "30000001\n6000000\n", -2, kUntouched, kUntouched},
    {"second one below", "500000\n299999\n", -2, kUntouched, kUntouched},
    {"second one above", "500000\n30000001\n", -2, kUntouched, kUntouched},
    {"text after the digits", "6000000 bps\n8000000 bps\n", 0, 6000000, 8000000},
    {"exponent notation", "6e6\n8000000\n", -2, kUntouched, kUntouched},
    {"beyond 32 bits, first", "4295267296\n6000000\n", -2, kUntouched, kUntouched},
    {"beyond 32 bits, second", "500000\n4295267296\n", -2, kUntouched, kUntouched},
    {"beyond 64 bits", "99999999999999999999999\n6000000\n", -2, kUntouched, kUntouched},
    {"empty file", "", -2, kUntouched, kUntouched},
    {"one line only", "500000\n", -2, kUntouched, kUntouched},
    {"one line without line end", "500000", -2, kUntouched, kUntouched},
    {"third line of text", "500000\n6000000\nnot a number\n", 0, 500000, 6000000},
    {"white space and sign", "  +500000\n\t6000000\n", 0, 500000, 6000000},
    {"negative", "-500000\n6000000\n", -2, kUntouched, kUntouched},
    {"blank first line", "\n500000\n6000000\n", -2, kUntouched, kUntouched},
    {"no digits", "abc\n6000000\n", -2, kUntouched, kUntouched},
    {"CRLF line ends", "500000\r\n6000000\r\n", 0, 500000, 6000000},
    {"a first line longer than any buffer", "500000" + std::string(10000, ' ') + "x\n6000000\n", 0, 500000,
     6000000},
};

class BitrateFileTable : public testing::TestWithParam<FileCase> {};

TEST_P(BitrateFileTable, Reads)
{
  const FileCase &c = GetParam();
  std::string path = write_temp_file("bitrate-" + std::to_string(reinterpret_cast<uintptr_t>(&c)), c.text);
  control.bitrate_filename = path.c_str();
  control.min_bitrate = kUntouched;
  control.max_bitrate = kUntouched;
  EXPECT_EQ(read_bitrate_file(control), c.result);
  EXPECT_EQ(control.min_bitrate, c.min);
  EXPECT_EQ(control.max_bitrate, c.max);
  control.bitrate_filename = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Contents, BitrateFileTable, testing::ValuesIn(kFileCases),
                         [](const testing::TestParamInfo<FileCase> &info) { return test_name(info.param.name); });

// Files the reader must not block on or read without end, and the result each gives.
TEST(BitrateFile, WhatIsNotARegularFile)
{
  std::string fifo = scratch_dir() + "/bitrate-fifo";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string zero_link = scratch_dir() + "/bitrate-zero-link";
  unlink(zero_link.c_str());
  ASSERT_EQ(symlink("/dev/zero", zero_link.c_str()), 0);
  std::string missing = scratch_dir() + "/no-such-bitrate-file";
  const struct {
    std::string path;
    int result;
    const char *reason;
  } cases[] = {
      {missing, kBitrateFileUnreadable, "No such file or directory"},
      {scratch_dir(), kBitrateFileNotRegular, "not a regular file"},
      {fifo, kBitrateFileNotRegular, "not a regular file"},
      {"/dev/zero", kBitrateFileNotRegular, "not a regular file"},
      {zero_link, kBitrateFileNotRegular, "not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    control.bitrate_filename = c.path.c_str();
    control.min_bitrate = kUntouched;
    control.max_bitrate = kUntouched;
    long start = now_ms();
    int result = read_bitrate_file(control);
    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(bitrate_file_failure_reason(result), c.reason);
    // Never waits for a writer: catches a wait for a FIFO's writer that gives
    // up after a second or more.
    EXPECT_LT(now_ms() - start, bound_below(500, 1000));
    EXPECT_EQ(control.min_bitrate, kUntouched);
    EXPECT_EQ(control.max_bitrate, kUntouched);
  }
  control.bitrate_filename = nullptr;
}

// Only the start of a large file is read; the limits come from there.
TEST(BitrateFile, LargeFileIsReadFromItsStartOnly)
{
  std::string path = write_temp_file("bitrate-large", "500000\n6000000\n" + std::string(10 * 1024 * 1024, 'x'));
  control.bitrate_filename = path.c_str();
  EXPECT_EQ(read_bitrate_file(control), kBitrateFileOk);
  EXPECT_EQ(control.min_bitrate, 500000);
  EXPECT_EQ(control.max_bitrate, 6000000);
  // a second line that only begins past the read limit is not there
  write_temp_file("bitrate-large", "500000" + std::string(kBitrateFileReadLimit, ' ') + "\n6000000\n");
  EXPECT_EQ(read_bitrate_file(control), kBitrateFileInvalid);
  control.bitrate_filename = nullptr;
}

// encoder lookup and writes, on real pipelines in this process

class BitrateEncoder : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(bitrate_recorder_register_static());
    ASSERT_TRUE(rate_recorders_register_static());
  }

  void SetUp() override
  {
    control.min_bitrate = kDefaultMinBitrate;
    control.max_bitrate = kDefaultMaxBitrate;
    control.cur_bitrate = control.max_bitrate;
  }

  void TearDown() override
  {
    control.encoder = nullptr;
    control.enc_bitrate_div = 1;
    control.rate_way = EncoderRateWay::bitrate;
    control.bps_bounds = BpsBounds{};
    control.refusal_reported = false;
    if (run.gst_pipeline) {
      gst_object_unref(run.gst_pipeline);
      run.gst_pipeline = nullptr;
    }
  }

  // false when an element of the description is not installed
  bool build(const char *description)
  {
    GError *error = nullptr;
    run.gst_pipeline = gst_parse_launch(description, &error);
    bool ok = run.gst_pipeline != nullptr && error == nullptr;
    g_clear_error(&error);
    return ok;
  }

  std::string setup_and_capture()
  {
    testing::internal::CaptureStderr();
    setup_encoder(control, run.gst_pipeline);
    return testing::internal::GetCapturedStderr();
  }

  static guint uint_property(GstElement *e, const char *name)
  {
    guint v = 0;
    g_object_get(e, name, &v, nullptr);
    return v;
  }
};

// A "bitrate" of 64 bits must receive the value, not what lies next to it.
// The write itself, past the start-up checks: mpegtsmux declares a 64-bit
// "bitrate", which the variadic setter would read from a 32-bit argument.
TEST_F(BitrateEncoder, SixtyFourBitPropertyGetsTheValue)
{
  if (!build("mpegtsmux name=mux ! fakesink"))
    GTEST_SKIP() << "mpegtsmux is not installed";
  control.encoder = find_element(run.gst_pipeline, "mux");
  set_encoder_bitrate(control, 6000000);
  guint64 v = 0;
  g_object_get(control.encoder, "bitrate", &v, nullptr);
  EXPECT_EQ(v, 6000000u);
  gst_clear_object(&control.encoder);
}

TEST_F(BitrateEncoder, ElementWithoutBitrateIsLeftAlone)
{
  ASSERT_TRUE(build("fakesrc ! identity name=plain ! fakesink"));
  control.encoder = find_element(run.gst_pipeline, "plain");
  testing::internal::CaptureStderr();
  set_encoder_bitrate(control, 3000000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  gst_clear_object(&control.encoder);
}

// What start-up makes of the element under the encoder's name: the line, whether
// start-up goes on, whether the element is driven and its value after the first write.
struct EncoderCheckCase {
  const char *name;
  std::vector<std::string> factories; // skipped when one is missing
  const char *description;
  bool goes_on;
  bool driven;
  std::string line;
  const char *property = nullptr; // read back as guint when driven
  guint value = 0;
  int first_bitrate = kDefaultMaxBitrate; // the maximum, which start-up writes first
  const char *driven_name = nullptr;      // the element found, when driven
  int div = 0;                            // enc_bitrate_div, when driven; 0: not checked
  const char *untouched = nullptr;        // a recorder that must see no write
};

void PrintTo(const EncoderCheckCase &c, std::ostream *os) { *os << c.name; }

class EncoderCheck : public BitrateEncoder, public testing::WithParamInterface<EncoderCheckCase> {};

TEST_P(EncoderCheck, LineAndOutcome)
{
  const EncoderCheckCase &c = GetParam();
  if (!have_elements(c.factories))
    GTEST_SKIP() << missing_element(c.factories) << " is not installed";
  ASSERT_TRUE(build(c.description));
  control.cur_bitrate = control.max_bitrate = c.first_bitrate;
  testing::internal::CaptureStderr();
  Refusal refused = setup_encoder(control, run.gst_pipeline);
  EXPECT_EQ(testing::internal::GetCapturedStderr() + refused.lines, c.line);
  EXPECT_EQ(!refused.refused, c.goes_on);
  EXPECT_EQ(control.encoder != nullptr, c.driven);
  if (c.driven && c.property != nullptr) {
    EXPECT_EQ(uint_property(control.encoder, c.property), c.value);
  }
  if (c.driven && c.driven_name != nullptr) {
    EXPECT_STREQ(GST_OBJECT_NAME(control.encoder), c.driven_name);
  }
  if (c.driven && c.div != 0) {
    EXPECT_EQ(control.enc_bitrate_div, c.div);
  }
  if (c.driven && std::string(c.description).find("bitraterecorder") != std::string::npos) {
    EXPECT_EQ(uint_property(control.encoder, "writes"), 1u) << "one first write";
  }
  if (c.untouched != nullptr) {
    g_autoptr(GstElement) other = find_element(run.gst_pipeline, c.untouched);
    EXPECT_EQ(uint_property(other, "writes"), 0u);
  }
  if (!c.driven && c.property != nullptr) {
    g_autoptr(GstElement) left = find_element(run.gst_pipeline, "venc_kbps");
    if (left == nullptr)
      left = find_element(run.gst_pipeline, "venc_bps");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(uint_property(left, c.property), c.value) << "an encoder left alone keeps the pipeline's value";
  }
  gst_clear_object(&control.encoder);
}

INSTANTIATE_TEST_SUITE_P(
    Elements, EncoderCheck,
    testing::Values(
        // A known family's unit decides, both ways.
        EncoderCheckCase{"X264encUnderBps", {"x264enc"}, "videotestsrc ! x264enc name=venc_bps ! fakesink", true, false,
                         "The encoder venc_bps is x264enc, which counts in kbit/s: name it venc_kbps; "
                         "no dynamic bitrate control\n"},
        EncoderCheckCase{"X264encUnderKbpsIsDriven", {"x264enc"},
                         "videotestsrc ! x264enc name=venc_kbps bitrate=100 ! fakesink", true, true, "", "bitrate",
                         6000},
        EncoderCheckCase{"X265encUnderBps", {"x265enc"}, "videotestsrc ! x265enc name=venc_bps ! fakesink", true, false,
                         "The encoder venc_bps is x265enc, which counts in kbit/s: name it venc_kbps; "
                         "no dynamic bitrate control\n"},
        EncoderCheckCase{"X265encUnderKbpsIsDriven", {"x265enc"}, "videotestsrc ! x265enc name=venc_kbps ! fakesink",
                         true, true, "", "bitrate", 6000},
        // 6000 lies in openh264enc's range, which alone would let 6 kbit/s through
        EncoderCheckCase{"Openh264encUnderKbps", {"openh264enc"},
                         "videotestsrc ! openh264enc name=venc_kbps bitrate=777 ! fakesink", true, false,
                         "The encoder venc_kbps is openh264enc, which counts in bit/s: name it venc_bps; "
                         "no dynamic bitrate control\n", "bitrate", 777},
        EncoderCheckCase{"Openh264encUnderBpsIsDriven", {"openh264enc"},
                         "videotestsrc ! openh264enc name=venc_bps bitrate=100 ! fakesink", true, true, "", "bitrate",
                         6000000},
        // An audio encoder in the video encoder's role, under either name.
        EncoderCheckCase{"VoaacencUnderBps", {"voaacenc"}, "audiotestsrc ! voaacenc name=venc_bps ! fakesink", false,
                         false, "The element named venc_bps is an audio encoder (voaacenc), not a video encoder, exiting\n"},
        EncoderCheckCase{"VoaacencUnderKbps", {"voaacenc"}, "audiotestsrc ! voaacenc name=venc_kbps ! fakesink", false,
                         false, "The element named venc_kbps is an audio encoder (voaacenc), not a video encoder, exiting\n"},
        EncoderCheckCase{"OpusencUnderBps", {"opusenc"}, "audiotestsrc ! opusenc name=venc_bps ! fakesink", false, false,
                         "The element named venc_bps is an audio encoder (opusenc), not a video encoder, exiting\n"},
        EncoderCheckCase{"AvencAacUnderBps", {"avenc_aac"}, "audiotestsrc ! avenc_aac name=venc_bps ! fakesink", false,
                         false, "The element named venc_bps is an audio encoder (avenc_aac), not a video encoder, exiting\n"},
        // not in the table: its class says audio
        EncoderCheckCase{"VorbisencUnderBps", {"vorbisenc"}, "audiotestsrc ! vorbisenc name=venc_bps ! fakesink", false,
                         false, "The element named venc_bps is an audio encoder (vorbisenc), not a video encoder, exiting\n"},
        EncoderCheckCase{"RecorderUnderBpsGetsBitsPerSecond", {}, "fakesrc ! bitraterecorder name=venc_bps ! fakesink",
                         true, true, "", "bitrate", 6000000, kDefaultMaxBitrate, "venc_bps", 1},
        EncoderCheckCase{"RecorderUnderKbpsIsDriven", {}, "fakesrc ! bitraterecorder name=venc_kbps ! fakesink", true,
                         true, "", "bitrate", 6000, kDefaultMaxBitrate, "venc_kbps", 1000},
        EncoderCheckCase{"KbpsFirstValueIsNotCut", {}, "fakesrc ! bitraterecorder name=venc_kbps ! fakesink", true, true,
                         "", "bitrate", 2555, 2555000, "venc_kbps", 1000},
        EncoderCheckCase{"BpsWinsWhenBothExist", {},
                         "fakesrc ! bitraterecorder name=venc_kbps ! bitraterecorder name=venc_bps ! fakesink", true,
                         true, "", "bitrate", 6000000, kDefaultMaxBitrate, "venc_bps", 1, "venc_kbps"},
        EncoderCheckCase{"NoEncoderPrintsItsLine", {}, "fakesrc ! bitraterecorder name=venc ! fakesink", true, false,
                         "Failed to get an encoder element from the pipeline, no dynamic bitrate control\n"},
        EncoderCheckCase{"MuxerUnderKbpsIsRefused", {"mpegtsmux"}, "mpegtsmux name=venc_kbps ! fakesink", false, false,
                         "The element named venc_kbps is not an encoder (mpegtsmux), exiting\n"},
        EncoderCheckCase{"IdentityUnderBpsIsRefused", {}, "fakesrc ! identity name=venc_bps ! fakesink", false, false,
                         "The element named venc_bps is not an encoder (identity), exiting\n"},
        // MPP's "bps" and V4L2's extra-controls count in bit/s: venc_bps only.
        EncoderCheckCase{"BpsUnderBpsIsDriven", {}, "fakesrc ! bpsrecorder name=venc_bps bps=100 ! fakesink", true,
                         true, "", "bps", 6000000, kDefaultMaxBitrate, "venc_bps", 1},
        EncoderCheckCase{"BpsUnderKbps", {}, "fakesrc ! bpsrecorder name=venc_kbps bps=777 ! fakesink", true, false,
                         "The encoder venc_kbps takes its rate as bps, which counts in bit/s: name it venc_bps; "
                         "no dynamic bitrate control\n", "bps", 777},
        EncoderCheckCase{"BpsOutOfRange", {}, "fakesrc ! bpsrecorder name=venc_bps bps=777 ! fakesink", true, false,
                         "The encoder venc_bps takes a bitrate from 0 to 2147483647, not -5; no dynamic bitrate "
                         "control\n", "bps", 777, -5},
        EncoderCheckCase{"ControlsUnderBpsIsDriven", {}, "fakesrc ! ctrlsrecorder name=venc_bps ! fakesink", true, true,
                         "", nullptr, 0, kDefaultMaxBitrate, "venc_bps", 1},
        EncoderCheckCase{"ControlsUnderKbps", {}, "fakesrc ! ctrlsrecorder name=venc_kbps ! fakesink", true, false,
                         "The encoder venc_kbps takes its rate as video_bitrate in extra-controls, which counts in "
                         "bit/s: name it venc_bps; no dynamic bitrate control\n"},
        EncoderCheckCase{"EncoderWithoutBitrate", {"jpegenc"}, "videotestsrc ! jpegenc name=venc_kbps ! fakesink", true,
                         false, "The encoder venc_kbps has no integer bitrate property, no dynamic bitrate control\n"}),
    [](const testing::TestParamInfo<EncoderCheckCase> &info) { return std::string(info.param.name); });

// The V4L2 way: video_bitrate in the structure the pipeline file set,
// every other field as the file wrote it; a structure of korvanta's own
// when the file set none.
TEST_F(BitrateEncoder, ExtraControlsKeepTheirOtherFields)
{
  const struct {
    const char *description;
    const char *written; // the structure after the first write
  } cases[] = {
      {"fakesrc ! ctrlsrecorder name=venc_bps "
       "extra-controls=\"encode,video_bitrate=4000000,h264_i_frame_period=60,repeat_sequence_header=1\" ! fakesink",
       "encode, video_bitrate=(int)6000000, h264_i_frame_period=(int)60, repeat_sequence_header=(int)1;"},
      {"fakesrc ! ctrlsrecorder name=venc_bps extra-controls=\"controls,h264_profile=4\" ! fakesink",
       "controls, h264_profile=(int)4, video_bitrate=(int)6000000;"},
      {"fakesrc ! ctrlsrecorder name=venc_bps ! fakesink", "controls, video_bitrate=(int)6000000;"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.description);
    ASSERT_TRUE(build(c.description));
    EXPECT_EQ(setup_and_capture(), "");
    ASSERT_NE(control.encoder, nullptr);
    EXPECT_EQ(control.rate_way, EncoderRateWay::extra_controls);
    GstStructure *held = nullptr;
    g_object_get(control.encoder, "extra-controls", &held, nullptr);
    ASSERT_NE(held, nullptr);
    g_autofree gchar *text = gst_structure_to_string(held);
    gst_structure_free(held);
    EXPECT_STREQ(text, c.written);
    int64_t bps = 0;
    ASSERT_TRUE(read_encoder_bps(control, bps));
    EXPECT_EQ(bps, 6000000);
    EXPECT_TRUE(set_encoder_bitrate(control, 1200000));
    ASSERT_TRUE(read_encoder_bps(control, bps));
    EXPECT_EQ(bps, 1200000);
    TearDown();
  }
}

// MPP's bounds keep the file's shape of the range around every bps written.
TEST_F(BitrateEncoder, BpsBoundsFollowTheRate)
{
  const struct {
    const char *settings; // bps, bps-min, bps-max in the pipeline file
    guint first_min, first_max, later_min, later_max;
  } cases[] = {
      {"bps=4000000 bps-min=2000000 bps-max=5000000", 3000000, 7500000, 500000, 1250000},
      {"", 0, 0, 0, 0}, // all derived by the element from bps
      {"bps-max=7000000", 0, 7000000, 0, 1166666}, // no file bps: the first value is the reference
      {"bps=4000000 bps-min=5000000 bps-max=3000000", 6000000, 6000000, 1000000, 1000000}, // crossed: met at bps
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings);
    std::string description = std::string("fakesrc ! bpsrecorder name=venc_bps ") + c.settings + " ! fakesink";
    ASSERT_TRUE(build(description.c_str()));
    EXPECT_EQ(setup_and_capture(), "");
    ASSERT_NE(control.encoder, nullptr);
    EXPECT_EQ(uint_property(control.encoder, "bps"), 6000000u);
    EXPECT_EQ(uint_property(control.encoder, "bps-min"), c.first_min);
    EXPECT_EQ(uint_property(control.encoder, "bps-max"), c.first_max);
    EXPECT_TRUE(set_encoder_bitrate(control, 1000000));
    EXPECT_EQ(uint_property(control.encoder, "bps"), 1000000u);
    EXPECT_EQ(uint_property(control.encoder, "bps-min"), c.later_min);
    EXPECT_EQ(uint_property(control.encoder, "bps-max"), c.later_max);
    TearDown();
  }
}

TEST(BpsBounds, Scaled)
{
  BpsBounds b{true, 2000000, 5000000, 4000000, 0, G_MAXINT};
  const struct {
    long long bps, min, max;
  } cases[] = {{4000000, 2000000, 5000000}, {6000000, 3000000, 7500000}, {300000, 150000, 375000},
               {30000000, 15000000, 37500000}};
  for (const auto &c : cases) {
    long long min = -1, max = -1;
    scaled_bps_bounds(b, c.bps, min, max);
    EXPECT_EQ(min, c.min) << c.bps;
    EXPECT_EQ(max, c.max) << c.bps;
  }
  // the top of the properties' range holds
  BpsBounds narrow{true, 2000000, 5000000, 4000000, 0, 8000000};
  long long min = 0, max = 0;
  scaled_bps_bounds(narrow, 30000000, min, max);
  EXPECT_EQ(min, 8000000);
  EXPECT_EQ(max, 8000000);
}

// A write the element does not take: one line, the rate in force kept,
// and the line again only after a write was taken.
TEST_F(BitrateEncoder, RefusedWriteSaysSoOnceAndKeepsTheRateInForce)
{
  ASSERT_TRUE(build("fakesrc ! bpsrecorder name=venc_bps bps=2000000 refuse-above=2000000 ! fakesink"));
  control.cur_bitrate = control.max_bitrate = 3000000;
  EXPECT_EQ(setup_and_capture(), "The encoder venc_bps did not take 3000000 bit/s, the stream stays at 2000000 bit/s\n");
  ASSERT_NE(control.encoder, nullptr) << "the controller still runs";
  const struct {
    int exact;
    const char *line;
    int cur_after;
  } steps[] = {
      {2900000, "", 3000000}, // refused again, no new line
      {1500000, "", 1500000}, // taken
      {2500000, "The encoder venc_bps did not take 2500000 bit/s, the stream stays at 1500000 bit/s\n", 1500000},
      {2400000, "", 1500000},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.exact);
    testing::internal::CaptureStderr();
    apply_encoder_bitrate(control, s.exact, s.exact);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), s.line);
    EXPECT_EQ(control.cur_bitrate, s.cur_after);
  }
  int64_t bps = 0;
  ASSERT_TRUE(read_encoder_bps(control, bps));
  EXPECT_EQ(bps, 1500000);
  gst_clear_object(&control.encoder);
}

// The table against the elements installed here: the unit that the
// property's own text names, and the medium that the class names.
TEST(EncoderUnitTable, AgreesWithTheInstalledElements)
{
  gst_init(nullptr, nullptr);
  int checked = 0;
  for (const EncoderFamily &f : known_encoder_families()) {
    SCOPED_TRACE(f.factory);
    g_autoptr(GstElementFactory) factory = gst_element_factory_find(f.factory);
    if (factory == nullptr)
      continue;
    const char *klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    ASSERT_NE(klass, nullptr);
    EXPECT_NE(strstr(klass, f.medium == EncoderMedium::audio ? "Audio" : "Video"), nullptr) << klass;
    EXPECT_EQ(is_audio_encoder(f.factory, klass), f.medium == EncoderMedium::audio);
    g_autoptr(GstElement) element = gst_element_factory_create(factory, nullptr);
    ASSERT_NE(element, nullptr);
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "bitrate");
    if (pspec == nullptr)
      continue;
    std::string blurb = g_param_spec_get_blurb(pspec);
    for (char &ch : blurb)
      ch = static_cast<char>(g_ascii_tolower(ch));
    bool kbit = blurb.find("kbit") != std::string::npos || blurb.find("kbps") != std::string::npos;
    EXPECT_EQ(kbit, f.bitrate_div == 1000) << blurb;
    ++checked;
  }
  if (checked == 0)
    GTEST_SKIP() << "none of the table's encoders is installed";
}

TEST(EncoderUnitTable, UnknownFactoriesByTheirClass)
{
  EXPECT_EQ(find_encoder_family("someenc"), nullptr);
  EXPECT_EQ(find_encoder_family(nullptr), nullptr);
  EXPECT_TRUE(is_audio_encoder("someenc", "Codec/Encoder/Audio"));
  EXPECT_FALSE(is_audio_encoder("someenc", "Codec/Encoder/Video"));
  EXPECT_FALSE(is_audio_encoder("someenc", "Codec/Encoder/Video/Audio")); // a muxing encoder: not refused
  EXPECT_FALSE(is_audio_encoder("someenc", nullptr));
  // the table wins over a class that says otherwise
  EXPECT_FALSE(is_audio_encoder("x264enc", "Codec/Encoder/Audio"));
  EXPECT_TRUE(is_audio_encoder("voaacenc", "Codec/Encoder/Video"));
}

// The first value against the property's range, and the name that would fit.
TEST(EncoderUnit, Verdicts)
{
  const struct {
    long long lowest, highest;
    int bps, div;
    EncoderUnitVerdict verdict;
  } cases[] = {
      {1, 2048000, 6000000, 1, EncoderUnitVerdict::name_kbps},     // x264enc under venc_bps
      {1, 2048000, 6000000, 1000, EncoderUnitVerdict::fits},       // x264enc under venc_kbps
      {1, 2048000, 2048000, 1, EncoderUnitVerdict::fits},          // both bounds belong to the range
      {1, 2048000, 2048001, 1, EncoderUnitVerdict::name_kbps},
      {0, 4294967295LL, 6000000, 1, EncoderUnitVerdict::fits},     // openh264enc: bit/s, wide
      {100000, 50000000, 6000000, 1000, EncoderUnitVerdict::name_bps}, // a bit/s encoder under venc_kbps
      {100000, 200000, 6000000, 1, EncoderUnitVerdict::fits_neither},
      {100000, 200000, 6000000, 1000, EncoderUnitVerdict::fits_neither},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.lowest) + ".." + std::to_string(c.highest) + " " + std::to_string(c.bps) + "/" +
                 std::to_string(c.div));
    EXPECT_EQ(encoder_unit_verdict(c.lowest, c.highest, c.bps, c.div), c.verdict);
  }
}

TEST(EncoderUnit, IntegerPropertyRanges)
{
  g_autoptr(GParamSpec) i = g_param_spec_ref_sink(g_param_spec_int("b", "b", "b", -5, 7, 0, G_PARAM_READWRITE));
  g_autoptr(GParamSpec) u = g_param_spec_ref_sink(g_param_spec_uint("b", "b", "b", 1, G_MAXUINT, 1, G_PARAM_READWRITE));
  g_autoptr(GParamSpec) u64 =
      g_param_spec_ref_sink(g_param_spec_uint64("b", "b", "b", 0, G_MAXUINT64, 0, G_PARAM_READWRITE));
  g_autoptr(GParamSpec) d = g_param_spec_ref_sink(g_param_spec_double("b", "b", "b", 0, 1, 0, G_PARAM_READWRITE));
  long long lo = 0, hi = 0;
  ASSERT_TRUE(integer_property_range(i, lo, hi));
  EXPECT_EQ(lo, -5);
  EXPECT_EQ(hi, 7);
  ASSERT_TRUE(integer_property_range(u, lo, hi));
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 4294967295LL);
  ASSERT_TRUE(integer_property_range(u64, lo, hi));
  EXPECT_EQ(hi, LLONG_MAX); // cut to what the check can hold
  EXPECT_FALSE(integer_property_range(d, lo, hi));
}

class BitrateApply : public BitrateEncoder {
protected:
  void SetUp() override
  {
    BitrateEncoder::SetUp();
    run.link.srt_latency = 2000;
    run.link.srt_pkt_size = 1316;
    run.bitrate_state = BitrateState{};
  }

  // one housekeeping step of the buffer controller with an empty send buffer
  static void step(const SRT_TRACEBSTATS &stats, uint64_t now)
  {
    LinkReading reading;
    reading.stats = stats;
    reading.snd_data_ok = true;
    reading.snd_data = 0;
    controller_step(run, reading, now);
  }

  // a tick on an idle loopback link
  static SRT_TRACEBSTATS quiet()
  {
    SRT_TRACEBSTATS stats{};
    stats.msRTT = 1;
    stats.mbpsSendRate = 3;
    return stats;
  }

  guint writes() { return uint_property(control.encoder, "writes"); }
  guint value() { return uint_property(control.encoder, "bitrate"); }
};

TEST_F(BitrateApply, AtTheMaximumNothingIsWritten)
{
  ASSERT_TRUE(build("fakesrc ! bitraterecorder name=venc_bps ! fakesink"));
  setup_and_capture();
  SRT_TRACEBSTATS stats = quiet();
  for (uint64_t now = 1000; now < 3000; now += 20)
    step(stats, now);
  EXPECT_EQ(control.cur_bitrate, 6000000);
  EXPECT_EQ(writes(), 1u); // only the one of start-up
}

TEST_F(BitrateApply, LoweredMaximumIsWrittenCutAtTheNextStep)
{
  ASSERT_TRUE(build("fakesrc ! bitraterecorder name=venc_kbps ! fakesink"));
  setup_and_capture();
  SRT_TRACEBSTATS stats = quiet();
  step(stats, 1000);
  control.max_bitrate = 2550000;
  step(stats, 1020);
  EXPECT_EQ(control.cur_bitrate, 2550000);
  EXPECT_EQ(value(), 2500u);
  EXPECT_EQ(writes(), 2u);
}

TEST_F(BitrateApply, WrittenWhenTheExactValueMovesEvenIfTheCutOneDoesNot)
{
  ASSERT_TRUE(build("fakesrc ! bitraterecorder name=venc_bps ! fakesink"));
  control.cur_bitrate = 3000000;
  setup_and_capture();
  control.max_bitrate = 3050000;
  SRT_TRACEBSTATS stats = quiet();
  step(stats, 1000); // increase: 3130000, clamped to 3050000
  EXPECT_EQ(control.cur_bitrate, 3050000);
  EXPECT_EQ(value(), 3000000u);
  EXPECT_EQ(writes(), 2u);
}

TEST_F(BitrateApply, AtTheMinimumADecreaseWritesNothing)
{
  ASSERT_TRUE(build("fakesrc ! bitraterecorder name=venc_bps ! fakesink"));
  control.cur_bitrate = 300000;
  setup_and_capture();
  SRT_TRACEBSTATS stats = quiet();
  stats.msRTT = 500; // above latency / 5, below latency / 3
  for (uint64_t now = 1000; now < 2000; now += 20)
    step(stats, now);
  EXPECT_EQ(control.cur_bitrate, 300000);
  EXPECT_EQ(writes(), 1u);
  EXPECT_GT(run.bitrate_state.next_bitrate_decr, 1000u); // the decrease still ran
}

TEST_F(BitrateApply, CongestionBringsItDownInSteps)
{
  ASSERT_TRUE(build("fakesrc ! bitraterecorder name=venc_bps ! fakesink"));
  setup_and_capture();
  SRT_TRACEBSTATS stats = quiet();
  stats.msRTT = 450;
  step(stats, 1000); // fast decrease: 6000000 - 700000
  EXPECT_EQ(value(), 5300000u);
  step(stats, 1100); // held for 250 ms
  EXPECT_EQ(writes(), 2u);
  step(stats, 1260); // 5300000 - 630000 = 4670000, cut to 4600000
  EXPECT_EQ(control.cur_bitrate, 4670000);
  EXPECT_EQ(value(), 4600000u);
}

// SIGHUP through the default main context, as the program runs it.
TEST(BitrateReload, SighupReadsTheFileOnTheMainContext)
{
  std::string path = write_temp_file("reload-bitrate", "500000\n6000000\n");
  control.bitrate_filename = path.c_str();
  control.min_bitrate = kDefaultMinBitrate;
  control.max_bitrate = kDefaultMaxBitrate;
  attach_bitrate_reload(control);
  // A second watch of the signal, attached after the reload's: once it has
  // run, the main context has dispatched the reload's watch too, so a check
  // that nothing changed cannot pass on a signal not yet handled.
  static int hups_seen = 0;
  g_unix_signal_add(
      SIGHUP, [](gpointer) -> gboolean { ++hups_seen; return G_SOURCE_CONTINUE; }, nullptr);
  auto hup_and_dispatch = [] {
    int before = hups_seen;
    raise(SIGHUP);
    long deadline = now_ms() + wait_ms(2000);
    while (hups_seen == before && now_ms() < deadline)
      g_main_context_iteration(nullptr, FALSE);
    for (int i = 0; i < 10; ++i)
      g_main_context_iteration(nullptr, FALSE);
    return hups_seen > before;
  };

  auto hup_and_wait = [](auto done) {
    raise(SIGHUP);
    long deadline = now_ms() + wait_ms(2000);
    while (!done() && now_ms() < deadline)
      g_main_context_iteration(nullptr, FALSE);
  };
  EXPECT_EQ(control.min_bitrate, kDefaultMinBitrate); // nothing before the main context runs
  hup_and_wait([] { return control.min_bitrate == 500000; });
  EXPECT_EQ(control.min_bitrate, 500000);
  EXPECT_EQ(control.max_bitrate, 6000000);

  write_temp_file("reload-bitrate", "800000\n2000000\n");
  hup_and_wait([] { return control.max_bitrate == 2000000; });
  EXPECT_EQ(control.min_bitrate, 800000);
  EXPECT_EQ(control.max_bitrate, 2000000);

  // a broken file keeps the pair in force
  write_temp_file("reload-bitrate", "800000\n");
  ASSERT_TRUE(hup_and_dispatch());
  EXPECT_EQ(control.min_bitrate, 800000);
  EXPECT_EQ(control.max_bitrate, 2000000);

  // A file that became a FIFO is not waited on: a line, the pair kept. The
  // line is read from a pipe on standard error while the context runs, so
  // the wait ends when it comes; the earlier request may still be pending
  // and is served on the FIFO as well, so each line must be this one.
  unlink(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const std::string line =
      "Failed to reload the bitrate settings file " + path + ": not a regular file, keeping 800000 to 2000000 bps\n";
  int err_pipe[2];
  ASSERT_EQ(pipe2(err_pipe, O_NONBLOCK | O_CLOEXEC), 0);
  fflush(stderr);
  int saved_err = dup(STDERR_FILENO);
  dup2(err_pipe[1], STDERR_FILENO);
  raise(SIGHUP);
  std::string seen;
  long deadline = now_ms() + wait_ms(2000);
  while (seen.find(line) == std::string::npos && now_ms() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    char buf[512];
    ssize_t n = read(err_pipe[0], buf, sizeof buf);
    if (n > 0)
      seen.append(buf, static_cast<size_t>(n));
    else
      usleep(1000);
  }
  dup2(saved_err, STDERR_FILENO);
  close(saved_err);
  close(err_pipe[0]);
  close(err_pipe[1]);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.size() % line.size(), 0u) << seen;
  EXPECT_EQ(count_occurrences(seen, line) * line.size(), seen.size()) << seen;
  EXPECT_EQ(control.min_bitrate, 800000);
  EXPECT_EQ(control.max_bitrate, 2000000);
  unlink(path.c_str());

  // without a file the signal is still taken and changes nothing
  control.bitrate_filename = nullptr;
  ASSERT_TRUE(hup_and_dispatch());
  EXPECT_EQ(control.min_bitrate, 800000);
  EXPECT_EQ(control.max_bitrate, 2000000);
}

} // namespace
