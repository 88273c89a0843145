// Synthetic cellular uplink capacity, written as a packet-opportunity trace for bitrate_link.sh.
//
// cellular_trace SEED SECONDS [MEAN_LOW_MBIT MEAN_HIGH_MBIT] > FILE
//   Writes one line per opportunity to send one 1500-byte packet, its time in
//   ms (a time repeated N times is N packets in that ms), SECONDS long; the
//   last line is at SECONDS * 1000, so that a repeated trace keeps its
//   period. The capacity is a mean that drifts between MEAN_LOW and
//   MEAN_HIGH Mbit/s (default 1.5 and 6), times a fast log-normal variation
//   (what a scheduler's grants and the radio's changes give within a
//   second), with deep fades of 0.2-2 s to a few percent of it and short
//   outages of nothing, as a moving uplink sees them. The same seed gives the
//   same trace: the generator and its normal draws are written out here, not
//   taken from the standard library, whose distributions differ between
//   implementations. A summary goes to standard error.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// splitmix64: small, and the same on every platform
struct Rng {
  uint64_t state;
};

uint64_t next_u64(Rng &r)
{
  uint64_t z = (r.state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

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

struct Params {
  uint64_t seed = 0;
  long seconds = 0;
  double mean_low_mbit = 1.5;
  double mean_high_mbit = 6;
};

bool parse(int argc, char **argv, Params &p)
{
  if (argc != 3 && argc != 5)
    return false;
  char *end = nullptr;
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

// The drifting mean, the fast factor and the fade and outage state, slot by slot.
struct Channel {
  double log_mean;
  double log_target;
  double next_target_s;
  double fast; // AR(1) state, unit variance
  double fade_until_s = -1, fade_depth = 1, next_fade_s;
  double outage_until_s = -1, next_outage_s;
};

double draw_log_mean(Rng &r, const Params &p)
{
  return uniform(r, std::log(p.mean_low_mbit), std::log(p.mean_high_mbit));
}

// Capacity in bit/s of the slot starting at t_s.
double step(Channel &c, Rng &r, const Params &p, double t_s, int *fades, int *outages)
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
    ++*fades;
  }
  if (t_s >= c.next_outage_s) {
    c.outage_until_s = t_s + uniform(r, kOutageMinS, kOutageMaxS);
    c.next_outage_s = c.outage_until_s + exponential(r, kOutageEveryS);
    ++*outages;
  }
  if (t_s < c.outage_until_s)
    return 0;
  if (t_s < c.fade_until_s)
    return bps * c.fade_depth;
  return bps;
}

} // namespace

int main(int argc, char **argv)
{
  Params p;
  if (!parse(argc, argv, p)) {
    fprintf(stderr, "usage: %s SEED SECONDS [MEAN_LOW_MBIT MEAN_HIGH_MBIT] > FILE\n", argv[0]);
    return 2;
  }
  Rng rng{p.seed};
  Channel c{};
  c.log_mean = c.log_target = draw_log_mean(rng, p);
  c.next_target_s = uniform(rng, kTargetHoldMinS, kTargetHoldMaxS);
  c.fast = normal(rng);
  c.next_fade_s = exponential(rng, kFadeEveryS);
  c.next_outage_s = exponential(rng, kOutageEveryS);

  int fades = 0, outages = 0;
  long long opportunities = 0;
  long end_ms = p.seconds * 1000;
  long last_ms = -1;
  // carried over from ms to ms, so that low rates still send now and then
  double credit = 0;
  for (long slot_ms = 0; slot_ms < end_ms; slot_ms += kSlotMs) {
    double bps = step(c, rng, p, slot_ms / 1000.0, &fades, &outages);
    for (long ms = slot_ms; ms < slot_ms + kSlotMs && ms < end_ms; ++ms) {
      credit += bps / 1000.0 / kOpportunityBits;
      for (; credit >= 1; credit -= 1) {
        printf("%ld\n", ms + 1);
        last_ms = ms + 1;
        ++opportunities;
      }
    }
  }
  if (last_ms != end_ms) {
    printf("%ld\n", end_ms);
    ++opportunities;
  }
  fprintf(stderr, "cellular_trace: seed %llu, %ld s, mean %.2f Mbit/s, %d fades, %d outages\n",
          static_cast<unsigned long long>(p.seed), p.seconds, opportunities * kOpportunityBits / p.seconds / 1e6, fades,
          outages);
  return 0;
}
