// CPU cost of the statistics text on a text overlay, the driver beside the text set on every step.
//
//   build/bench/text_overlay_bench [SECONDS] [WIDTHxHEIGHT]
//
// Three copies of one live pipeline (test pattern, textoverlay, fakesink; 30 frames/s) run at
// the same time, as child processes of this one, each for SECONDS (default 10) with a 20 ms
// main-loop step like the bitrate controller's, whose figures change on every step:
//   driver  the step calls update_overlay, which sets the text only when it changed and at
//           most once per kOverlayTextIntervalMs;
//   every   the step formats the line and sets "text" on every step (the earlier driver);
//   once    the step formats the line and sets it on the first step only: a text that never
//           changes, the floor of what showing one costs.
// Printed: each copy's CPU seconds (user + system, all threads), its ratio to "once", the
// driver's ratio to "every", and the mean wall time of one step.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include "clock.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;

namespace {

constexpr const char *kModes[] = {"driver", "every", "once"};
constexpr int kModeCount = 3;

struct Child {
  std::string mode;
  int step_count = 0;
  double step_seconds = 0;
  int step = 0;
};

double cpu_seconds()
{
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// Figures that move like the controller's: the send-buffer level on every step, the
// round-trip time and the throughput often, the bitrate every half second.
gboolean cb_step(gpointer data)
{
  Child *child = static_cast<Child *>(data);
  int n = child->step++;
  int bitrate = 3000000 + 100000 * ((n / 25) % 20);
  int rtt = 40 + (n * 7) % 23;
  int bs = (n * 37) % 190;
  double throughput = 3000 + (n * 13) % 900;

  auto start = std::chrono::steady_clock::now();
  if (child->mode == "driver") {
    update_overlay(overlay_state, OverlayFigures{bitrate, rtt, 61, 90, bs, 140, 210, 480, throughput}, getms());
  } else {
    char text[kOverlayTextSize];
    format_overlay_statistics(text, sizeof text, {bitrate, rtt, 61, 90, bs, 140, 210, 480, throughput});
    if (child->mode == "every" || n == 0)
      g_object_set(overlay_state.overlay, "text", text, nullptr);
  }
  child->step_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  child->step_count++;
  return TRUE;
}

gboolean cb_end(gpointer data)
{
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return FALSE;
}

int run_child(const char *mode, int seconds, const char *size)
{
  gst_init(nullptr, nullptr);
  int width = 640, height = 360;
  if (sscanf(size, "%dx%d", &width, &height) != 2)
    return 2;
  std::string description = "videotestsrc is-live=true pattern=smpte ! video/x-raw,width=" + std::to_string(width) +
                            ",height=" + std::to_string(height) +
                            ",framerate=30/1 ! textoverlay name=overlay font-desc=\"Sans 16\" ! fakesink sync=true";
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr) {
    fprintf(stderr, "bench: %s\n", error ? error->message : "no pipeline");
    return 1;
  }
  overlay_state.overlay = gst_bin_get_by_name(GST_BIN(pipeline), "overlay");
  if (overlay_state.overlay == nullptr) {
    fprintf(stderr, "bench: no textoverlay\n");
    return 1;
  }

  Child child;
  child.mode = mode;
  GMainLoop *main_loop = g_main_loop_new(nullptr, FALSE);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  double cpu_start = cpu_seconds();
  g_timeout_add(20, cb_step, &child);
  g_timeout_add_seconds(seconds, cb_end, main_loop);
  g_main_loop_run(main_loop);
  double cpu = cpu_seconds() - cpu_start;
  gst_element_set_state(pipeline, GST_STATE_NULL);

  printf("%s %.3f %d %.3f\n", mode, cpu, child.step_count, child.step_seconds);
  gst_object_unref(overlay_state.overlay);
  gst_object_unref(pipeline);
  g_main_loop_unref(main_loop);
  return 0;
}

struct Result {
  char mode[16] = "";
  double cpu = 0;
  int steps = 0;
  double step_seconds = 0;
  bool ok = false;
};

} // namespace

int main(int argc, char **argv)
{
  if (argc == 5 && strcmp(argv[1], "--child") == 0)
    return run_child(argv[2], atoi(argv[3]), argv[4]);

  int seconds = argc > 1 ? atoi(argv[1]) : 10;
  const char *size = argc > 2 ? argv[2] : "640x360";
  if (seconds < 1 || seconds > 600) {
    fprintf(stderr, "usage: text_overlay_bench [SECONDS] [WIDTHxHEIGHT]\n");
    return 2;
  }
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return 1;
  self[n] = '\0';

  // started together, so that all three see the same load of a shared machine
  FILE *children[kModeCount];
  for (int i = 0; i < kModeCount; i++) {
    std::string command = std::string("'") + self + "' --child " + kModes[i] + " " + std::to_string(seconds) + " " + size;
    children[i] = popen(command.c_str(), "r");
    if (children[i] == nullptr)
      return 1;
  }
  Result results[kModeCount];
  for (int i = 0; i < kModeCount; i++) {
    Result &r = results[i];
    r.ok = fscanf(children[i], "%15s %lf %d %lf", r.mode, &r.cpu, &r.steps, &r.step_seconds) == 4;
    if (pclose(children[i]) != 0)
      r.ok = false;
  }
  for (const Result &r : results)
    if (!r.ok) {
      fprintf(stderr, "bench: a copy failed (is textoverlay installed?)\n");
      return 1;
    }

  const Result &driver = results[0], &every = results[1], &once = results[2];
  printf("text overlay, %s at 30 frames/s, %d s, a step every 20 ms with figures changing on each\n", size,
         seconds);
  printf("%-8s %8s %9s %7s %10s\n", "copy", "cpu s", "vs once", "steps", "us/step");
  for (const Result &r : results)
    printf("%-8s %8.3f %9.3f %7d %10.1f\n", r.mode, r.cpu, r.cpu / once.cpu, r.steps,
           r.steps > 0 ? 1e6 * r.step_seconds / r.steps : 0.0);
  printf("driver / every: %.3f of the CPU; changing texts cost %+.1f %% (every) and %+.1f %% (driver) over once\n",
         driver.cpu / every.cpu, 100 * (every.cpu / once.cpu - 1), 100 * (driver.cpu / once.cpu - 1));
  return 0;
}
