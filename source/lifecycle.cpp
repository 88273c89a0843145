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

#if defined(__SANITIZE_ADDRESS__)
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

void stop()
{
  if (quit.exchange(1))
    return;
  // Armed before the quit request so that the whole teardown is covered.
  shutdown_began_ms.store(getms());
  alarm(kForcedExitSeconds);
  g_main_loop_quit(loop);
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
  // fault. exit() never runs, so a sanitizer build checks for leaks here.
  fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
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

void cb_pipeline(GstBus *, GstMessage *message, gpointer)
{
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_EOS:
    fprintf(stderr, "gstreamer eos from %s\n", message_source_name(message));
    stop();
    break;
  case GST_MESSAGE_ERROR:
    // The error's own text is deliberately not shown.
    fprintf(stderr, "gstreamer error from %s\n", message_source_name(message));
    stop();
    break;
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

gboolean stall_check(gpointer)
{
  static int64_t prev_pos = -1;
  if (quit.load())
    return TRUE;

  gint64 pos = -1;
  bool ok = gst_element_query_position(gst_pipeline, GST_FORMAT_TIME, &pos);
  if (stall_detected(prev_pos, ok, pos)) {
    fprintf(stderr, "Pipeline stall detected. Will exit now\n");
    stop();
  }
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
