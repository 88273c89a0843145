// A synthetic cellular uplink's capacity: a drifting mean, fast variation, deep fades and outages.
//
// The capacity is a mean that drifts between the two given means, times a
// fast log-normal variation (what a scheduler's grants and the radio's
// changes give within a second), with deep fades of 0.2-2 s to a few
// percent of it and short outages of nothing, as a moving uplink sees them.
// The generator and its normal draws are written out here, not taken from
// the standard library, whose distributions differ between implementations.
#include "cellular_model.hpp"

#include <cmath>
#include <cstdlib>

namespace {

constexpr int kSlotMs = 10;
constexpr double kOpportunityBits = 1500 * 8;
// a new target for the mean every 5-20 s, reached with a 3 s time constant
constexpr double kTargetHoldMinS = 5;
constexpr double kTargetHoldMaxS = 20;
constexpr double kDriftTimeS = 3;
// the fast variation: log-normal, this spread, correlated over ~150 ms
constexpr double kFastSigma = 0.45;
constexpr double kFastTimeS = 0.15;
// deep fades: one every 12 s on average, 0.2-2 s long, to 2-20 % of the mean
constexpr double kFadeEveryS = 12;
constexpr double kFadeMinS = 0.2;
constexpr double kFadeMaxS = 2;
constexpr double kFadeDepthMin = 0.02;
constexpr double kFadeDepthMax = 0.20;
// outages: one every 30 s on average, 50-400 ms of no capacity at all
constexpr double kOutageEveryS = 30;
constexpr double kOutageMinS = 0.05;
constexpr double kOutageMaxS = 0.4;

// in [0, 1)
double uniform(Rng &r) { return static_cast<double>(next_u64(r) >> 11) * 0x1.0p-53; }

double uniform(Rng &r, double low, double high) { return low + (high - low) * uniform(r); }

// Box-Muller, one of the pair
double normal(Rng &r)
{
  double u = 1.0 - uniform(r); // (0, 1]
  return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * uniform(r));
}

// the waiting time of a Poisson process with this mean
double exponential(Rng &r, double mean) { return -mean * std::log(1.0 - uniform(r)); }

} // namespace

uint64_t next_u64(Rng &r)
{
  uint64_t z = (r.state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool parse_cellular_args(int argc, const char *const *argv, CellularParams &p)
{
  if (argc != 3 && argc != 5)
    return false;
  char *end = nullptr;
  // strtoull takes a sign and wraps it round
  if (argv[1][0] < '0' || argv[1][0] > '9')
    return false;
  p.seed = strtoull(argv[1], &end, 10);
  if (*end != '\0')
    return false;
  p.seconds = strtol(argv[2], &end, 10);
  if (*end != '\0' || p.seconds <= 0 || p.seconds > 100000)
    return false;
  if (argc == 5) {
    p.mean_low_mbit = strtod(argv[3], &end);
    if (*end != '\0')
      return false;
    p.mean_high_mbit = strtod(argv[4], &end);
    if (*end != '\0')
      return false;
  }
  return p.mean_low_mbit > 0 && p.mean_high_mbit >= p.mean_low_mbit;
}

namespace {

// The drifting mean, the fast factor and the fade and outage state, slot by slot.
struct Channel {
  double log_mean;
  double log_target;
  double next_target_s;
  double fast; // AR(1) state, unit variance
  double fade_until_s = -1, fade_depth = 1, next_fade_s;
  double outage_until_s = -1, next_outage_s;
};

double draw_log_mean(Rng &r, const CellularParams &p)
{
  return uniform(r, std::log(p.mean_low_mbit), std::log(p.mean_high_mbit));
}

// Capacity in bit/s of the slot starting at t_s.
double step(Channel &c, Rng &r, const CellularParams &p, double t_s, CellularSummary &sum)
{
  constexpr double dt = kSlotMs / 1000.0;
  if (t_s >= c.next_target_s) {
    c.log_target = draw_log_mean(r, p);
    c.next_target_s = t_s + uniform(r, kTargetHoldMinS, kTargetHoldMaxS);
  }
  c.log_mean += (c.log_target - c.log_mean) * (dt / kDriftTimeS);
  double keep = std::exp(-dt / kFastTimeS);
  c.fast = keep * c.fast + std::sqrt(1 - keep * keep) * normal(r);
  // the factor's mean is 1, so the drifting mean is the capacity's mean
  double bps = std::exp(c.log_mean + kFastSigma * c.fast - kFastSigma * kFastSigma / 2) * 1e6;

  if (t_s >= c.next_fade_s) {
    c.fade_until_s = t_s + uniform(r, kFadeMinS, kFadeMaxS);
    c.fade_depth = uniform(r, kFadeDepthMin, kFadeDepthMax);
    c.next_fade_s = c.fade_until_s + exponential(r, kFadeEveryS);
    ++sum.fades;
  }
  if (t_s >= c.next_outage_s) {
    c.outage_until_s = t_s + uniform(r, kOutageMinS, kOutageMaxS);
    c.next_outage_s = c.outage_until_s + exponential(r, kOutageEveryS);
    ++sum.outages;
  }
  if (t_s < c.outage_until_s)
    return 0;
  if (t_s < c.fade_until_s)
    return bps * c.fade_depth;
  return bps;
}

} // namespace

CellularSummary cellular_opportunities(const CellularParams &p, const std::function<void(long ms)> &emit)
{
  Rng rng{p.seed};
  Channel c{};
  c.log_mean = c.log_target = draw_log_mean(rng, p);
  c.next_target_s = uniform(rng, kTargetHoldMinS, kTargetHoldMaxS);
  c.fast = normal(rng);
  c.next_fade_s = exponential(rng, kFadeEveryS);
  c.next_outage_s = exponential(rng, kOutageEveryS);

  CellularSummary sum;
  long end_ms = p.seconds * 1000;
  long last_ms = -1;
  // carried over from ms to ms, so that low rates still send now and then
  double credit = 0;
  for (long slot_ms = 0; slot_ms < end_ms; slot_ms += kSlotMs) {
    double bps = step(c, rng, p, slot_ms / 1000.0, sum);
    for (long ms = slot_ms; ms < slot_ms + kSlotMs && ms < end_ms; ++ms) {
      credit += bps / 1000.0 / kOpportunityBits;
      for (; credit >= 1; credit -= 1) {
        emit(ms + 1);
        last_ms = ms + 1;
        ++sum.opportunities;
      }
    }
  }
  if (last_ms != end_ms) {
    emit(end_ms);
    ++sum.opportunities;
  }
  return sum;
}
