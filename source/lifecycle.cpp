// Shutdown routine, forced exit, bus handler, stall watchdog and the clock.
#include "lifecycle.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/time.h>
#include <unistd.h>

#include "checks.hpp"
#include "regular_file.hpp"
#include "startup_watch.hpp"
#include "text_util.hpp"

#if defined(KORVANTA_SANITIZE_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

// shutdown status: see lifecycle.hpp
std::atomic<int> quit{0};
GMainLoop *loop = nullptr;
// The first stop's cause word, for the status file: written by the one
// stop() or stop_because() that claimed the shutdown (any thread), read by
// main after the loop; global, as stop() has no record to reach.
static std::atomic<const char *> first_stop_cause{nullptr};
// getms() until which the teardown may wait, 0 before any stop(): written by
// the one stop() call that armed the forced exit (any thread), read by main's
// teardown and the SIGALRM handler; global, as stop() has no record to reach.
static std::atomic<uint64_t> teardown_deadline_ms{0};
// The orderly end's window as the connection last set it (ms), 0 for none:
// written by the housekeeping tick, read by a stop() on any thread, which
// has no record to reach.
static std::atomic<uint64_t> orderly_end_window{0};

uint64_t getms()
{
  struct timespec time;
  check_condition(clock_gettime(CLOCK_MONOTONIC_RAW, &time) == 0,
                  "clock_gettime(CLOCK_MONOTONIC_RAW, &time) == 0");
  return static_cast<uint64_t>(time.tv_sec) * 1000 + static_cast<uint64_t>(time.tv_nsec) / 1000000;
}

// The forced exit (s) that a termination signal arms in its handler: written
// on the main loop, read in the SIGTERM/SIGINT handler (global for it).
static std::atomic<unsigned> forced_exit_at_signal{kForcedExitSeconds};
static_assert(std::atomic<unsigned>::is_always_lock_free, "read in a signal handler");
// getms() when a termination signal armed the forced exit in its handler, 0
// for never: the shutdown counts from there, however late the main loop
// gets to it. Set in the SIGTERM/SIGINT handler, read by stop() and the
// SIGALRM handler; global, as the handlers have no other way to share it.
static std::atomic<uint64_t> signal_armed_ms{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "set in a signal handler");

void set_orderly_end_window(uint64_t ms)
{
  orderly_end_window.store(ms, std::memory_order_relaxed);
  forced_exit_at_signal.store(forced_exit_seconds(teardown_wait_ms(Ending::orderly, ms)), std::memory_order_relaxed);
}

uint64_t teardown_wait_ms(Ending ending, uint64_t window_ms)
{
  uint64_t fixed = kForcedExitSeconds * 1000 - kTeardownReserveMs;
  // A lost peer will not take the rest: the fixed wait is all it gets.
  if (ending == Ending::peer_lost)
    return fixed;
  return std::max(fixed, window_ms);
}

unsigned forced_exit_seconds(uint64_t wait_ms)
{
  uint64_t ms = wait_ms + kTeardownReserveMs;
  return std::max(kForcedExitSeconds, static_cast<unsigned>((ms + 999) / 1000));
}

// The sender of the first stray SIGALRM (0 for one without a sender),
// kNoStrayAlarm for none yet, kStrayAlarmReported once its line is out: the
// SIGALRM handler (any thread) writes it, the stall check (main loop)
// reports it. Global, as the handler has no other way to hand it over.
constexpr int kNoStrayAlarm = -1;
constexpr int kStrayAlarmReported = -2;
static std::atomic<int> stray_alarm_sender{kNoStrayAlarm};
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");

// From then on the kernel's SIGALRM is the forced exit's: both arming paths
// set their time before they arm the timer. Any thread, the SIGALRM handler.
static bool forced_exit_armed()
{
  return signal_armed_ms.load() != 0 || teardown_deadline_ms.load() != 0;
}

// The part of the shutdown that arms the forced exit, by the one caller that set quit.
static void arm_forced_exit(Ending ending)
{
  uint64_t wait = teardown_wait_ms(ending, orderly_end_window.load(std::memory_order_relaxed));
  uint64_t now = getms();
  // A main loop that was blocked (a standard error nobody reads) reaches its
  // stop only after the signal: the bound the handler armed stays, rather
  // than starting again from now.
  uint64_t signalled = signal_armed_ms.load();
  uint64_t began = signalled != 0 && signalled <= now ? signalled : now;
  teardown_deadline_ms.store(began + wait);
  uint64_t exit_at = began + uint64_t{forced_exit_seconds(wait)} * 1000;
  // ms precision (alarm() has whole seconds); alarm and this share one timer.
  uint64_t left = exit_at > now ? exit_at - now : 1;
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(left / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void stop()
{
  if (quit.exchange(1))
    return;
  first_stop_cause.store("signal");
  // Armed before the quit request so that the whole teardown is covered.
  arm_forced_exit(Ending::orderly);
  g_main_loop_quit(loop);
}

const char *stop_cause()
{
  return first_stop_cause.load();
}

void stop_because(const char *lines, Ending ending, const char *cause)
{
  // Claim first, write second: two causes on two threads (a failed send on
  // the streaming thread, the end of stream on the main loop) cannot both
  // get past the claim, so one line names the cause. The forced exit comes
  // before the line: a journal that stopped reading blocks the write, and
  // the process must still end in its bound. A write that fails is dropped.
  if (quit.exchange(1))
    return;
  first_stop_cause.store(cause);
  arm_forced_exit(ending);
  fputs(lines, stderr);
  g_main_loop_quit(loop);
}

uint64_t teardown_wait_deadline()
{
  return teardown_deadline_ms.load();
}

bool first_buffer_grace(uint64_t delivered, uint64_t now, uint64_t playing_since)
{
  return delivered == 0 && now - playing_since < kFirstBufferGraceMs;
}

void end_process(int status)
{
  // Library destructors are bypassed on purpose: plug-ins such as gst-libav
  // bring in a second build of libsrt (libavformat links libsrt-gnutls)
  // whose symbols resolve to this program's libsrt, so both would destroy
  // the same static objects and an orderly end would become a segmentation
  // fault. exit() never runs, so a sanitizer build checks for leaks here,
  // with the forced exit called off so that it cannot cut the check short.
  fflush(nullptr);
#if defined(KORVANTA_SANITIZE_ADDRESS)
  alarm(0);
  __lsan_do_leak_check();
#endif
  _exit(status);
}

void cb_sigalarm(int, siginfo_t *info, void *)
{
  // Only async-signal-safe calls and lock-free atomics here.
  if (is_startup_watch_signal(info)) {
    startup_watch_expired();
    return;
  }
  // alarm() and setitimer() send SI_KERNEL; kill, sigqueue and tgkill do not.
  if (info != nullptr && info->si_code == SI_KERNEL) {
    if (forced_exit_armed())
      _exit(0);
    return;
  }
  int sender = info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL)
                   ? static_cast<int>(info->si_pid)
                   : 0;
  int none = kNoStrayAlarm;
  stray_alarm_sender.compare_exchange_strong(none, sender);
}

void install_alarm_handler()
{
  struct sigaction action {};
  action.sa_sigaction = cb_sigalarm;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
}

void report_stray_alarm()
{
  int sender = stray_alarm_sender.load();
  if (sender < 0)
    return;
  // Not kNoStrayAlarm any more, so the handler leaves it alone from here.
  stray_alarm_sender.store(kStrayAlarmReported);
  if (sender > 0)
    fprintf(stderr, "Ignored a SIGALRM from process %d: only the forced exit's own timer ends the run\n", sender);
  else
    fprintf(stderr, "Ignored a stray SIGALRM: only the forced exit's own timer ends the run\n");
}

// Termination signals: GLib's handlers, called after the forced exit is
// armed. Written at start-up on the main thread, read in the SIGTERM/SIGINT
// handler, which can reach nothing else.
static struct sigaction glib_signal_action[NSIG];

static void cb_termination_signal(int signum, siginfo_t *info, void *context)
{
  // Only clock_gettime(), alarm() and lock-free atomics here, which a signal
  // handler may use. A shutdown under way has its forced exit armed
  // already: not restarted.
  uint64_t unarmed = 0;
  if (quit.load() == 0 && signal_armed_ms.compare_exchange_strong(unarmed, getms())) {
    alarm(forced_exit_at_signal.load(std::memory_order_relaxed));
  }
  const struct sigaction &glib = glib_signal_action[signum];
  if ((glib.sa_flags & SA_SIGINFO) != 0) {
    if (glib.sa_sigaction != nullptr)
      glib.sa_sigaction(signum, info, context);
  } else if (glib.sa_handler != SIG_DFL && glib.sa_handler != SIG_IGN && glib.sa_handler != nullptr) {
    glib.sa_handler(signum);
  }
}

void arm_forced_exit_at_signal(int signum)
{
  struct sigaction ours {};
  ours.sa_sigaction = cb_termination_signal;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  sigaction(signum, &ours, &glib_signal_action[signum]);
}

// The name comes from the description (name=...), so it is outside text.
static std::string message_source_name(GstMessage *message)
{
  GstObject *src = GST_MESSAGE_SRC(message);
  if (src == nullptr || GST_OBJECT_NAME(src) == nullptr)
    return "(unknown)";
  return journal_text(GST_OBJECT_NAME(src));
}

std::string error_details_line(const char *message, const char *debug)
{
  // GStreamer's debug texts break their lines on purpose; a space keeps
  // them readable on one line, and anything else is escaped.
  std::string line = "gstreamer error details: ";
  line += journal_text(message != nullptr && message[0] != '\0' ? message : "(no message)", LineBreaks::as_spaces);
  if (debug != nullptr && debug[0] != '\0')
    line += " (" + journal_text(debug, LineBreaks::as_spaces) + ")";
  return line + "\n";
}

void cb_pipeline(GstBus *, GstMessage *message, gpointer)
{
  // After shutdown has begun an ending is only a consequence of it (the
  // source's end after a failed send), and its line would name the wrong cause.
  if (quit.load())
    return;
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_EOS: {
    std::string lines = "gstreamer eos from " + message_source_name(message) + "\n";
    stop_because(lines.c_str(), Ending::orderly, "end_of_stream");
    break;
  }
  case GST_MESSAGE_ERROR: {
    // The source's name alone leaves the journal without the cause (a
    // missing device or file, a refused format); the details line has it.
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string lines = "gstreamer error from " + message_source_name(message) + "\n" +
                        error_details_line(error != nullptr ? error->message : nullptr, debug);
    stop_because(lines.c_str(), Ending::orderly, "pipeline_error");
    break;
  }
  default:
    break;
  }
}

bool stall_detected(int64_t &prev_pos, bool query_ok, int64_t pos)
{
  if (!query_ok)
    return false;
  if (pos == -1) {
    prev_pos = -1;
    return false;
  }
  bool stalled = pos == prev_pos;
  prev_pos = pos;
  return stalled;
}

bool delivery_stalled(int64_t &prev_count, uint64_t count)
{
  int64_t now = static_cast<int64_t>(count);
  bool stalled = now == prev_count;
  prev_count = now;
  return stalled;
}

static GstPadProbeReturn cb_appsink_delivery(GstPad *, GstPadProbeInfo *, gpointer user_data)
{
  static_cast<StallWatch *>(user_data)->delivered_buffers.fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

void watch_appsink_delivery(StallWatch &watch, GstElement *appsink)
{
  GstPad *pad = gst_element_get_static_pad(appsink, "sink");
  if (pad == nullptr)
    return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    cb_appsink_delivery, &watch, nullptr);
  gst_object_unref(pad);
  watch.delivery_watched = true;
}

bool stall_verdict(StallWatch &watch, bool query_ok, int64_t pos, uint64_t now)
{
  bool stalled = stall_detected(watch.prev_pos, query_ok, pos);
  // A connected run whose source never delivers (a valve that drops, an
  // appsrc nobody feeds, a grabber without signal) has no position to
  // repeat, and the acknowledgement watchdog never arms without data: so
  // there the stall check also asks whether anything reached the appsink.
  uint64_t delivered = watch.delivered_buffers.load(std::memory_order_relaxed);
  if (watch.delivery_watched && delivery_stalled(watch.prev_delivered, delivered))
    stalled = true;
  // The references above are still taken, so that a source that never
  // delivers is declared stalled at the first check after the grace.
  if (watch.delivery_watched && first_buffer_grace(delivered, now, watch.playing_since))
    stalled = false;
  return stalled;
}

gboolean stall_check(gpointer user_data)
{
  StallWatch &watch = *static_cast<StallWatch *>(user_data);
  report_stray_alarm();
  if (quit.load())
    return TRUE;
  gint64 pos = -1;
  bool ok = gst_element_query_position(watch.pipeline, GST_FORMAT_TIME, &pos);
  uint64_t now = getms();
  if (stall_verdict(watch, ok, pos, now)) {
    uint64_t sending = watch.send_began_ms != nullptr ? watch.send_began_ms->load(std::memory_order_relaxed) : 0;
    stop_because(stall_line(sending, now), Ending::orderly, "stall");
  }
  return TRUE;
}

const char *stall_line(uint64_t send_began_ms, uint64_t now)
{
  if (send_began_ms != 0 && now >= send_began_ms && now - send_began_ms >= kStallCheckIntervalMs)
    return "The SRT send buffer stayed full: the source delivers faster than the link takes, exiting\n";
  return "Pipeline stall detected. Will exit now\n";
}

void exit_syntax()
{
  fprintf(stderr,
          "Syntax: korvanta PIPELINE_FILE ADDR PORT [options]\n"
          "\n"
          "Options:\n"
          "  -v                  Print the version and exit\n"
          "  -d <delay>          Audio-video delay in milliseconds\n"
          "  -s <streamid>       SRT stream ID\n"
          "  -S <streamid file>  SRT stream ID read from a file (chmod 600 it)\n"
          "  -l <latency>        SRT latency in milliseconds\n"
          "  -r                  Reduced SRT packet size\n"
          "  -b <bitrate file>   Bitrate settings file, see below\n"
          "  -a <controller>     Bitrate controller: buffer (default) or delivery\n"
          "  -k <passfile>       SRT passphrase file, see below\n"
          "  -j <status file>    Status as JSON, written every second\n"
          "  -m <member>         SRT socket group member ADDR,PORT,VIA[,WEIGHT]; once per link,\n"
          "                      then PIPELINE_FILE is the only operand\n"
          "  -g <type>           Socket group type: broadcast (default) or backup\n"
          "\n"
          "Bitrate settings file syntax:\n"
          "MIN BITRATE (bps)\n"
          "MAX BITRATE (bps)\n"
          "---\n"
          "    printf \"500000\\n6000000\" > bitrate_file\n"
          "\n"
          "---\n"
          "Send SIGHUP to reload the bitrate settings while running.\n"
          "\n"
          "Passphrase file syntax (encrypts the SRT link; chmod 600 it):\n"
          "PASSPHRASE (10 to 79 bytes)\n"
          "KEY LENGTH (16, 24 or 32; optional second line, else libsrt's default)\n");
  exit(1);
}

int read_pipeline_file(const char *path_text, PipelineFile &out)
{
  std::string shown = journal_text(path_text);
  const char *path = shown.c_str();
  switch (read_regular_file(path_text, kMaxPipelineFileSize, out.text)) {
  case kRegularFileOk:
    break;
  case kRegularFileNotRegular:
    fprintf(stderr, "Failed to read the pipeline file %s: not a regular file\n", path);
    return 1;
  case kRegularFileTooLarge:
    fprintf(stderr, "Failed to read the pipeline file %s: larger than %zu MiB\n", path,
            kMaxPipelineFileSize / (1024 * 1024));
    return 1;
  default:
    fprintf(stderr, "Failed to open the pipeline file %s: %s\n", path, strerror(errno));
    return 1;
  }
  // The parser reads a byte order mark as an element's name and calls the
  // description empty.
  if (size_t mark = out.text.size() - skip_byte_order_mark(out.text).size(); mark > 0)
    out.text.erase(0, mark);
  if (out.text.empty()) {
    fprintf(stderr, "The pipeline file is empty, exiting\n");
    return 1;
  }
  if (size_t nul = out.text.find('\0'); nul != std::string::npos) {
    fprintf(stderr, "The pipeline file %s holds a NUL byte (at byte %zu), exiting\n", path, nul);
    return 1;
  }
  return 0;
}

std::string pipeline_echo(const std::string &text)
{
  // The description's own line breaks and tabs are its layout and stay;
  // other control bytes are escaped like all outside text.
  std::string echo = "Gstreamer pipeline: ";
  if (text.size() <= kPipelineEchoLimit)
    return echo + journal_text(text, LineBreaks::keep_lf) + "\n";
  // Back to the start of a UTF-8 sequence, so the journal gets no broken character.
  size_t cut = kPipelineEchoLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return echo + journal_text(std::string_view(text).substr(0, cut), LineBreaks::keep_lf) + "... (" + std::to_string(text.size()) + " bytes, only the first " +
         std::to_string(cut) + " shown)\n";
}

GstElement *find_element(GstElement *pipeline, const char *name)
{
  if (pipeline == nullptr || !GST_IS_BIN(pipeline))
    return nullptr;
  return gst_bin_get_by_name(GST_BIN(pipeline), name);
}
