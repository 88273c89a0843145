// Bitrate control: the limits and their settings file, the encoder, the adaptive controller.
#pragma once

#include <cstdint>

#include <gst/gst.h>
#include <srt/srt.h>

constexpr int kDefaultMinBitrate = 300000;
constexpr int kDefaultMaxBitrate = 6000000;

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
