// The receiver's command line as data: argv parsed into its options, without printing or exiting.
#pragma once

#include <string>

#include "link_sizes.hpp"
#include "options.hpp"

// Where the receiver hands the stream on.
enum class HandOnKind {
  udp, // one datagram per payload
  srt, // an SRT caller to a local listener
};

struct HandOnTarget {
  HandOnKind kind = HandOnKind::udp;
  std::string address; // numeric IPv4 ("localhost" is given as 127.0.0.1)
  int port = 0;
};

// What the receiver's command line asks for. The texts point into argv.
struct ReceiverOptions {
  const char *listen_address = nullptr;
  int listen_port = 0;
  HandOnTarget target;
  const char *target_text = nullptr;
  int srt_latency = kDefaultSrtLatency;      // -l
  const char *streamid = nullptr;            // -s
  const char *streamid_filename = nullptr;   // -S; -s and -S set the same stream ID, the last one wins
  const char *passphrase_filename = nullptr; // -k
};

struct ReceiverOptionsResult {
  OptionsOutcome outcome = OptionsOutcome::run;
  std::string message; // for usage: what goes to standard error before the usage text
  ReceiverOptions options;
};

// "udp://ADDR:PORT" or "srt://ADDR:PORT", ADDR a numeric IPv4 address or
// "localhost", PORT 1 to 65535. False for anything else; out is written only
// on success.
bool parse_hand_on_target(const char *text, HandOnTarget &out);

// Parses argv as korvanta's parse_options does: getopt's rules, the last
// occurrence of an option wins, three operands (ADDR PORT DESTINATION).
// Main thread only.
ReceiverOptionsResult parse_receiver_options(int argc, char **argv);

// The usage text, as exit_syntax prints korvanta's.
extern const char *const kReceiverUsage;
