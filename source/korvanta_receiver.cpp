// korvanta-receiver: takes SRT socket groups (and single callers) from the network and hands the stream on locally.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

#include <srt/srt.h>

#include "group_listener.hpp"
#include "hand_on.hpp"
#include "receiver_options.hpp"
#include "srt_passphrase.hpp"
#include "srt_streamid.hpp"
#include "text_util.hpp"
#include "version.hpp"

namespace {

// The bound on the teardown after a signal: libsrt joins its threads there.
constexpr unsigned kForcedExitSeconds = 5;

// Set by the SIGINT/SIGTERM handler, read by the main loop.
std::atomic<int> ending_signal{0};
// An atomic built on a lock could deadlock when the handler interrupts the thread that holds it,
// so such a platform is refused at compile time.
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");

// The exchange stores the signal and returns the earlier value in one step. The first signal sees
// 0 and arms the alarm; a second one, of either kind, sees a nonzero value and leaves with status
// 1. Only calls allowed in a signal handler may be added here.
void on_termination(int sig)
{
  if (ending_signal.exchange(sig) != 0)
    _exit(1); // a second signal: the user wants out now
  alarm(kForcedExitSeconds);
}

// SIGALRM after a signal: the teardown did not end in time.
void on_forced_exit(int)
{
  // Written with write(), since the signal may have interrupted code that holds a stdio lock. The
  // size less 1 leaves out the closing NUL.
  static const char line[] = "Forced exit: the teardown did not end in time\n";
  (void)!write(STDERR_FILENO, line, sizeof line - 1);
  // _exit() skips the exit handlers and static destructors, which could hang in their turn; status
  // 3 tells this end from the ordinary failures with 1.
  _exit(3);
}

// Being noreturn, it lets the cases of the switches below end without a break.
[[noreturn]] void exit_usage(const std::string &message)
{
  fputs(message.c_str(), stderr);
  fputs(kReceiverUsage, stderr);
  exit(1);
}

// The same rules and words as korvanta's -k, with the receiver's usage text.
void load_passphrase(const char *path_text, SrtPassphrase &out)
{
  const std::string path = journal_text(path_text);
  bool readable_by_others = false;
  // Nothing may come between this read and the strerror(errno) below that could change errno; the
  // path for the messages is therefore prepared beforehand.
  const int ret = read_passphrase_file(path_text, out, readable_by_others);
  char line[600];
  switch (ret) {
  case kPassphraseFileOk:
    break;
  case kPassphraseFileUnreadable:
    snprintf(line, sizeof line, "Failed to read the passphrase file %s: %s\n", path.c_str(), strerror(errno));
    exit_usage(line);
  case kPassphraseFileNotRegular:
    snprintf(line, sizeof line, "Failed to read the passphrase file %s: not a regular file\n", path.c_str());
    exit_usage(line);
  case kPassphraseBadLength:
    snprintf(line, sizeof line, "The passphrase in %s must be %d to %d bytes long\n", path.c_str(),
             kMinPassphraseLength, kMaxPassphraseLength);
    exit_usage(line);
  case kPassphraseNulByte:
    snprintf(line, sizeof line, "The passphrase in %s must not contain a NUL byte\n", path.c_str());
    exit_usage(line);
  // Every result without a case of its own ends here, so a new result code needs its own case or
  // it is reported as a wrong key length.
  default:
    snprintf(line, sizeof line, "The key length in %s must be 16, 24 or 32\n", path.c_str());
    exit_usage(line);
  }
  if (readable_by_others)
    fprintf(stderr, "The passphrase file %s can be read by other users than its owner, consider chmod 600\n",
            path.c_str());
}

void load_streamid(const char *path_text, std::string &out)
{
  const std::string path = journal_text(path_text);
  bool readable_by_others = false;
  const int ret = read_streamid_file(path_text, out, readable_by_others);
  char line[600];
  switch (ret) {
  case kStreamIdFileOk:
    break;
  case kStreamIdFileUnreadable:
    snprintf(line, sizeof line, "Failed to read the stream ID file %s: %s\n", path.c_str(), strerror(errno));
    exit_usage(line);
  case kStreamIdFileNotRegular:
    snprintf(line, sizeof line, "Failed to read the stream ID file %s: not a regular file\n", path.c_str());
    exit_usage(line);
  case kStreamIdBadLength:
    snprintf(line, sizeof line, "The stream ID in %s must be 1 to %zu bytes long\n", path.c_str(),
             kMaxStreamIdLength);
    exit_usage(line);
  default:
    snprintf(line, sizeof line, "The stream ID in %s must not contain a NUL byte\n", path.c_str());
    exit_usage(line);
  }
  if (readable_by_others)
    fprintf(stderr, "The stream ID file %s can be read by other users than its owner, consider chmod 600\n",
            path.c_str());
}

// Runs inside group_listener_step(), with the HandOn that main passes as user. The time is taken
// afresh for each payload, not from the start of the step.
void cb_deliver(void *user, const char *data, int length)
{
  auto *h = static_cast<HandOn *>(user);
  hand_on_payload(*h, data, length, std::chrono::steady_clock::now());
}

} // namespace

int main(int argc, char **argv)
{
  ReceiverOptionsResult parsed = parse_receiver_options(argc, argv);
  if (parsed.outcome == OptionsOutcome::version) {
    printf("%s\n", kKorvantaVersionText);
    return 0;
  }
  if (parsed.outcome == OptionsOutcome::usage)
    exit_usage(parsed.message);
  const ReceiverOptions &o = parsed.options;

  Receiver receiver;
  SrtPassphrase passphrase;
  if (o.passphrase_filename != nullptr) {
    // libsrt keeps copies of the passphrase for the whole run: a core dump
    // must not write them to disk.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    load_passphrase(o.passphrase_filename, passphrase);
  }
  // A stream ID file wins over one given directly. Either makes the ID required; with neither, the
  // receiver keeps its defaults.
  if (o.streamid_filename != nullptr) {
    load_streamid(o.streamid_filename, receiver.check.streamid);
    receiver.check.streamid_required = true;
  } else if (o.streamid != nullptr) {
    if (!streamid_length_valid(o.streamid))
      exit_usage("The stream ID must be at most " + std::to_string(kMaxStreamIdLength) + " bytes long\n\n");
    receiver.check.streamid = o.streamid;
    receiver.check.streamid_required = true;
  }

  // The handlers stand before anything is opened: a signal during the start-up stays in
  // ending_signal, so the loop below is skipped and the teardown follows. No SA_RESTART is set.
  struct sigaction sa {};
  sa.sa_handler = on_termination;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = on_forced_exit;
  sigaction(SIGALRM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  srt_startup();
  HandOn hand_on;
  std::string error;
  if (!open_hand_on(hand_on, o.target, o.target_text, error)) {
    fprintf(stderr, "Failed to hand on to %s: %s\n", journal_text(o.target_text).c_str(), error.c_str());
    srt_cleanup();
    return 1;
  }
  // The target is opened before the listener, so a delivered payload has somewhere to go.
  if (!open_group_listener(receiver, o.listen_address, o.listen_port, o.srt_latency, passphrase, error)) {
    fprintf(stderr, "Failed to listen on %s:%d: %s\n", o.listen_address, o.listen_port, error.c_str());
    close_hand_on(hand_on);
    srt_cleanup();
    return 1;
  }
  // The secret is in libsrt now; korvanta's copy goes.
  explicit_bzero(passphrase.text, sizeof passphrase.text);
  fprintf(stderr, "Listening on %s:%d, handing on to %s\n", o.listen_address, o.listen_port,
          hand_on.target_text.c_str());

  int status = 0;
  // The flag is read only between rounds, so a signal takes effect once the current step has
  // returned.
  while (ending_signal.load() == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (!group_listener_step(receiver, cb_deliver, &hand_on, now)) {
      fprintf(stderr, "The listener failed: %s\n", srt_getlasterror_str());
      status = 1;
      break;
    }
    hand_on_tick(hand_on, now);
  }
  // After a signal the handler has already armed the alarm; after a listener failure nobody has,
  // so the teardown gets its bound here.
  if (const int sig = ending_signal.load(); sig != 0)
    fprintf(stderr, "Ending on %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  else
    alarm(kForcedExitSeconds);
  // The listener closes first, as its callback uses hand_on; libsrt is cleaned up last.
  close_group_listener(receiver);
  close_hand_on(hand_on);
  srt_cleanup();
  return status;
}
