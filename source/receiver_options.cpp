// The receiver's command line as data: argv parsed into its options, without printing or exiting.
#include "receiver_options.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "text_util.hpp"

// Turns an argument vector into a result that says run, version or usage, with the options or a
// message to go with it. The parser lets getopt consume the options, then checks the latency, then
// the three operands, and returns at the first fault. The destination has a parser of its own,
// which shares the port check with the listening port. Nearly all option texts stay pointers into
// argv, so argv must outlive the result.
const char *const kReceiverUsage =
    "Syntax: korvanta-receiver ADDR PORT DESTINATION [options]\n"
    "\n"
    "Listens for SRT callers and socket groups on ADDR:PORT (0.0.0.0 for all\n"
    "addresses) and hands the stream on to DESTINATION:\n"
    "  udp://HOST:PORT     one UDP datagram per payload\n"
    "  srt://HOST:PORT     as an SRT caller to a listener there\n"
    "HOST is a numeric IPv4 address or localhost.\n"
    "\n"
    "Options:\n"
    "  -v                  Print the version and exit\n"
    "  -s <streamid>       The SRT stream ID a caller must offer\n"
    "  -S <streamid file>  The same, read from a file (chmod 600 it)\n"
    "  -l <latency>        SRT latency in milliseconds\n"
    "  -k <passfile>       SRT passphrase file, as korvanta's\n"
    "\n"
    "Send SIGINT or SIGTERM to end.\n";

namespace {

// Leading ':' so that a missing argument is told from an unknown option.
constexpr const char *kOptionLetters = ":vs:S:l:k:";

// Starts from a fresh result, so options parsed before the fault are discarded. An empty message
// asks for the usage text alone.
ReceiverOptionsResult usage(std::string message)
{
  ReceiverOptionsResult result;
  result.outcome = OptionsOutcome::usage;
  result.message = std::move(message);
  return result;
}

std::string option_fault(const char *what, const char *program, int c)
{
  return journal_text(program) + ": " + what + " -- '" + journal_text(std::string(1, static_cast<char>(c))) + "'\n";
}

// A decimal port, 1 to 65535, nothing after it; 0 for anything else.
int parse_port(const char *text)
{
  // strtol would skip blanks and take a sign, so the first character must be a digit: " 80" and
  // "+80" give 0.
  if (text == nullptr || *text < '0' || *text > '9')
    return 0;
  char *end = nullptr;
  long port = strtol(text, &end, 10);
  // A number too large for long needs no errno check: strtol clamps it to LONG_MAX, which is over
  // 65535.
  if (*end != '\0' || port < 1 || port > 65535)
    return 0;
  return static_cast<int>(port);
}

// Returns the fault, or an empty string once latency is written; on a fault latency keeps its
// value.
std::string check_latency(const char *latency_text, int &latency)
{
  char *end = nullptr;
  long value = strtol(latency_text, &end, 10);
  // For an empty text end also points at the terminator, so the test of *end alone would let it
  // through.
  if (*latency_text == '\0' || *end != '\0' || value < kMinLatency || value > kMaxLatency)
    return "The SRT latency must be between " + std::to_string(kMinLatency) + " and " +
           std::to_string(kMaxLatency) + " ms\n\n";
  latency = static_cast<int>(value);
  return "";
}

} // namespace

bool parse_hand_on_target(const char *text, HandOnTarget &out)
{
  if (text == nullptr)
    return false;
  HandOnTarget t;
  std::string_view rest = text;
  if (rest.starts_with("udp://"))
    t.kind = HandOnKind::udp;
  else if (rest.starts_with("srt://"))
    t.kind = HandOnKind::srt;
  else
    return false;
  // Both schemes are six characters long, so one cut serves either.
  rest.remove_prefix(6);
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return false;
  std::string host(rest.substr(0, colon));
  std::string port(rest.substr(colon + 1));
  if (host == "localhost")
    host = "127.0.0.1";
  // Filled only to validate the host, since the text itself is kept. inet_pton resolves no names,
  // which is why localhost is replaced first.
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1)
    return false;
  t.port = parse_port(port.c_str());
  if (t.port == 0)
    return false;
  t.address = host;
  out = t;
  return true;
}

ReceiverOptionsResult parse_receiver_options(int argc, char **argv)
{
  ReceiverOptionsResult result;
  ReceiverOptions &o = result.options;
  // Zero makes glibc's getopt start its scan afresh, so an earlier call leaves nothing behind.
  optind = 0;
  // Keeps getopt from printing; the fault travels in the result instead.
  opterr = 0;
  const char *program = argc > 0 ? argv[0] : "korvanta-receiver";
  const char *latency = nullptr;
  int opt;
  while ((opt = getopt(argc, argv, kOptionLetters)) != -1) {
    switch (opt) {
    case 'v':
      // -v returns from inside the loop, so only what stands before it counts: "-l x -v" is a
      // usage fault, "-v -l x" gives the version.
      if (latency != nullptr)
        if (std::string fault = check_latency(latency, o.srt_latency); !fault.empty())
          return usage(fault);
      result.outcome = OptionsOutcome::version;
      return result;
    case 's':
      o.streamid = optarg;
      // Each of -s and -S clears the other's field, so at most one of the two is set after the
      // loop.
      o.streamid_filename = nullptr;
      break;
    case 'S':
      // A stream ID often carries a publishing key, which the process list
      // would show for -s.
      o.streamid_filename = optarg;
      o.streamid = nullptr;
      break;
    case 'l':
      // Only the text is kept here. The check after the loop sees the last -l, so a bad value that
      // a later one replaces goes unreported.
      latency = optarg;
      break;
    case 'k':
      o.passphrase_filename = optarg;
      break;
    case ':':
      return usage(option_fault("option requires an argument", program, optopt));
    default:
      return usage(option_fault("invalid option", program, optopt));
    }
  }
  if (latency != nullptr)
    if (std::string fault = check_latency(latency, o.srt_latency); !fault.empty())
      return usage(fault);
  // getopt by default moves the operands behind the options, so optind is the index of the first
  // operand here.
  if (argc - optind != 3)
    return usage("");
  o.listen_address = argv[optind];
  in_addr addr{};
  // Unlike in the destination, "localhost" is refused here.
  if (inet_pton(AF_INET, o.listen_address, &addr) != 1)
    return usage("The listening address must be a numeric IPv4 address, not \"" + journal_text(o.listen_address) +
                 "\"\n\n");
  o.listen_port = parse_port(argv[optind + 1]);
  if (o.listen_port == 0)
    return usage("The listening port must be a number from 1 to 65535, not \"" + journal_text(argv[optind + 1]) +
                 "\"\n\n");
  o.target_text = argv[optind + 2];
  if (!parse_hand_on_target(o.target_text, o.target))
    return usage("The destination must be udp://HOST:PORT or srt://HOST:PORT, not \"" + journal_text(o.target_text) +
                 "\"\n\n");
  return result;
}
