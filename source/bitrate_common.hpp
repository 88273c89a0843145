// What both bitrate controllers share: the default limits, the encoder's quantum, the clamp and the cut.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>

#include "srt_facts.hpp"

constexpr int kDefaultMinBitrate = 300000;
constexpr int kDefaultMaxBitrate = 6000000;
// The encoder only ever sees multiples of this: smaller moves are not worth
// an encoder reconfiguration, and the overlay's figures stay readable.
constexpr int kBitrateQuantum = 100000;

// double to int, truncating toward zero; NaN gives 0 and out of range saturates.
inline int bitrate_to_int(double x)
{
  if (std::isnan(x))
    return 0;
  if (x >= static_cast<double>(INT_MAX))
    return INT_MAX;
  if (x <= static_cast<double>(INT_MIN))
    return INT_MIN;
  return static_cast<int>(x);
}

// The limits applied to a proposed bitrate; the minimum wins when they cross.
inline int clamp_bitrate(int next, int min_bitrate, int max_bitrate)
{
  return std::max(std::min(next, max_bitrate), min_bitrate);
}

// A bitrate cut down to a multiple of kBitrateQuantum.
inline int cut_to_quantum(int bps)
{
  return bps / kBitrateQuantum * kBitrateQuantum;
}
