// The link's payload sizes and its default latency: set by the transport, assumed by the controllers' inputs.
#pragma once

constexpr int kSrtPktSize = 1316;        // 7 MPEG-TS packets
constexpr int kSrtPktSizeReduced = 1128; // 6 MPEG-TS packets, for -r
constexpr int kDefaultSrtLatency = 2000;
