// Bitrate control: the limits and their settings file, the encoder, the adaptive controller.
#include "bitrate_control.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <string>

#include <glib-unix.h>
#include <gst/video/gstvideoencoder.h>

#include "encoder_units.hpp"
#include "element_lookup.hpp"
#include "regular_file.hpp"
#include "text_util.hpp"

// controller tuning
constexpr int kSmallStep = kBitrateQuantum; // the decrease (one quantum), and the fixed part of the fast decrease
constexpr int kIncreaseOffset = 30000;    // fixed part of the increase
constexpr uint64_t kResetHoldMs = 200;    // the reset and the decrease pause the timed decreases this long
constexpr uint64_t kFastDecrHoldMs = 250;
constexpr uint64_t kIncrHoldMs = 500;
constexpr int kMinBufferLimit = 50;       // packets
constexpr double kBpsTo1024 = 0.0009765625;
constexpr double kBytesPerBit = 0.125;

// The averages of the buffer level and the RTT keep 99 % of themselves and
// take 1 % of each step's sample: about 100 steps (2 s) to follow a change.
constexpr double kAverageKeep = 0.99;
constexpr double kAverageTake = 0.01;
// The jitters hold the largest recent rise and lose 1 % a step.
constexpr double kJitterKeep = 0.99;
// The RTT minimum creeps up 0.1 % a step, so that it follows a route that
// became longer instead of holding the increase back for ever.
constexpr double kRttMinCreep = 1.001;
// The RTT's trend: the change from step to step, smoothed over about 5 steps.
constexpr double kRttDeltaKeep = 0.8;
constexpr double kRttDeltaTake = 0.2;
// A sample becomes the minimum only while the trend rises less than this
// (ms a step): a rising RTT is a queue building, not the route's own time.
constexpr double kRttMinMaxRise = 1.0;
// The throughput follows the send rate more slowly than the averages above,
// over about 33 steps.
constexpr double kThroughputKeep = 0.97;
constexpr double kThroughputTake = 0.03;

// The limits over the statistics. The reset's is twice the level's average
// and jitter (see bitrate_limits); the fast decrease's is the average and
// the larger of the average and 3 jitters, at most half the latency's worth
// of payloads; the decrease's is the average and 2.5 jitters.
constexpr double kResetLimitFactor = 2;
constexpr double kFastLimitJitters = 3;
constexpr int kFastLimitLatencyDivisor = 2;
constexpr double kDecrLimitJitters = 2.5;
// The RTT's decrease limit is the average and 4 jitters, or 15 % above the
// average when that is more; its increase limit the minimum and 2 jitters,
// at least 1 ms above it.
constexpr double kRttDecrJitters = 4;
constexpr int kRttDecrAveragePercent = 15;
constexpr double kRttIncrJitters = 2;
constexpr double kRttIncrMinMarginMs = 1.0;

// The rules' RTT thresholds as parts of the latency: at a third of it the
// bitrate resets to the minimum, above a fifth it falls fast. A tenth of the
// bitrate goes in a fast decrease, a thirtieth comes in an increase, and an
// increase waits until the RTT's trend is flat to within this (ms a step).
constexpr int kResetRttLatencyDivisor = 3;
constexpr int kFastDecrRttLatencyDivisor = 5;
constexpr int kFastDecrDivisor = 10;
constexpr int kIncreaseDivisor = 30;
constexpr double kIncreaseMaxRttRise = 0.01;

// What the start of a refused line looked like, for its reason.
constexpr size_t kShownLineBytes = 32;

static std::string shown_line(const std::string &line)
{
  std::string start = line.substr(0, line.find_last_not_of("\r") + 1);
  bool cut = start.size() > kShownLineBytes;
  if (cut)
    start.resize(kShownLineBytes);
  return "\"" + journal_text(start) + (cut ? "...\"" : "\"");
}

std::string bitrate_settings_fault(std::string_view content, long &min, long &max)
{
  // An editor on another system may start the file with a byte order mark.
  constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  if (content.starts_with(kUtf8Bom))
    content.remove_prefix(kUtf8Bom.size());
  if (content.empty())
    return "the file is empty";
  long values[2];
  std::string_view rest = content;
  for (int i = 0; i < 2; ++i) {
    size_t end = rest.find('\n');
    // No text left is a missing line, and so is a first line without line
    // end: which limit one line meant is a guess.
    if (i == 0 && end == std::string_view::npos)
      return "a single line: line 2, the maximum, is missing";
    if (rest.empty())
      return "line 2, the maximum, is missing";
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const char *name = i == 0 ? "line 1, the minimum," : "line 2, the maximum,";
    char *after = nullptr;
    errno = 0;
    values[i] = strtol(line.c_str(), &after, 10);
    if (after == line.c_str())
      return std::string(name) + " is not a number: " + shown_line(line);
    // strtol saturates at LONG_MIN/LONG_MAX, which the range test refuses as
    // well; the line then names the number as it is written, not the
    // saturated one.
    std::string read = std::to_string(values[i]);
    if (errno == ERANGE) {
      size_t first = line.find_first_not_of(" \t\n\v\f\r");
      read = line.substr(first, static_cast<size_t>(after - line.c_str()) - first);
      if (read.size() > kShownLineBytes)
        read = read.substr(0, kShownLineBytes) + "...";
    }
    if (values[i] < kBitrateFileLowest)
      return std::string(name) + " reads as " + read + ", below the lowest, " + std::to_string(kBitrateFileLowest);
    if (values[i] > kBitrateFileHighest)
      return std::string(name) + " reads as " + read + ", above the highest, " + std::to_string(kBitrateFileHighest);
  }
  min = values[0];
  max = values[1];
  return "";
}

int parse_bitrate_settings(std::string_view content, long &min, long &max)
{
  return bitrate_settings_fault(content, min, max).empty() ? kBitrateFileOk : kBitrateFileInvalid;
}

int read_bitrate_file(BitrateControl &control)
{
  std::string buf(kBitrateFileReadLimit, '\0');
  size_t got = 0;
  switch (read_regular_file_head(control.bitrate_filename, buf.data(), buf.size(), got)) {
  case kRegularFileOk:
    break;
  case kRegularFileNotRegular:
    return kBitrateFileNotRegular;
  default:
    return kBitrateFileUnreadable;
  }
  long min = 0;
  long max = 0;
  control.file_fault = bitrate_settings_fault(std::string_view(buf.data(), got), min, max);
  if (!control.file_fault.empty())
    return kBitrateFileInvalid;
  control.min_bitrate = static_cast<int>(min);
  control.max_bitrate = static_cast<int>(max);
  return kBitrateFileOk;
}

const char *bitrate_file_failure_reason(int result)
{
  return result == kBitrateFileNotRegular ? "not a regular file" : strerror(errno);
}

Refusal load_bitrate_settings(BitrateControl &control)
{
  int ret = read_bitrate_file(control);
  if (ret == kBitrateFileUnreadable || ret == kBitrateFileNotRegular) {
    // The reason first: it reads errno, which the escaping must not get to change.
    std::string reason = bitrate_file_failure_reason(ret);
    return refusal_with_usage("Failed to read the bitrate settings file " + journal_text(control.bitrate_filename) +
                              ": " + reason + "\n");
  }
  if (ret != kBitrateFileOk)
    return refusal_with_usage("Failed to read valid bitrate settings from " + journal_text(control.bitrate_filename) +
                              ": " + control.file_fault + "\n");
  return Refusal{};
}

// Runs on the main loop: GLib only marks the signal, so the file is read
// between two housekeeping ticks and the controller sees one pair of limits.
static gboolean cb_sighup(gpointer user_data)
{
  BitrateControl &control = *static_cast<BitrateControl *>(user_data);
  if (control.bitrate_filename == nullptr)
    return G_SOURCE_CONTINUE;
  // A file that is gone or has become something else (a FIFO, a link to a
  // device) says so once per reload; content that is not valid stays silent,
  // as any failed reload did. Both keep the limits in force.
  int ret = read_bitrate_file(control);
  if (ret == kBitrateFileUnreadable || ret == kBitrateFileNotRegular) {
    const char *reason = bitrate_file_failure_reason(ret);
    fprintf(stderr, "Failed to reload the bitrate settings file %s: %s, keeping %d to %d bps\n",
            journal_text(control.bitrate_filename).c_str(), reason, control.min_bitrate, control.max_bitrate);
  }
  return G_SOURCE_CONTINUE;
}

void attach_bitrate_reload(BitrateControl &control)
{
  g_unix_signal_add(SIGHUP, cb_sighup, &control);
}

EncoderUnitVerdict encoder_unit_verdict(long long lowest, long long highest, int bps, int div)
{
  auto fits = [&](long long value) { return value >= lowest && value <= highest; };
  if (fits(bps / div))
    return EncoderUnitVerdict::fits;
  if (div == 1)
    return fits(bps / 1000) ? EncoderUnitVerdict::name_kbps : EncoderUnitVerdict::fits_neither;
  return fits(bps) ? EncoderUnitVerdict::name_bps : EncoderUnitVerdict::fits_neither;
}

EncoderUnitVerdict family_unit_verdict(int family_div, long long lowest, long long highest, int bps, int div)
{
  if (family_div != div)
    return family_div == 1000 ? EncoderUnitVerdict::name_kbps : EncoderUnitVerdict::name_bps;
  long long value = bps / div;
  return value >= lowest && value <= highest ? EncoderUnitVerdict::fits : EncoderUnitVerdict::out_of_range;
}

// An element whose bitrate korvanta may drive: a video encoder, or one whose
// class says it encodes (a hardware encoder of its own lineage). A muxer or a
// payloader under the name would be written a value it misreads, or crash.
static const char *element_klass(GstElement *element)
{
  return gst_element_class_get_metadata(GST_ELEMENT_GET_CLASS(element), GST_ELEMENT_METADATA_KLASS);
}

static bool is_encoder(GstElement *element)
{
  if (GST_IS_VIDEO_ENCODER(element))
    return true;
  const char *klass = element_klass(element);
  return klass != nullptr && strstr(klass, "Encoder") != nullptr;
}

static const char *factory_name(GstElement *element)
{
  GstElementFactory *factory = gst_element_get_factory(element);
  const char *name = factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
  return name != nullptr ? name : G_OBJECT_TYPE_NAME(element);
}

// Whether the encoder takes the first value; otherwise one line that says
// what to do, and false. A family whose unit is known is judged by it: a
// range alone cannot tell 6000 bit/s from 6000 kbit/s when both fit.
static bool encoder_takes_first_value(const BitrateControl &control, const char *name)
{
  const int cur_bitrate = control.cur_bitrate;
  const int enc_bitrate_div = control.enc_bitrate_div;
  if (control.rate_way == EncoderRateWay::none) {
    fprintf(stderr, "The encoder %s has no integer bitrate property, no dynamic bitrate control\n", name);
    return false;
  }
  const EncoderFamily *family = find_encoder_family(factory_name(control.encoder));
  // "bps" and the V4L2 control count in bit/s whatever the element, so the
  // name must be venc_bps; the control's range lives in the device, which
  // the element does not show.
  if (control.rate_way != EncoderRateWay::bitrate && enc_bitrate_div != 1) {
    bool controls = control.rate_way == EncoderRateWay::extra_controls;
    fprintf(stderr,
            "The encoder %s takes its rate as %s%s, which counts in bit/s: name it venc_bps; "
            "no dynamic bitrate control\n",
            name, controls ? kV4l2BitrateControl : "bps", controls ? " in extra-controls" : "");
    return false;
  }
  if (control.rate_way == EncoderRateWay::extra_controls)
    return true;
  const char *property = encoder_rate_property(control.rate_way);
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(control.encoder), property);
  long long lowest = 0;
  long long highest = 0;
  integer_property_range(pspec, lowest, highest);
  int first = cur_bitrate / enc_bitrate_div;
  EncoderUnitVerdict verdict =
      control.rate_way == EncoderRateWay::bps ? family_unit_verdict(1, lowest, highest, cur_bitrate, enc_bitrate_div)
      : family != nullptr ? family_unit_verdict(family->bitrate_div, lowest, highest, cur_bitrate, enc_bitrate_div)
                          : encoder_unit_verdict(lowest, highest, cur_bitrate, enc_bitrate_div);
  switch (verdict) {
  case EncoderUnitVerdict::fits:
    return true;
  case EncoderUnitVerdict::name_kbps:
  case EncoderUnitVerdict::name_bps: {
    bool kbps = verdict == EncoderUnitVerdict::name_kbps;
    if (family != nullptr)
      fprintf(stderr, "The encoder %s is %s, which counts in %s: name it %s; no dynamic bitrate control\n", name,
              family->factory, kbps ? "kbit/s" : "bit/s", kbps ? "venc_kbps" : "venc_bps");
    else
      fprintf(stderr,
              "The encoder %s takes a bitrate from %lld to %lld, not %d: it counts in %s, name it %s; "
              "no dynamic bitrate control\n",
              name, lowest, highest, first, kbps ? "kbit/s" : "bit/s", kbps ? "venc_kbps" : "venc_bps");
    return false;
  }
  case EncoderUnitVerdict::out_of_range:
    fprintf(stderr, "The encoder %s takes a bitrate from %lld to %lld, not %d; no dynamic bitrate control\n", name,
            lowest, highest, first);
    return false;
  case EncoderUnitVerdict::fits_neither:
    break;
  }
  fprintf(stderr,
          "The encoder %s takes a bitrate from %lld to %lld, which fits neither %d bit/s nor %d kbit/s; "
          "no dynamic bitrate control\n",
          name, lowest, highest, cur_bitrate, cur_bitrate / 1000);
  return false;
}

Refusal setup_encoder(BitrateControl &control, GstElement *pipeline)
{
  GstElement *&encoder = control.encoder;
  control.enc_bitrate_div = 1;
  control.rate_way = EncoderRateWay::bitrate;
  control.bps_bounds = BpsBounds{};
  control.refusal_reported = false;
  const char *name = "venc_bps";
  encoder = find_element(pipeline, name);
  if (encoder == nullptr) {
    control.enc_bitrate_div = 1000;
    name = "venc_kbps";
    encoder = find_element(pipeline, name);
  }
  if (encoder == nullptr) {
    fprintf(stderr, "Failed to get an encoder element from the pipeline, no dynamic bitrate control\n");
    return Refusal{};
  }
  if (!is_encoder(encoder)) {
    std::string line = std::string("The element named ") + name + " is not an encoder (" + factory_name(encoder) +
                       "), exiting\n";
    gst_clear_object(&encoder);
    return refusal(line);
  }
  // Its bitrate would be steered by the video's link figures and shown as
  // the video's, while the video runs at whatever the pipeline file set.
  if (is_audio_encoder(factory_name(encoder), element_klass(encoder))) {
    std::string line = std::string("The element named ") + name + " is an audio encoder (" + factory_name(encoder) +
                       "), not a video encoder, exiting\n";
    gst_clear_object(&encoder);
    return refusal(line);
  }
  control.rate_way = encoder_rate_way(encoder);
  // Checked before the first write: out of range, GObject only warns and
  // keeps the old value, and the controller would steer a bitrate nobody sets.
  if (!encoder_takes_first_value(control, name)) {
    gst_clear_object(&encoder);
    return Refusal{};
  }
  if (control.rate_way == EncoderRateWay::bps)
    control.bps_bounds = read_bps_bounds(encoder, control.cur_bitrate / control.enc_bitrate_div);
  set_encoder_bitrate(control, control.cur_bitrate);
  return Refusal{};
}

bool set_encoder_bitrate(BitrateControl &control, int bps)
{
  GstElement *encoder = control.encoder;
  if (encoder == nullptr || encoder_rate_way(encoder) != control.rate_way)
    return false;
  long long value = bps / control.enc_bitrate_div;
  if (write_encoder_rate(encoder, control.rate_way, control.bps_bounds, value)) {
    control.refusal_reported = false;
    return true;
  }
  // Every step of a controller that keeps asking would repeat the line.
  if (!control.refusal_reported) {
    control.refusal_reported = true;
    int64_t held = 0;
    // "bps" 0 is MPP's own choice from the picture size, not a rate
    if (read_encoder_bps(control, held) && held > 0)
      fprintf(stderr, "The encoder %s did not take %d bit/s, the stream stays at %lld bit/s\n",
              GST_OBJECT_NAME(encoder), bps, static_cast<long long>(held));
    else
      fprintf(stderr, "The encoder %s did not take %d bit/s, the stream stays at the pipeline's rate\n",
              GST_OBJECT_NAME(encoder), bps);
  }
  return false;
}

bool read_encoder_bps(const BitrateControl &control, int64_t &bps)
{
  GstElement *encoder = control.encoder;
  long long value = 0;
  if (encoder == nullptr || encoder_rate_way(encoder) != control.rate_way ||
      !read_encoder_rate(encoder, control.rate_way, value))
    return false;
  bps = value * control.enc_bitrate_div;
  return true;
}

void apply_encoder_bitrate(BitrateControl &control, int exact, int applied)
{
  if (exact == control.cur_bitrate)
    return;
  if (set_encoder_bitrate(control, applied))
    control.cur_bitrate = exact;
}

bool parse_bitrate_algorithm(const char *word, BitrateAlgorithm &algorithm)
{
  if (strcmp(word, "buffer") == 0)
    algorithm = BitrateAlgorithm::buffer;
  else if (strcmp(word, "delivery") == 0)
    algorithm = BitrateAlgorithm::delivery;
  else
    return false;
  return true;
}

const char *bitrate_rule_name(BitrateRule rule)
{
  switch (rule) {
  case BitrateRule::reset:
    return "reset";
  case BitrateRule::fast_decrease:
    return "fast_decrease";
  case BitrateRule::decrease:
    return "decrease";
  case BitrateRule::increase:
    return "increase";
  case BitrateRule::hold:
    break;
  }
  return "hold";
}

void bitrate_update_statistics(BitrateState &s, int bs, double rtt, double mbps_send_rate)
{
  s.bs_avg = s.bs_avg * kAverageKeep + bs * kAverageTake;
  s.bs_jitter *= kJitterKeep;
  int bs_rise = bs - s.prev_bs;
  if (bs_rise > s.bs_jitter)
    s.bs_jitter = bs_rise;
  s.prev_bs = bs;

  // Fractions of a millisecond are kept: on a link of well under 1 ms a
  // truncated minimum of 0 would never creep up again.
  s.rtt_avg = s.rtt_avg == 0 ? rtt : s.rtt_avg * kAverageKeep + rtt * kAverageTake;
  s.rtt_min *= kRttMinCreep;
  double delta = rtt - s.prev_rtt;
  s.prev_rtt = rtt;
  s.rtt_avg_delta = s.rtt_avg_delta * kRttDeltaKeep + delta * kRttDeltaTake;
  // libsrt's placeholder before its first measurement is no minimum.
  if (rtt != kSrtPlaceholderRttMs && rtt < s.rtt_min && s.rtt_avg_delta < kRttMinMaxRise)
    s.rtt_min = rtt;
  s.rtt_jitter *= kJitterKeep;
  if (delta > s.rtt_jitter)
    s.rtt_jitter = delta;

  // Mbit/s to units of 1024 bit/s
  s.throughput = s.throughput * kThroughputKeep + (mbps_send_rate * 1000 * 1000 * kBpsTo1024) * kThroughputTake;
  if (s.steps <= kResetWarmupSteps)
    ++s.steps;
}

BitrateLimits bitrate_limits(const BitrateState &s, int srt_latency, int srt_pkt_size, int cur_bitrate)
{
  BitrateLimits l;
  // Twice, not four times: a backlog that builds up step by step raises its
  // own average and jitter, and at four times they outgrew it.
  l.bs_reset_limit = bitrate_to_int(kResetLimitFactor * (s.bs_avg + s.bs_jitter));

  double a = s.bs_avg + std::max(s.bs_avg, kFastLimitJitters * s.bs_jitter);
  int level_limit = a < kMinBufferLimit ? kMinBufferLimit : bitrate_to_int(a);
  // About the number of payloads the link carries in half the latency. An
  // encoder at a low target sends well under it, so the measured rate alone
  // would shrink the limit below one keyframe and hold the bitrate down.
  double rate = std::max(s.throughput, cur_bitrate * kBpsTo1024);
  double half_latency_pkts = (srt_latency / kFastLimitLatencyDivisor) * (rate * kBytesPerBit) / srt_pkt_size;
  l.bs_fast_decr_limit = half_latency_pkts > level_limit ? level_limit : bitrate_to_int(half_latency_pkts);

  double b = s.bs_avg + kDecrLimitJitters * s.bs_jitter;
  l.bs_decr_limit = b < kMinBufferLimit ? kMinBufferLimit : bitrate_to_int(b);

  l.rtt_decr_limit = s.rtt_avg + std::max(kRttDecrJitters * s.rtt_jitter, s.rtt_avg * kRttDecrAveragePercent / 100);
  l.rtt_incr_limit = s.rtt_min + std::max(kRttIncrJitters * s.rtt_jitter, kRttIncrMinMarginMs);
  return l;
}

BitrateDecision bitrate_step(BitrateState &s, const BitrateInputs &in)
{
  BitrateDecision d;
  d.bs = in.bs;
  d.rtt = in.ms_rtt;
  bitrate_update_statistics(s, in.bs, d.rtt, in.mbps_send_rate);
  d.limits = bitrate_limits(s, in.srt_latency, in.srt_pkt_size, in.cur_bitrate);
  d.throughput = s.throughput;
  if (!s.buffer_reset_armed && s.steps > kResetWarmupSteps && in.bs <= d.limits.bs_decr_limit)
    s.buffer_reset_armed = true;
  d.warming_up = !s.buffer_reset_armed;

  const BitrateLimits &l = d.limits;
  const int cur = in.cur_bitrate;
  const bool backlog = !d.warming_up && in.bs > l.bs_reset_limit;
  int next = cur;
  if (in.min_bitrate < cur && (backlog || d.rtt >= in.srt_latency / kResetRttLatencyDivisor)) {
    d.rule = BitrateRule::reset;
    next = in.min_bitrate;
    s.next_bitrate_decr = in.now + kResetHoldMs;
  } else if (in.now > s.next_bitrate_decr && (in.bs > l.bs_fast_decr_limit || d.rtt > in.srt_latency / kFastDecrRttLatencyDivisor)) {
    d.rule = BitrateRule::fast_decrease;
    next = cur - (cur / kFastDecrDivisor + kSmallStep);
    s.next_bitrate_decr = in.now + kFastDecrHoldMs;
  } else if (in.now > s.next_bitrate_decr && (in.bs > l.bs_decr_limit || d.rtt > l.rtt_decr_limit)) {
    d.rule = BitrateRule::decrease;
    next = cur - kSmallStep;
    s.next_bitrate_decr = in.now + kResetHoldMs;
  } else if (in.now > s.next_bitrate_incr && d.rtt < l.rtt_incr_limit && s.rtt_avg_delta < kIncreaseMaxRttRise) {
    d.rule = BitrateRule::increase;
    next = cur + cur / kIncreaseDivisor + kIncreaseOffset;
    s.next_bitrate_incr = in.now + kIncrHoldMs;
  }

  d.exact = clamp_bitrate(next, in.min_bitrate, in.max_bitrate);
  d.applied = cut_to_quantum(d.exact);
  return d;
}

const char *const kBitrateTraceHeader =
    "now_ms,bs,rtt_ms,mbps_send_rate,cur_bitrate,min_bitrate,max_bitrate,"
    "bs_avg,bs_jitter,rtt_avg,rtt_min,rtt_avg_delta,rtt_jitter,throughput,"
    "bs_reset_limit,bs_fast_decr_limit,bs_decr_limit,rtt_decr_limit,rtt_incr_limit,"
    "warming_up,rule,exact,applied";

int bitrate_trace_line(char *buf, size_t size, const BitrateState &s, const BitrateInputs &in,
                       const BitrateDecision &d)
{
  const BitrateLimits &l = d.limits;
  return snprintf(buf, size,
                  "%llu,%d,%.3f,%.3f,%d,%d,%d,"
                  "%.2f,%.2f,%.3f,%.3f,%.3f,%.3f,%.1f,"
                  "%d,%d,%d,%.3f,%.3f,"
                  "%d,%s,%d,%d",
                  static_cast<unsigned long long>(in.now), in.bs, in.ms_rtt, in.mbps_send_rate, in.cur_bitrate,
                  in.min_bitrate, in.max_bitrate, s.bs_avg, s.bs_jitter, s.rtt_avg, s.rtt_min, s.rtt_avg_delta,
                  s.rtt_jitter, s.throughput, l.bs_reset_limit, l.bs_fast_decr_limit, l.bs_decr_limit,
                  l.rtt_decr_limit, l.rtt_incr_limit, d.warming_up ? 1 : 0, bitrate_rule_name(d.rule), d.exact,
                  d.applied);
}
