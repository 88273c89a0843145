// Status line: the stream's figures on standard error every 10 s while connected.
#pragma once

#include <cstddef>
#include <cstdint>

#include <srt/srt.h>

constexpr unsigned kStatusLineIntervalMs = 10000;
// Longest line, newline and terminator included: the line stays under 140 characters.
constexpr size_t kStatusLineSize = 140;

// What one status line shows.
struct StatusFigures {
  bool has_encoder = false;
  int64_t encoder_bps = 0; // what the encoder holds, in bit/s
  int min_bitrate = 0;
  int max_bitrate = 0;
  double rtt_ms = 0;
  double unsent_ms = 0;      // how long the payloads not yet sent once take at the current rate
  int send_buffer_packets = 0;
  int64_t retransmitted = 0; // packets, since the previous line
  uint64_t bytes_sent = 0;   // stream bytes sent since the connection started
  int64_t dropped = 0;       // payloads libsrt dropped as too late since the connection started, sent or not
};

// The sender's totals at the previous line.
struct StatusTotals {
  int64_t retransmitted = 0;
};

// Takes the link's share of the figures from a statistics record read
// without clearing it and the send buffer's payloads (SRTO_SNDDATA), and
// moves the totals on to this line. Every payload is pkt_size bytes long;
// dropped_unsent is what the run's watch of the sender counted as dropped
// before it was sent (sender_drops.hpp), and the unsent ones wait at
// rate_bps (the encoder's bitrate), none when it is 0.
void status_link_figures(StatusFigures &figures, StatusTotals &previous, const SRT_TRACEBSTATS &stats, int snd_data,
                         int pkt_size, int64_t dropped_unsent, double rate_bps);

// Writes the line, with its newline, into buf (kStatusLineSize bytes);
// returns its length. Figures too large for their field are shown at the
// field's largest value, so that the line never outgrows the buffer.
size_t format_status_line(char (&buf)[kStatusLineSize], const StatusFigures &figures);
