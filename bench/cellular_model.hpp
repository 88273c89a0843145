// A synthetic cellular uplink's capacity, as packet opportunities: seeded, the same on every platform.
#pragma once

#include <cstdint>
#include <functional>

struct CellularParams {
  uint64_t seed = 0;
  long seconds = 0;
  double mean_low_mbit = 1.5;
  double mean_high_mbit = 6;
};

struct CellularSummary {
  long long opportunities = 0;
  int fades = 0;
  int outages = 0;
};

// splitmix64: small, and the same on every platform
struct Rng {
  uint64_t state;
};
uint64_t next_u64(Rng &r);

// SEED SECONDS [MEAN_LOW_MBIT MEAN_HIGH_MBIT] after the program's name.
bool parse_cellular_args(int argc, const char *const *argv, CellularParams &p);

// Calls emit with the time in ms of each opportunity to send 1500 bytes, in
// order, from 1 to p.seconds * 1000; the last is always at p.seconds * 1000,
// so that the trace repeats with that period.
CellularSummary cellular_opportunities(const CellularParams &p, const std::function<void(long ms)> &emit);
