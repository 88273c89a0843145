// Encoder rate: the property through which an encoder takes its bitrate, written and read back.
#include "encoder_rate.hpp"

#include <algorithm>
#include <climits>

namespace {

constexpr const char *kBpsMin = "bps-min";
constexpr const char *kBpsMax = "bps-max";

GParamSpec *find_property(GstElement *encoder, const char *name)
{
  return g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), name);
}

bool has_integer_property(GstElement *encoder, const char *name)
{
  GParamSpec *pspec = find_property(encoder, name);
  long long lowest = 0, highest = 0;
  return pspec != nullptr && integer_property_range(pspec, lowest, highest);
}

bool property_holds(GstElement *encoder, const char *name, long long value)
{
  GParamSpec *pspec = find_property(encoder, name);
  long long lowest = 0, highest = 0;
  return pspec != nullptr && integer_property_range(pspec, lowest, highest) && value >= lowest && value <= highest;
}

// GObject converts the element's own integer type (int, uint, int64, uint64).
long long integer_property(GstElement *encoder, const char *name)
{
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_INT64);
  g_object_get_property(G_OBJECT(encoder), name, &value);
  long long result = g_value_get_int64(&value);
  g_value_unset(&value);
  return result;
}

// A GValue of int lets GObject convert it to whatever the element declares,
// where the variadic g_object_set would read a 64-bit property from a
// 32-bit argument. The caller has checked the range.
void set_integer_property(GstElement *encoder, const char *name, long long value)
{
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_INT64);
  g_value_set_int64(&v, value);
  g_object_set_property(G_OBJECT(encoder), name, &v);
  g_value_unset(&v);
}

bool write_bps(GstElement *encoder, const BpsBounds &bounds, long long bps)
{
  long long min = 0, max = 0;
  if (bounds.present)
    scaled_bps_bounds(bounds, bps, min, max);
  if (!property_holds(encoder, "bps", bps) ||
      (bounds.present && (!property_holds(encoder, kBpsMin, min) || !property_holds(encoder, kBpsMax, max))))
    return false;
  // The bounds only once the target is held, so that a refused one leaves
  // the three as they were; MPP takes all three into its configuration
  // together at the next frame.
  set_integer_property(encoder, "bps", bps);
  if (integer_property(encoder, "bps") != bps)
    return false;
  if (bounds.present) {
    set_integer_property(encoder, kBpsMin, min);
    set_integer_property(encoder, kBpsMax, max);
  }
  return true;
}

// The element applies the whole structure to the open device when it is
// set, so every other control of the pipeline file goes with it unchanged.
bool write_extra_controls(GstElement *encoder, long long bps)
{
  // V4L2 controls are 32-bit signed; a rate is never 0 or less.
  if (bps <= 0 || bps > INT_MAX)
    return false;
  GstStructure *current = nullptr;
  g_object_get(encoder, "extra-controls", &current, nullptr);
  g_autoptr(GstStructure) controls = current != nullptr ? current : gst_structure_new_empty(kV4l2ControlsName);
  gst_structure_set(controls, kV4l2BitrateControl, G_TYPE_INT, static_cast<int>(bps), nullptr);
  g_object_set(encoder, "extra-controls", controls, nullptr);
  long long held = 0;
  return read_encoder_rate(encoder, EncoderRateWay::extra_controls, held) && held == bps;
}

} // namespace

bool integer_property_range(const GParamSpec *pspec, long long &lowest, long long &highest)
{
  GParamSpec *p = const_cast<GParamSpec *>(pspec);
  if (G_IS_PARAM_SPEC_INT(p)) {
    lowest = G_PARAM_SPEC_INT(p)->minimum;
    highest = G_PARAM_SPEC_INT(p)->maximum;
  } else if (G_IS_PARAM_SPEC_UINT(p)) {
    lowest = G_PARAM_SPEC_UINT(p)->minimum;
    highest = G_PARAM_SPEC_UINT(p)->maximum;
  } else if (G_IS_PARAM_SPEC_LONG(p)) {
    lowest = G_PARAM_SPEC_LONG(p)->minimum;
    highest = G_PARAM_SPEC_LONG(p)->maximum;
  } else if (G_IS_PARAM_SPEC_ULONG(p)) {
    lowest = static_cast<long long>(std::min<gulong>(G_PARAM_SPEC_ULONG(p)->minimum, LLONG_MAX));
    highest = static_cast<long long>(std::min<gulong>(G_PARAM_SPEC_ULONG(p)->maximum, LLONG_MAX));
  } else if (G_IS_PARAM_SPEC_INT64(p)) {
    lowest = G_PARAM_SPEC_INT64(p)->minimum;
    highest = G_PARAM_SPEC_INT64(p)->maximum;
  } else if (G_IS_PARAM_SPEC_UINT64(p)) {
    // Beyond what any bitrate needs: the top of the range is cut to fit.
    lowest = static_cast<long long>(std::min<guint64>(G_PARAM_SPEC_UINT64(p)->minimum, LLONG_MAX));
    highest = static_cast<long long>(std::min<guint64>(G_PARAM_SPEC_UINT64(p)->maximum, LLONG_MAX));
  } else {
    return false;
  }
  return true;
}

EncoderRateWay encoder_rate_way(GstElement *encoder)
{
  if (has_integer_property(encoder, "bitrate"))
    return EncoderRateWay::bitrate;
  if (has_integer_property(encoder, "bps"))
    return EncoderRateWay::bps;
  GParamSpec *controls = find_property(encoder, "extra-controls");
  if (controls != nullptr && G_IS_PARAM_SPEC_BOXED(controls) && controls->value_type == GST_TYPE_STRUCTURE &&
      (controls->flags & G_PARAM_READWRITE) == G_PARAM_READWRITE)
    return EncoderRateWay::extra_controls;
  return EncoderRateWay::none;
}

const char *encoder_rate_property(EncoderRateWay way)
{
  switch (way) {
  case EncoderRateWay::bitrate:
    return "bitrate";
  case EncoderRateWay::bps:
    return "bps";
  case EncoderRateWay::extra_controls:
    return "extra-controls";
  case EncoderRateWay::none:
    break;
  }
  return "";
}

BpsBounds read_bps_bounds(GstElement *encoder, long long first)
{
  BpsBounds b;
  GParamSpec *min_pspec = find_property(encoder, kBpsMin);
  GParamSpec *max_pspec = find_property(encoder, kBpsMax);
  long long min_lowest = 0, min_highest = 0, max_lowest = 0, max_highest = 0;
  if (min_pspec == nullptr || max_pspec == nullptr || !integer_property_range(min_pspec, min_lowest, min_highest) ||
      !integer_property_range(max_pspec, max_lowest, max_highest))
    return b;
  b.present = true;
  b.min = integer_property(encoder, kBpsMin);
  b.max = integer_property(encoder, kBpsMax);
  long long file_bps = integer_property(encoder, "bps");
  b.reference = file_bps > 0 ? file_bps : first;
  b.lowest = std::max(min_lowest, max_lowest);
  b.highest = std::min(min_highest, max_highest);
  return b;
}

void scaled_bps_bounds(const BpsBounds &b, long long bps, long long &min, long long &max)
{
  auto scaled = [&](long long bound) {
    if (bound <= 0 || b.reference <= 0)
      return bound;
    // at most 2^63 / 2^31: a bound and a rate of 31 bits each
    return static_cast<long long>(static_cast<__int128>(bound) * bps / b.reference);
  };
  min = scaled(b.min);
  max = scaled(b.max);
  if (min > 0)
    min = std::clamp(std::min(min, bps), b.lowest, b.highest);
  if (max > 0)
    max = std::clamp(std::max(max, bps), b.lowest, b.highest);
}

bool write_encoder_rate(GstElement *encoder, EncoderRateWay way, const BpsBounds &bounds, long long value)
{
  switch (way) {
  case EncoderRateWay::bitrate:
    if (!property_holds(encoder, "bitrate", value))
      return false;
    set_integer_property(encoder, "bitrate", value);
    return integer_property(encoder, "bitrate") == value;
  case EncoderRateWay::bps:
    return write_bps(encoder, bounds, value);
  case EncoderRateWay::extra_controls:
    return write_extra_controls(encoder, value);
  case EncoderRateWay::none:
    break;
  }
  return false;
}

bool read_encoder_rate(GstElement *encoder, EncoderRateWay way, long long &value)
{
  switch (way) {
  case EncoderRateWay::bitrate:
  case EncoderRateWay::bps:
    value = integer_property(encoder, encoder_rate_property(way));
    return true;
  case EncoderRateWay::extra_controls: {
    GstStructure *current = nullptr;
    g_object_get(encoder, "extra-controls", &current, nullptr);
    g_autoptr(GstStructure) controls = current;
    int held = 0;
    if (controls == nullptr || !gst_structure_get_int(controls, kV4l2BitrateControl, &held))
      return false;
    value = held;
    return true;
  }
  case EncoderRateWay::none:
    break;
  }
  return false;
}
