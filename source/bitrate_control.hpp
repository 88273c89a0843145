// Bitrate control: the limits and their settings file, the encoder, the adaptive controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <gst/gst.h>

#include "bitrate_common.hpp"
#include "encoder_rate.hpp"
#include "refusal.hpp"

constexpr long kBitrateFileLowest = 300000;
constexpr long kBitrateFileHighest = 30000000;

// Which controller runs: the send-buffer level's (the default) or the one
// that reads what the link delivers. Chosen with -a before the main loop.
enum class BitrateAlgorithm { buffer, delivery };

// "buffer" or "delivery"; false for any other word.
bool parse_bitrate_algorithm(const char *word, BitrateAlgorithm &algorithm);

// The limits, the encoder and the bitrate it was last given: written at
// start-up, then on the main loop only.
struct BitrateControl {
  int min_bitrate = kDefaultMinBitrate;
  int max_bitrate = kDefaultMaxBitrate;
  int cur_bitrate = kDefaultMaxBitrate; // the controller's exact value
  int enc_bitrate_div = 1;              // 1 for venc_bps, 1000 for venc_kbps
  GstElement *encoder = nullptr;        // found once at start-up, or none
  EncoderRateWay rate_way = EncoderRateWay::bitrate; // how the encoder takes its rate
  BpsBounds bps_bounds;                 // for "bps": the file's bps-min and bps-max
  bool refusal_reported = false;        // the last refused write has had its line
  const char *bitrate_filename = nullptr;
  BitrateAlgorithm bitrate_algorithm = BitrateAlgorithm::buffer;
  std::string file_fault; // why the last read found the file's content invalid
};

// Results of read_bitrate_file and parse_bitrate_settings.
constexpr int kBitrateFileOk = 0;          // both limits replaced
constexpr int kBitrateFileUnreadable = -1; // missing or cannot be read; errno tells why
constexpr int kBitrateFileInvalid = -2;    // the content holds no valid pair of limits
constexpr int kBitrateFileNotRegular = -3; // a directory, a FIFO, a device
// Only the start of the file is read: it is read on the main loop at every
// SIGHUP, so its size must not decide how long the loop is held.
constexpr size_t kBitrateFileReadLimit = 64 * 1024;

// The two limits from the file's content (its first kBitrateFileReadLimit
// bytes): kBitrateFileOk or kBitrateFileInvalid; min and max are written
// only on success.
int parse_bitrate_settings(std::string_view content, long &min, long &max);

// The same reading, with the reason for a refusal: which line and which
// rule ("line 1, the minimum, reads as 299999, below the lowest, 300000"),
// or empty when both limits were read. A UTF-8 byte order mark at the start
// is skipped.
std::string bitrate_settings_fault(std::string_view content, long &min, long &max);

// Reads control.bitrate_filename without blocking (a regular file only,
// never more than kBitrateFileReadLimit bytes) and replaces both limits when
// it holds valid ones. One of the results above; for kBitrateFileInvalid,
// control.file_fault says why.
int read_bitrate_file(BitrateControl &control);

// Why the file could not be read, for a result of -1 or -3 ("not a regular
// file", or the system's text for errno as read_bitrate_file left it).
const char *bitrate_file_failure_reason(int result);

// The start-up read for -b: a failure is refused with its line and the
// usage text (status 1).
Refusal load_bitrate_settings(BitrateControl &control);

// SIGHUP reloads the settings file into control on the main loop.
void attach_bitrate_reload(BitrateControl &control);

// What the first bitrate says about the name the encoder was found under.
// out_of_range: the name's unit is right, the value is not in the range.
enum class EncoderUnitVerdict { fits, name_kbps, name_bps, fits_neither, out_of_range };

// The first value bps / div against the range lowest..highest of the
// encoder's "bitrate": when it does not fit, whether the other name's unit
// would.
EncoderUnitVerdict encoder_unit_verdict(long long lowest, long long highest, int bps, int div);

// For an encoder whose family's unit is known (family_div 1 or 1000): the
// name that its unit needs when div is the other one, else whether bps / div
// lies in lowest..highest.
EncoderUnitVerdict family_unit_verdict(int family_div, long long lowest, long long highest, int bps, int div);

// Finds venc_bps or venc_kbps in pipeline and writes the first bitrate
// (control.cur_bitrate) the encoder's way (encoder_rate.hpp); prints when none.
// An element under that name that is no encoder, or an audio encoder, is
// refused with one line (status 1). An encoder of a family whose unit is
// known (encoder_units.hpp) must carry the name of that unit; one of another
// family is judged by its property's range. One whose "bitrate" does not
// take the first value is left alone with a line naming the name that fits,
// and the run goes on without bitrate control.
Refusal setup_encoder(BitrateControl &control, GstElement *pipeline);

// Writes bps / enc_bitrate_div to the encoder its way. A write that the
// element refuses (out of its property's range, or not held afterwards)
// writes one line, "The encoder NAME did not take N bit/s, the stream stays
// at M bit/s", the first time after an accepted one, and returns false.
bool set_encoder_bitrate(BitrateControl &control, int bps);

// The bitrate the encoder holds, read back its way in bit/s; false when
// there is none or it holds no rate.
bool read_encoder_bps(const BitrateControl &control, int64_t &bps);

// A controller's outcome to the encoder: exact becomes cur_bitrate and the
// encoder gets applied, whenever the exact value moved, so the small steps
// keep adding up even while the cut value stays where it was. A refused
// write leaves cur_bitrate at the rate in force.
void apply_encoder_bitrate(BitrateControl &control, int exact, int applied);

// controller internals, separated from the socket and the encoder so that a
// step can be driven with made-up figures

// Steps of statistics (20 ms each, so 2 s) before the buffer level may reset
// the bitrate: until then its average and jitter still lag the first bursts.
// After them the level must also have come down to its decrease limit once,
// so that the backlog of the encoder's first seconds is cut by the stepwise
// decreases instead of a reset that costs the stream its first half minute.
constexpr int kResetWarmupSteps = 100;

// What the controller remembers from one step to the next.
struct BitrateState {
  double bs_avg = 0;
  double bs_jitter = 0;
  int prev_bs = 0;
  double rtt_avg = 0; // 0 until the first sample
  double rtt_avg_delta = 0;
  double rtt_jitter = 0;
  double rtt_min = 200.0;
  double prev_rtt = 300;
  double throughput = 0; // units of 1024 bit/s
  int steps = 0;         // statistics updates so far, counted up to kResetWarmupSteps + 1
  bool buffer_reset_armed = false; // the warm-up is over and the level was at its decrease limit
  uint64_t next_bitrate_decr = 0;
  uint64_t next_bitrate_incr = 0;
};

// Everything one step reads besides its state.
struct BitrateInputs {
  int bs = 0;                 // packets in the send buffer
  double ms_rtt = 0;          // SRT_TRACEBSTATS::msRTT
  double mbps_send_rate = 0;  // SRT_TRACEBSTATS::mbpsSendRate
  uint64_t now = 0;           // ms
  int srt_latency = kDefaultSrtLatency;
  int srt_pkt_size = kSrtPktSize;
  int min_bitrate = kDefaultMinBitrate;
  int max_bitrate = kDefaultMaxBitrate;
  int cur_bitrate = kDefaultMaxBitrate;
};

// The buffer limits are packet counts; the RTT limits stay in fractions of a
// millisecond for the comparisons, and the overlay shows them truncated.
struct BitrateLimits {
  double rtt_incr_limit = 0;
  double rtt_decr_limit = 0;
  int bs_decr_limit = 0;
  int bs_fast_decr_limit = 0;
  int bs_reset_limit = 0;
};

enum class BitrateRule { reset = 1, fast_decrease, decrease, increase, hold };

// "reset", "fast_decrease", "decrease", "increase" or "hold".
const char *bitrate_rule_name(BitrateRule rule);

// The outcome of one step: the figures for the overlay and the new value.
struct BitrateDecision {
  int exact = 0;   // clamped; becomes cur_bitrate
  int applied = 0; // exact cut down to a multiple of kBitrateQuantum
  double rtt = 0;  // ms, as SRT reported it
  BitrateLimits limits;
  int bs = 0;
  double throughput = 0;
  bool warming_up = false; // the buffer level could not reset yet
  BitrateRule rule = BitrateRule::hold;
};

// Folds one sample of buffer level, RTT and send rate into the averages.
void bitrate_update_statistics(BitrateState &state, int bs, double rtt, double mbps_send_rate);

// The five limits that the state gives; cur_bitrate stands in for the send
// rate where that is lower, as it is while the encoder undershoots its target.
BitrateLimits bitrate_limits(const BitrateState &state, int srt_latency, int srt_pkt_size, int cur_bitrate);

// One whole step: statistics, limits, the first rule that holds, clamp and cut.
BitrateDecision bitrate_step(BitrateState &state, const BitrateInputs &in);

// One line of the step trace, without line end: the inputs, the state after
// the statistics, the limits, the rule and the values. Returns what snprintf
// returns.
int bitrate_trace_line(char *buf, size_t size, const BitrateState &state, const BitrateInputs &in,
                       const BitrateDecision &d);

// The names of the trace line's fields, comma-separated, as its header.
extern const char *const kBitrateTraceHeader;
