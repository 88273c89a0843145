// Handing the received stream on to the user's local server: UDP datagrams or an SRT caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <srt/srt.h>

#include "c_resources.hpp"
#include "receiver_options.hpp"

struct HandOnTuning {
  std::chrono::milliseconds retry_interval{1000}; // between two connects of the SRT caller
  int srt_payload_size = 1456;                     // the largest live payload, whatever the sender uses
  int srt_latency_ms = 120;                        // the local link loses nothing; the player's buffer is its own
};

// The hand-on's state. Main thread only.
struct HandOn {
  HandOnTarget target;
  std::string target_text;
  HandOnTuning tuning;
  OwnedFd udp{-1};
  SRTSOCKET srt = SRT_INVALID_SOCK;
  bool srt_connected = false;
  bool srt_down_told = false; // the outage has had its line
  std::chrono::steady_clock::time_point next_attempt{};
  uint64_t handed_on_bytes = 0;
  uint64_t dropped_payloads = 0; // while the SRT caller was not connected, or its buffer was full
};

// Opens the UDP socket or makes the first SRT attempt; false with error set
// when no socket can be had at all.
bool open_hand_on(HandOn &h, const HandOnTarget &target, const char *target_text, std::string &error);

// Hands one payload on, as it is; never blocks. Writes a line when the SRT
// caller connects and when it is lost (once per outage).
void hand_on_payload(HandOn &h, const char *data, int length, std::chrono::steady_clock::time_point now);

// Keeps the SRT caller trying while no payload comes.
void hand_on_tick(HandOn &h, std::chrono::steady_clock::time_point now);

void close_hand_on(HandOn &h);
