// Bitrate control: the limits and their settings file, the encoder, the adaptive controller.
#include "bitrate_control.hpp"

#include <cstdio>

#include "lifecycle.hpp"

// limits
int min_bitrate = kDefaultMinBitrate;
int max_bitrate = kDefaultMaxBitrate;
int cur_bitrate = kDefaultMaxBitrate;
int enc_bitrate_div = 1;
GstElement *encoder = nullptr;
const char *bitrate_filename = nullptr;

int read_bitrate_file()
{
  return -1; // stand-in until bitrate control lands
}

void attach_bitrate_reload()
{
}

void setup_encoder()
{
  fprintf(stderr, "Failed to get an encoder element from the pipeline, no dynamic bitrate control\n");
}

void set_encoder_bitrate(int)
{
}

void update_bitrate(SRT_TRACEBSTATS &, uint64_t)
{
}
