// What the code takes from libsrt and the SRT link: payload sizes, the latency's range, the per-packet header, the RTT placeholder, and the count of payloads that wait unsent.
#pragma once

#include <algorithm>
#include <cstdint>

constexpr int kSrtPktSize = 1316;        // 7 MPEG-TS packets
constexpr int kSrtPktSizeReduced = 1128; // 6 MPEG-TS packets, for -r
constexpr int kDefaultSrtLatency = 2000;
// The range of -l, ms.
constexpr int kMinLatency = 100;
constexpr int kMaxLatency = 10000;

// libsrt's overhead per packet (SRT_DATA_HDR_SIZE: SRT's own 16 bytes with
// IPv4 and UDP's 28), whatever the address family: its pacing and its byte
// totals count it, its payload counts do not.
constexpr int kSrtDataHeaderBytes = 44;

// What libsrt reports as the RTT before it has measured one (ms): no sample.
constexpr double kSrtPlaceholderRttMs = 100.0;

// Payloads in the send buffer that were never sent: the buffer
// (SRTO_SNDDATA) less those in flight (pktFlightSize), so 0 whenever the
// buffer is empty. Not from libsrt's sender drop counter (payloads_dropped,
// sender_drops.hpp, says why).
constexpr int64_t payloads_unsent(int snd_data, int flight)
{
  return std::max<int64_t>(0, static_cast<int64_t>(snd_data) - std::max(flight, 0));
}
