// Shutdown routine, forced exit, bus handler, stall watchdog and the clock.
#include "lifecycle.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_resources.hpp"
#include "checks.hpp"

#if defined(KORVANTA_SANITIZE_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

// shutdown status
std::atomic<int> quit{0};
GMainLoop *loop = nullptr;
// getms() when stop() armed the forced exit; written by that one call
static std::atomic<uint64_t> shutdown_began_ms{0};

// pipeline
GstElement *gst_pipeline = nullptr;

uint64_t getms()
{
  struct timespec time;
  check_condition(clock_gettime(CLOCK_MONOTONIC_RAW, &time) == 0,
                  "clock_gettime(CLOCK_MONOTONIC_RAW, &time) == 0");
  return static_cast<uint64_t>(time.tv_sec) * 1000 + static_cast<uint64_t>(time.tv_nsec) / 1000000;
}

// The part of the shutdown after quit was set by the one caller that set it.
static void shut_down()
{
  // Armed before the quit request so that the whole teardown is covered.
  shutdown_began_ms.store(getms());
  alarm(kForcedExitSeconds);
  g_main_loop_quit(loop);
}

void stop()
{
  if (quit.exchange(1))
    return;
  shut_down();
}

void stop_because(const char *lines)
{
  // Claim first, write second: two causes on two threads (a failed send on
  // the streaming thread, the end of stream on the main loop) cannot both
  // get past the claim, so one line names the cause.
  if (quit.exchange(1))
    return;
  fputs(lines, stderr);
  shut_down();
}

uint64_t teardown_wait_deadline()
{
  return shutdown_began_ms.load() + kForcedExitSeconds * 1000 - kTeardownReserveMs;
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

void cb_sigalarm(int)
{
  _exit(0);
}

static const char *message_source_name(GstMessage *message)
{
  GstObject *src = GST_MESSAGE_SRC(message);
  if (src == nullptr || GST_OBJECT_NAME(src) == nullptr)
    return "(unknown)";
  return GST_OBJECT_NAME(src);
}

static void append_one_line(std::string &line, const char *text)
{
  for (const char *p = text; *p != '\0'; ++p)
    line += static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f ? ' ' : *p;
}

std::string error_details_line(const char *message, const char *debug)
{
  std::string line = "gstreamer error details: ";
  append_one_line(line, message != nullptr && message[0] != '\0' ? message : "(no message)");
  if (debug != nullptr && debug[0] != '\0') {
    line += " (";
    append_one_line(line, debug);
    line += ")";
  }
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
    std::string lines = std::string("gstreamer eos from ") + message_source_name(message) + "\n";
    stop_because(lines.c_str());
    break;
  }
  case GST_MESSAGE_ERROR: {
    // The source's name alone leaves the journal without the cause (a
    // missing device or file, a refused format); the details line has it.
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string lines = std::string("gstreamer error from ") + message_source_name(message) + "\n" +
                        error_details_line(error != nullptr ? error->message : nullptr, debug);
    stop_because(lines.c_str());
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

// appsink delivery: counted on the appsink's streaming thread, read by stall_check
static std::atomic<uint64_t> delivered_buffers{0};
static bool delivery_watched = false; // set during start-up, before the pipeline plays

static GstPadProbeReturn cb_appsink_delivery(GstPad *, GstPadProbeInfo *, gpointer)
{
  delivered_buffers.fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

void watch_appsink_delivery(GstElement *appsink)
{
  GstPad *pad = gst_element_get_static_pad(appsink, "sink");
  if (pad == nullptr)
    return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    cb_appsink_delivery, nullptr, nullptr);
  gst_object_unref(pad);
  delivery_watched = true;
}

gboolean stall_check(gpointer)
{
  static int64_t prev_pos = -1;
  static int64_t prev_delivered = -1;
  if (quit.load())
    return TRUE;

  gint64 pos = -1;
  bool ok = gst_element_query_position(gst_pipeline, GST_FORMAT_TIME, &pos);
  bool stalled = stall_detected(prev_pos, ok, pos);
  // A connected run whose source never delivers (a valve that drops, an
  // appsrc nobody feeds, a grabber without signal) has no position to
  // repeat, and the acknowledgement watchdog never arms without data: so
  // there the stall check also asks whether anything reached the appsink.
  if (delivery_watched && delivery_stalled(prev_delivered, delivered_buffers.load(std::memory_order_relaxed)))
    stalled = true;
  if (stalled)
    stop_because("Pipeline stall detected. Will exit now\n");
  return TRUE;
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
          "  -l <latency>        SRT latency in milliseconds\n"
          "  -r                  Reduced SRT packet size\n"
          "  -b <bitrate file>   Bitrate settings file, see below\n"
          "  -a <controller>     Bitrate controller: buffer (default) or delivery\n"
          "  -k <passfile>       SRT passphrase file, see below\n"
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

int map_pipeline_file(const char *path, PipelineFile &out)
{
  // O_NONBLOCK so that a FIFO given by mistake is refused instead of
  // waiting for a writer; it changes nothing for a regular file.
  OwnedFd file{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  int fd = file.fd;
  if (fd < 0) {
    fprintf(stderr, "Failed to open the pipeline file %s: ", path);
    perror("");
    return 1;
  }

  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "Failed to read the pipeline file %s: not a regular file\n", path);
    return 1;
  }

  off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) {
    fprintf(stderr, "Failed to read the pipeline file %s: ", path);
    perror("");
    return 1;
  }
  if (size == 0) {
    fprintf(stderr, "The pipeline file is empty, exiting\n");
    return 1;
  }

  // Reserve one byte more than the file, zero-filled, and map the file over
  // its start: the text then ends in a NUL right at the file's end, also
  // when the size is a whole number of pages.
  size_t len = static_cast<size_t>(size);
  void *area = mmap(nullptr, len + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  MappingPtr reserved(area == MAP_FAILED ? nullptr : area, Unmapper{len + 1});
  if (!reserved || mmap(area, len, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
    fprintf(stderr, "Failed to map the pipeline file %s: %s\n", path, strerror(errno));
    return 1;
  }

  // The mapping and the descriptor are kept for the life of the process.
  out.text = static_cast<const char *>(reserved.release());
  out.size = len;
  file.release();
  return 0;
}

GstElement *find_element(const char *name)
{
  if (gst_pipeline == nullptr || !GST_IS_BIN(gst_pipeline))
    return nullptr;
  return gst_bin_get_by_name(GST_BIN(gst_pipeline), name);
}
