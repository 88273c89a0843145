// Bitrate control: the limits and their settings file, the encoder, the adaptive controller.
#pragma once

#include <cstdint>

#include <gst/gst.h>
#include <srt/srt.h>

constexpr int kDefaultMinBitrate = 300000;
constexpr int kDefaultMaxBitrate = 6000000;
constexpr long kBitrateFileLowest = 300000;
constexpr long kBitrateFileHighest = 30000000;

// limits and current value: main loop only
extern int min_bitrate;
extern int max_bitrate;
extern int cur_bitrate;
extern int enc_bitrate_div;
extern GstElement *encoder;
extern const char *bitrate_filename;

// 0 both limits replaced, -1 file cannot be opened, -2 content not valid.
int read_bitrate_file();

// SIGHUP reloads the settings file on the main loop.
void attach_bitrate_reload();

// Finds venc_bps or venc_kbps and writes the first bitrate; prints when none.
void setup_encoder();

// Writes bps / enc_bitrate_div to the encoder's "bitrate".
void set_encoder_bitrate(int bps);

// One controller step, every housekeeping tick while an encoder exists.
void update_bitrate(SRT_TRACEBSTATS &stats, uint64_t now);

// controller internals, separated from the socket and the encoder so that a
// step can be driven with made-up figures

// What the controller remembers from one step to the next.
struct BitrateState {
  double bs_avg = 0;
  double bs_jitter = 0;
  int prev_bs = 0;
  double rtt_avg = 0; // 0 until the first sample
  double rtt_avg_delta = 0;
  double rtt_jitter = 0;
  double rtt_min = 200.0;
  int prev_rtt = 300;
  double throughput = 0; // units of 1024 bit/s
  uint64_t next_bitrate_decr = 0;
  uint64_t next_bitrate_incr = 0;
};

// Everything one step reads besides its state.
struct BitrateInputs {
  int bs = 0;                 // packets in the send buffer
  double ms_rtt = 0;          // SRT_TRACEBSTATS::msRTT
  double mbps_send_rate = 0;  // SRT_TRACEBSTATS::mbpsSendRate
  uint64_t now = 0;           // ms
  int srt_latency = 2000;
  int srt_pkt_size = 1316;
  int min_bitrate = kDefaultMinBitrate;
  int max_bitrate = kDefaultMaxBitrate;
  int cur_bitrate = kDefaultMaxBitrate;
};

struct BitrateLimits {
  int rtt_incr_limit = 0;
  int rtt_decr_limit = 0;
  int bs_decr_limit = 0;
  int bs_fast_decr_limit = 0;
  int bs_reset_limit = 0;
};

enum class BitrateRule { reset = 1, fast_decrease, decrease, increase, hold };

// The outcome of one step: the figures for the overlay and the new value.
struct BitrateDecision {
  int exact = 0;   // clamped; becomes cur_bitrate
  int applied = 0; // exact cut down to a multiple of 100000
  int rtt = 0;
  BitrateLimits limits;
  int bs = 0;
  double throughput = 0;
  BitrateRule rule = BitrateRule::hold;
};

// Folds one sample of buffer level, RTT and send rate into the averages.
void bitrate_update_statistics(BitrateState &state, int bs, int rtt, double mbps_send_rate);

// The five limits that the state gives.
BitrateLimits bitrate_limits(const BitrateState &state, int srt_latency, int srt_pkt_size);

// One whole step: statistics, limits, the first rule that holds, clamp and cut.
BitrateDecision bitrate_step(BitrateState &state, const BitrateInputs &in);

// The part of update_bitrate after the buffer level is known: runs the step on
// the given state with the process's limits, feeds the overlay and writes the
// encoder when the exact value changed.
void apply_bitrate_step(BitrateState &state, int bs, const SRT_TRACEBSTATS &stats, uint64_t now);
