// The command line as data: argv parsed into the run's options, without printing or exiting.
#pragma once

#include <string>

#include "bitrate_control.hpp"
#include "group_options.hpp"
#include "link_sizes.hpp"

constexpr int kMinLatency = 100;
constexpr int kMaxLatency = 10000;

// What the command line asks for. The texts point into argv.
struct Options {
  const char *pipeline_path = nullptr;
  const char *host = nullptr;
  const char *port = nullptr;
  int av_delay = 0;                       // -d
  const char *streamid = nullptr;         // -s
  const char *streamid_filename = nullptr; // -S; -s and -S set the same stream ID, the last one wins
  int srt_latency = kDefaultSrtLatency;   // -l
  int srt_pkt_size = kSrtPktSize;         // -r
  const char *bitrate_filename = nullptr; // -b
  BitrateAlgorithm bitrate_algorithm = BitrateAlgorithm::buffer; // -a
  const char *passphrase_filename = nullptr; // -k
  const char *status_filename = nullptr;     // -j
  GroupOptions group;                        // -g, -m: with members the only operand is the pipeline file
};

enum class OptionsOutcome {
  run,     // options holds the run's options
  version, // -v: print the version to standard output, exit 0
  usage,   // message (may be empty), then the usage text, exit 1
};

struct OptionsResult {
  OptionsOutcome outcome = OptionsOutcome::run;
  std::string message; // for usage: what goes to standard error before the usage text
  Options options;
};

// Parses argv as getopt does (options may follow the operands, and argv is
// reordered so). The last occurrence of an option wins (but -m, each of
// which adds a group member), and the values in
// force are checked at the first -v or once all options are read; an
// unknown option or a missing argument ends the parse where it is met. Main
// thread only: getopt keeps its place in globals, which this resets.
OptionsResult parse_options(int argc, char **argv);
