// Bitrate control: the limits and their settings file, the encoder, the adaptive controller.
#include "bitrate_control.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <glib-unix.h>

#include "lifecycle.hpp"
#include "overlay.hpp"
#include "srt_output.hpp"

// limits, encoder and current value: written at start-up, then on the main loop only
int min_bitrate = kDefaultMinBitrate;
int max_bitrate = kDefaultMaxBitrate;
int cur_bitrate = kDefaultMaxBitrate;
int enc_bitrate_div = 1;
GstElement *encoder = nullptr;
const char *bitrate_filename = nullptr;

// controller tuning
constexpr int kBitrateQuantum = 100000;   // the encoder only ever sees multiples of this
constexpr int kSmallStep = 100000;        // rule 3, and the fixed part of rule 2
constexpr int kIncreaseOffset = 30000;    // fixed part of rule 4
constexpr uint64_t kResetHoldMs = 200;    // rule 1 and rule 3 pause the timed decreases this long
constexpr uint64_t kFastDecrHoldMs = 250;
constexpr uint64_t kIncrHoldMs = 500;
constexpr int kMinBufferLimit = 50;       // packets
constexpr int kSrtDefaultRtt = 100;       // what SRT reports before it has measured anything

int read_bitrate_file()
{
  std::ifstream file(bitrate_filename);
  if (!file.is_open())
    return -1;

  long values[2];
  for (long &value : values) {
    std::string line;
    if (!std::getline(file, line))
      return -2; // also a file with one line only: which limit it meant is a guess
    // strtol saturates at LONG_MIN/LONG_MAX, which the range test refuses as well.
    value = strtol(line.c_str(), nullptr, 10);
    if (value < kBitrateFileLowest || value > kBitrateFileHighest)
      return -2;
  }
  min_bitrate = static_cast<int>(values[0]);
  max_bitrate = static_cast<int>(values[1]);
  return 0;
}

// Runs on the main loop: GLib only marks the signal, so the file is read
// between two housekeeping ticks and the controller sees one pair of limits.
static gboolean cb_sighup(gpointer)
{
  // A failed reload is silent and keeps the limits in force.
  if (bitrate_filename != nullptr)
    read_bitrate_file();
  return G_SOURCE_CONTINUE;
}

void attach_bitrate_reload()
{
  g_unix_signal_add(SIGHUP, cb_sighup, nullptr);
}

void setup_encoder()
{
  enc_bitrate_div = 1;
  encoder = find_element("venc_bps");
  if (encoder == nullptr) {
    enc_bitrate_div = 1000;
    encoder = find_element("venc_kbps");
  }
  if (encoder == nullptr) {
    fprintf(stderr, "Failed to get an encoder element from the pipeline, no dynamic bitrate control\n");
    return;
  }
  set_encoder_bitrate(cur_bitrate);
}

void set_encoder_bitrate(int bps)
{
  if (encoder == nullptr)
    return;
  // Encoders declare "bitrate" as int, uint, int64 or uint64; a GValue lets
  // GObject convert the int to whatever this one declares, where the
  // variadic g_object_set would read a 64-bit property from a 32-bit argument.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "bitrate") == nullptr)
    return;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_INT);
  g_value_set_int(&value, bps / enc_bitrate_div);
  g_object_set_property(G_OBJECT(encoder), "bitrate", &value);
  g_value_unset(&value);
}

// double to int, truncating; a figure out of range (never seen from SRT)
// saturates instead of being undefined
static int to_int(double x)
{
  if (std::isnan(x))
    return 0;
  if (x >= static_cast<double>(INT_MAX))
    return INT_MAX;
  if (x <= static_cast<double>(INT_MIN))
    return INT_MIN;
  return static_cast<int>(x);
}

void bitrate_update_statistics(BitrateState &s, int bs, int rtt, double mbps_send_rate)
{
  s.bs_avg = s.bs_avg * 0.99 + bs * 0.01;
  s.bs_jitter *= 0.99;
  int bs_rise = bs - s.prev_bs;
  if (bs_rise > s.bs_jitter)
    s.bs_jitter = bs_rise;
  s.prev_bs = bs;

  s.rtt_avg = s.rtt_avg == 0 ? rtt : s.rtt_avg * 0.99 + rtt * 0.01;
  s.rtt_min *= 1.001;
  int delta = rtt - s.prev_rtt;
  s.prev_rtt = rtt;
  s.rtt_avg_delta = s.rtt_avg_delta * 0.8 + delta * 0.2;
  // SRT reports exactly 100 ms before it has a measurement; that is no minimum.
  if (rtt != kSrtDefaultRtt && rtt < s.rtt_min && s.rtt_avg_delta < 1.0)
    s.rtt_min = rtt;
  s.rtt_jitter *= 0.99;
  if (delta > s.rtt_jitter)
    s.rtt_jitter = delta;

  // Mbit/s to units of 1024 bit/s
  s.throughput = s.throughput * 0.97 + (mbps_send_rate * 1000 * 1000 * 0.0009765625) * 0.03;
}

BitrateLimits bitrate_limits(const BitrateState &s, int srt_latency, int srt_pkt_size)
{
  BitrateLimits l;
  l.bs_reset_limit = to_int(4 * (s.bs_avg + s.bs_jitter));

  double a = s.bs_avg + std::max(s.bs_avg, 3 * s.bs_jitter);
  int level_limit = a < kMinBufferLimit ? kMinBufferLimit : to_int(a);
  // about the number of payloads the link carries in half the latency
  double half_latency_pkts = (srt_latency / 2) * (s.throughput * 0.125) / srt_pkt_size;
  l.bs_fast_decr_limit = half_latency_pkts > level_limit ? level_limit : to_int(half_latency_pkts);

  double b = s.bs_avg + 2.5 * s.bs_jitter;
  l.bs_decr_limit = b < kMinBufferLimit ? kMinBufferLimit : to_int(b);

  l.rtt_decr_limit = to_int(s.rtt_avg + std::max(4 * s.rtt_jitter, s.rtt_avg * 15 / 100));
  l.rtt_incr_limit = to_int(s.rtt_min + std::max(2 * s.rtt_jitter, 1.0));
  return l;
}

BitrateDecision bitrate_step(BitrateState &s, const BitrateInputs &in)
{
  BitrateDecision d;
  d.bs = in.bs;
  d.rtt = to_int(in.ms_rtt);
  bitrate_update_statistics(s, in.bs, d.rtt, in.mbps_send_rate);
  d.limits = bitrate_limits(s, in.srt_latency, in.srt_pkt_size);
  d.throughput = s.throughput;

  const BitrateLimits &l = d.limits;
  const int cur = in.cur_bitrate;
  int next = cur;
  if (in.min_bitrate < cur && (in.bs > l.bs_reset_limit || d.rtt >= in.srt_latency / 3)) {
    d.rule = BitrateRule::reset;
    next = in.min_bitrate;
    s.next_bitrate_decr = in.now + kResetHoldMs;
  } else if (in.now > s.next_bitrate_decr && (in.bs > l.bs_fast_decr_limit || d.rtt > in.srt_latency / 5)) {
    d.rule = BitrateRule::fast_decrease;
    next = cur - (cur / 10 + kSmallStep);
    s.next_bitrate_decr = in.now + kFastDecrHoldMs;
  } else if (in.now > s.next_bitrate_decr && (in.bs > l.bs_decr_limit || d.rtt > l.rtt_decr_limit)) {
    d.rule = BitrateRule::decrease;
    next = cur - kSmallStep;
    s.next_bitrate_decr = in.now + kResetHoldMs;
  } else if (in.now > s.next_bitrate_incr && d.rtt < l.rtt_incr_limit && s.rtt_avg_delta < 0.01) {
    d.rule = BitrateRule::increase;
    next = cur + cur / 30 + kIncreaseOffset;
    s.next_bitrate_incr = in.now + kIncrHoldMs;
  }

  // the minimum wins when the limits are crossed
  d.exact = std::max(std::min(next, in.max_bitrate), in.min_bitrate);
  d.applied = d.exact / kBitrateQuantum * kBitrateQuantum;
  return d;
}

void apply_bitrate_step(BitrateState &state, int bs, const SRT_TRACEBSTATS &stats, uint64_t now)
{
  BitrateInputs in;
  in.bs = bs;
  in.ms_rtt = stats.msRTT;
  in.mbps_send_rate = stats.mbpsSendRate;
  in.now = now;
  in.srt_latency = srt_latency;
  in.srt_pkt_size = srt_pkt_size;
  in.min_bitrate = min_bitrate;
  in.max_bitrate = max_bitrate;
  in.cur_bitrate = cur_bitrate;

  BitrateDecision d = bitrate_step(state, in);
  update_overlay(d.applied, d.rtt, d.limits.rtt_incr_limit, d.limits.rtt_decr_limit, d.bs,
                 d.limits.bs_decr_limit, d.limits.bs_fast_decr_limit, d.limits.bs_reset_limit, d.throughput);

  // Written whenever the exact value moved, so the small steps keep adding up
  // even while the cut value stays where it was.
  if (d.exact == cur_bitrate)
    return;
  cur_bitrate = d.exact;
  set_encoder_bitrate(d.applied);
}

void update_bitrate(SRT_TRACEBSTATS &stats, uint64_t now)
{
  // runs on the main loop only, inside the housekeeping tick
  static BitrateState state;

  int bs = -1;
  int len = sizeof bs;
  if (srt_getsockflag(sock, SRTO_SNDDATA, &bs, &len) != 0 || bs < 0)
    return;
  apply_bitrate_step(state, bs, stats, now);
}
