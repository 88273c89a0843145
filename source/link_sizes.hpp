// The link's payload sizes, its default latency and what its send buffer holds: set by the transport, assumed by the controllers' inputs.
#pragma once

#include <algorithm>
#include <cstdint>

constexpr int kSrtPktSize = 1316;        // 7 MPEG-TS packets
constexpr int kSrtPktSizeReduced = 1128; // 6 MPEG-TS packets, for -r
constexpr int kDefaultSrtLatency = 2000;

// Payloads in the send buffer that were never sent: the buffer
// (SRTO_SNDDATA) less those in flight (pktFlightSize), so 0 whenever the
// buffer is empty. Not from libsrt's sender drop counter, which undercounts.
constexpr int64_t payloads_unsent(int snd_data, int flight)
{
  return std::max<int64_t>(0, static_cast<int64_t>(snd_data) - std::max(flight, 0));
}
