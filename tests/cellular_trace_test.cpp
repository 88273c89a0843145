// Tests of the synthetic cellular trace: the same trace from a seed anywhere, in the trace format, with its fades and outages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cellular_model.hpp"

namespace {

std::vector<long> trace_of(const CellularParams &p, CellularSummary *sum = nullptr)
{
  std::vector<long> ms;
  CellularSummary s = cellular_opportunities(p, [&ms](long t) { ms.push_back(t); });
  if (sum)
    *sum = s;
  return ms;
}

// Mbit/s of each window of w ms
std::vector<double> capacity(const std::vector<long> &ms, long seconds, long w)
{
  std::vector<double> c(static_cast<size_t>(seconds * 1000 / w), 0);
  for (long t : ms)
    if (t > 0 && (t - 1) / w < static_cast<long>(c.size()))
      c[static_cast<size_t>((t - 1) / w)] += 1500 * 8 / (w / 1000.0) / 1e6;
  return c;
}

TEST(CellularRng, IsSplitmix64)
{
  // splitmix64's published first outputs from state 0: the trace of a seed
  // does not depend on the standard library
  Rng r{0};
  EXPECT_EQ(next_u64(r), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(next_u64(r), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(next_u64(r), 0x06c45d188009454fULL);
}

TEST(CellularTrace, TheSameSeedGivesTheSameTrace)
{
  CellularParams p;
  p.seed = 20270101;
  p.seconds = 60;
  std::vector<long> first = trace_of(p), again = trace_of(p);
  EXPECT_EQ(first, again);
  p.seed = 20270102;
  EXPECT_NE(trace_of(p), first);
}

TEST(CellularTrace, IsInTheTraceFormat)
{
  for (uint64_t seed : {1u, 2u, 3u}) {
    CellularParams p;
    p.seed = seed;
    p.seconds = 30;
    CellularSummary sum;
    std::vector<long> ms = trace_of(p, &sum);
    ASSERT_FALSE(ms.empty());
    EXPECT_TRUE(std::is_sorted(ms.begin(), ms.end())) << "seed " << seed;
    EXPECT_GE(ms.front(), 1) << "seed " << seed;
    // the period of the repeated trace is its last time
    EXPECT_EQ(ms.back(), 30000) << "seed " << seed;
    EXPECT_EQ(static_cast<long long>(ms.size()), sum.opportunities) << "seed " << seed;
  }
}

TEST(CellularTrace, VariesFadesAndStopsAroundItsMeans)
{
  struct Case {
    uint64_t seed;
    double low, high;
  };
  const Case cases[] = {{1, 1.5, 6}, {2, 1.5, 6}, {3, 2, 2}, {4, 0.5, 10}};
  constexpr long kSeconds = 600;
  for (const Case &c : cases) {
    CellularParams p;
    p.seed = c.seed;
    p.seconds = kSeconds;
    p.mean_low_mbit = c.low;
    p.mean_high_mbit = c.high;
    CellularSummary sum;
    std::vector<long> ms = trace_of(p, &sum);
    std::vector<double> per_second = capacity(ms, kSeconds, 1000);
    double mean = sum.opportunities * 1500 * 8.0 / kSeconds / 1e6;
    // fades and outages take some of the drifting mean
    EXPECT_GT(mean, c.low * 0.6) << "seed " << c.seed;
    EXPECT_LT(mean, c.high) << "seed " << c.seed;
    // one fade every 12 s and one outage every 30 s on average
    EXPECT_GT(sum.fades, 20) << "seed " << c.seed;
    EXPECT_GT(sum.outages, 5) << "seed " << c.seed;

    // an outage: 50 ms at least without an opportunity
    long longest_gap = 0;
    for (size_t i = 1; i < ms.size(); ++i)
      longest_gap = std::max(longest_gap, ms[i] - ms[i - 1]);
    EXPECT_GE(longest_gap, 50) << "seed " << c.seed;

    // a deep fade: a whole second under a quarter of the mean
    EXPECT_LT(*std::min_element(per_second.begin(), per_second.end()), mean / 4) << "seed " << c.seed;

    // the fast variation: within a second the capacity of 100 ms moves by
    // far more than the count's rounding
    std::vector<double> tenths = capacity(ms, kSeconds, 100);
    double spread = 0;
    for (size_t i = 0; i + 1 < tenths.size(); ++i)
      spread += std::fabs(tenths[i + 1] - tenths[i]);
    EXPECT_GT(spread / static_cast<double>(tenths.size() - 1), mean * 0.15) << "seed " << c.seed;
  }
}

TEST(CellularTrace, TheMeanDriftsBetweenTheGivenMeans)
{
  CellularParams p;
  p.seed = 5;
  p.seconds = 900;
  p.mean_low_mbit = 1;
  p.mean_high_mbit = 8;
  std::vector<double> per_ten = capacity(trace_of(p), p.seconds, 10000);
  auto [lo, hi] = std::minmax_element(per_ten.begin(), per_ten.end());
  // 10 s means that reach towards both ends of the range
  EXPECT_LT(*lo, 3);
  EXPECT_GT(*hi, 5);
  EXPECT_LT(*hi, 8 * 1.3);
}

TEST(CellularArgs, ParsesSeedLengthAndMeans)
{
  struct Case {
    std::vector<const char *> argv;
    bool ok;
    uint64_t seed;
    long seconds;
    double low, high;
  };
  const Case cases[] = {
      {{"g", "7", "120"}, true, 7, 120, 1.5, 6},
      {{"g", "7", "120", "2", "4.5"}, true, 7, 120, 2, 4.5},
      {{"g", "18446744073709551615", "1"}, true, 18446744073709551615ULL, 1, 1.5, 6},
      {{"g", "-1", "120"}, false, 0, 0, 0, 0},
      {{"g", "x", "120"}, false, 0, 0, 0, 0},
      {{"g", "7", "0"}, false, 0, 0, 0, 0},
      {{"g", "7", "12s"}, false, 0, 0, 0, 0},
      {{"g", "7", "120", "4", "2"}, false, 0, 0, 0, 0},
      {{"g", "7", "120", "0", "2"}, false, 0, 0, 0, 0},
      {{"g", "7", "120", "2"}, false, 0, 0, 0, 0},
      {{"g", "7"}, false, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    CellularParams p;
    bool ok = parse_cellular_args(static_cast<int>(c.argv.size()), c.argv.data(), p);
    EXPECT_EQ(ok, c.ok) << c.argv.size() << " words, seed " << c.argv[1];
    if (ok && c.ok) {
      EXPECT_EQ(p.seed, c.seed);
      EXPECT_EQ(p.seconds, c.seconds);
      EXPECT_DOUBLE_EQ(p.mean_low_mbit, c.low);
      EXPECT_DOUBLE_EQ(p.mean_high_mbit, c.high);
    }
  }
}

} // namespace
