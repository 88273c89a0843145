// Encoder rate: the property through which an encoder takes its bitrate, written and read back.
#pragma once

#include <gst/gst.h>

// How an encoder takes its rate, from the properties of its class:
// "bitrate" (most encoders, bit/s or kbit/s by family), "bps" (Rockchip
// MPP, bit/s) or the V4L2 control video_bitrate inside "extra-controls"
// (V4L2 memory-to-memory encoders, bit/s).
enum class EncoderRateWay { none, bitrate, bps, extra_controls };

// The field of "extra-controls" that carries the rate, and the name of the
// structure korvanta makes when the pipeline file gave none.
constexpr const char *kV4l2BitrateControl = "video_bitrate";
constexpr const char *kV4l2ControlsName = "controls";

// The range of an integer property; false when pspec is not of an integer type.
bool integer_property_range(const GParamSpec *pspec, long long &lowest, long long &highest);

// "bitrate" wins over "bps", which wins over "extra-controls": a build of an
// encoder that adds "bitrate" means it to be used. Integer properties only;
// "extra-controls" must hold a GstStructure.
EncoderRateWay encoder_rate_way(GstElement *encoder);

// The property's name: "bitrate", "bps" or "extra-controls" ("" for none).
const char *encoder_rate_property(EncoderRateWay way);

// An MPP encoder's "bps-min" and "bps-max" as the pipeline file set them,
// which each new "bps" scales by its ratio to the rate they were set with,
// so that the file's shape of the range stays and bps-min <= bps <= bps-max
// holds for every value written. 0 is the element's own "derive it from
// bps", and stays 0.
struct BpsBounds {
  bool present = false; // the element has both properties
  long long min = 0;
  long long max = 0;
  long long reference = 0; // the "bps" they belong to: the file's, else the first value written
  long long lowest = 0;    // the range that both properties take
  long long highest = 0;
};

// Reads the bounds of encoder (way bps); first is the value about to be
// written first, the reference when the file set no "bps".
BpsBounds read_bps_bounds(GstElement *encoder, long long first);

// The bounds that go with bps.
void scaled_bps_bounds(const BpsBounds &bounds, long long bps, long long &min, long long &max);

// Writes value, in the property's unit, the encoder's way; for bps with its
// bounds, for extra-controls keeping every other field of the structure.
// False when the property's range does not hold it (nothing is written) or
// the element does not hold it afterwards.
bool write_encoder_rate(GstElement *encoder, EncoderRateWay way, const BpsBounds &bounds, long long value);

// The value the encoder holds, in the property's unit; false when it has
// none (an "extra-controls" without video_bitrate).
bool read_encoder_rate(GstElement *encoder, EncoderRateWay way, long long &value);
