// Status line: the stream's figures on standard error every 10 s while connected.
#include "status_line.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "sender_drops.hpp"

namespace {

// Field limits that keep the longest line under 140 characters.
constexpr int64_t kMaxKbit = 99999;
constexpr int64_t kMaxMs = 99999;
// More than 10 s unsent is past the highest latency: every such payload is late anyway.
constexpr int64_t kMaxUnsentMs = 9999;
constexpr int64_t kMaxPackets = 99999;
constexpr int64_t kMaxPacketCount = 999999;
constexpr uint64_t kMaxBytes = 999999999999999; // 15 digits: years at the highest bitrate

int64_t clamp_field(int64_t value, int64_t highest)
{
  return std::clamp<int64_t>(value, 0, highest);
}

int64_t clamp_ms(double ms, int64_t highest = kMaxMs)
{
  if (std::isnan(ms) || ms < 0)
    return 0;
  return ms >= static_cast<double>(highest) ? highest : std::llround(ms);
}

} // namespace

void status_link_figures(StatusFigures &figures, StatusTotals &previous, const SRT_TRACEBSTATS &stats, int snd_data,
                         int pkt_size, int64_t dropped_unsent, double rate_bps)
{
  figures.rtt_ms = stats.msRTT;
  // libsrt 1.5.1's pktSndBuf is an average over the interval; the level
  // now is what the housekeeping reads each tick.
  figures.send_buffer_packets = snd_data;
  figures.retransmitted = static_cast<int64_t>(stats.pktRetransTotal) - previous.retransmitted;
  // From libsrt's own buffer, not from its sender drop total (see
  // payloads_dropped, sender_drops.hpp): a figure built on that stays up
  // after the buffer has emptied.
  int64_t unsent = payloads_unsent(snd_data, stats.pktFlightSize);
  figures.unsent_ms = unsent > 0 && rate_bps > 0 ? static_cast<double>(unsent) * pkt_size * 8 * 1000 / rate_bps : 0;
  figures.dropped = std::max(payloads_dropped(stats.pktSndDropTotal, stats.byteSndDropTotal, pkt_size), dropped_unsent);
  // libsrt's byte totals count the packet headers too; the payloads all
  // have one size, so their count gives the stream's bytes.
  figures.bytes_sent = stats.pktSentUniqueTotal > 0 ? static_cast<uint64_t>(stats.pktSentUniqueTotal) * static_cast<uint64_t>(pkt_size) : 0;
  previous.retransmitted = stats.pktRetransTotal;
}

size_t format_status_line(char (&buf)[kStatusLineSize], const StatusFigures &f)
{
  char rate[48];
  if (f.has_encoder)
    snprintf(rate, sizeof rate, "%" PRId64 " kbit/s (%" PRId64 "-%" PRId64 ")", clamp_field(f.encoder_bps / 1000, kMaxKbit),
             clamp_field(f.min_bitrate / 1000, kMaxKbit), clamp_field(f.max_bitrate / 1000, kMaxKbit));
  else
    snprintf(rate, sizeof rate, "no encoder");
  int n = snprintf(buf, sizeof buf,
                   "Status: %s, rtt %" PRId64 " ms, unsent %" PRId64 " ms, buf %" PRId64 " pkt, resent %" PRId64
                   ", sent %" PRIu64 " B, dropped %" PRId64 " pkt\n",
                   rate, clamp_ms(f.rtt_ms), clamp_ms(f.unsent_ms, kMaxUnsentMs), clamp_field(f.send_buffer_packets, kMaxPackets),
                   clamp_field(f.retransmitted, kMaxPacketCount), std::min(f.bytes_sent, kMaxBytes),
                   clamp_field(f.dropped, kMaxPacketCount));
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1);
}
