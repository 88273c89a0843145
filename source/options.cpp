// The command line as data: argv parsed into the run's options, without printing or exiting.
#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>

#include "text_util.hpp"
#include "timestamps.hpp"

namespace {

// Leading ':' so that a missing argument is told from an unknown option;
// getopt's own messages are off and written the way it writes them.
constexpr const char *kOptionLetters = ":d:b:s:l:rvk:S:a:j:g:m:";

OptionsResult usage(std::string message)
{
  OptionsResult result;
  result.outcome = OptionsOutcome::usage;
  result.message = std::move(message);
  return result;
}

// getopt's words, with the program's name and the option byte escaped:
// either may hold a control character that would reach the journal raw.
std::string option_fault(const char *what, const char *program, int c)
{
  return journal_text(program) + ": " + what + " -- '" + journal_text(std::string(1, static_cast<char>(c))) + "'\n";
}

// The values of -d, -l and -a as given last: the one in force is checked, at
// -v or once every option is read, so that a later occurrence replaces a bad
// one as it replaces any other (the last one wins for every option).
struct CheckedValues {
  const char *delay = nullptr;
  const char *latency = nullptr;
  const char *algorithm = nullptr;
};

// Checks the values in force and takes them into o; the usage message of the
// first fault (-d, then -l, then -a), or empty.
std::string apply_checked(const CheckedValues &v, Options &o)
{
  if (v.delay != nullptr) {
    // The range test sees strtol's own value: narrowed to int first,
    // 4294967296 would wrap to 0 and pass.
    long delay = strtol(v.delay, nullptr, 10);
    if (delay < -kMaxAvDelay || delay > kMaxAvDelay)
      return "Maximum sound delay +/- " + std::to_string(kMaxAvDelay) + "\n\n";
    o.av_delay = static_cast<int>(delay);
  }
  if (v.latency != nullptr) {
    long latency = strtol(v.latency, nullptr, 10);
    if (latency < kMinLatency || latency > kMaxLatency)
      return "The SRT latency must be between " + std::to_string(kMinLatency) + " and " +
             std::to_string(kMaxLatency) + " ms\n\n";
    o.srt_latency = static_cast<int>(latency);
  }
  if (v.algorithm != nullptr && !parse_bitrate_algorithm(v.algorithm, o.bitrate_algorithm))
    return "The bitrate controller (-a) must be buffer or delivery, not \"" + journal_text(v.algorithm) + "\"\n\n";
  return "";
}

} // namespace

OptionsResult parse_options(int argc, char **argv)
{
  OptionsResult result;
  Options &o = result.options;
  optind = 0; // a full restart of getopt, also for a second parse in one process
  opterr = 0;
  const char *program = argc > 0 ? argv[0] : "korvanta";
  CheckedValues checked;
  int opt;
  while ((opt = getopt(argc, argv, kOptionLetters)) != -1) {
    switch (opt) {
    case 'v':
      // A bad value in force before it still ends the run with its message.
      if (std::string fault = apply_checked(checked, o); !fault.empty())
        return usage(fault);
      result.outcome = OptionsOutcome::version;
      return result;
    case 'd':
      checked.delay = optarg;
      break;
    case 's':
      o.streamid = optarg;
      o.streamid_filename = nullptr;
      break;
    case 'S':
      // A stream ID often carries a publishing key, which the process list
      // would show for -s.
      o.streamid_filename = optarg;
      o.streamid = nullptr;
      break;
    case 'l':
      checked.latency = optarg;
      break;
    case 'r':
      o.srt_pkt_size = kSrtPktSizeReduced;
      break;
    case 'b':
      o.bitrate_filename = optarg;
      break;
    case 'a':
      checked.algorithm = optarg;
      break;
    case 'k':
      // Only the file's name: a passphrase on the command line would show
      // in the process list.
      o.passphrase_filename = optarg;
      break;
    case 'j':
      o.status_filename = optarg;
      break;
    case 'g':
      o.group.type = optarg;
      break;
    case 'm': {
      // Each -m adds a member: a group's links are a list, not one value.
      GroupMemberOption member;
      if (std::string fault = parse_group_member(optarg, member); !fault.empty())
        return usage(fault);
      o.group.members.push_back(std::move(member));
      break;
    }
    case ':':
      return usage(option_fault("option requires an argument", program, optopt));
    default:
      return usage(option_fault("invalid option", program, optopt));
    }
  }
  if (std::string fault = apply_checked(checked, o); !fault.empty())
    return usage(fault);
  if (std::string fault = check_group_options(o.group); !fault.empty())
    return usage(fault);
  // A group's destinations are its members'.
  if (group_requested(o.group)) {
    if (argc - optind != 1)
      return usage("");
    o.pipeline_path = argv[optind];
    return result;
  }
  if (argc - optind != 3)
    return usage("");
  o.pipeline_path = argv[optind];
  o.host = argv[optind + 1];
  o.port = argv[optind + 2];
  return result;
}
