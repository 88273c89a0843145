// Render cost of the two overlay layouts, the PNG write included, beside the slow-render threshold.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <cairo.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bars_layout.hpp"
#include "circles_layout.hpp"
#include "drawing.hpp"
#include "interfaces.hpp"
#include "overlay_config.hpp"
#include "png_writer.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
// References into overlay_state, which must be defined above them. look is built from the same two
// objects, so the benchmark changes them in place.
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;
[[maybe_unused]] static const OverlayLook look{settings, registry};

namespace {

constexpr int kRenders = 300;
// Each series draws 305 times and keeps the last 300 times.
constexpr int kWarmUp = 5;

using Clock = std::chrono::steady_clock;

struct Figures {
  double median_ms, max_ms;
};

// Sorts the caller's vector in place and needs at least one time. With 300 of them the median is
// element 150, the upper of the two middle ones, not their mean.
Figures summarise(std::vector<double> &times)
{
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back()};
}

// A realistic registry: labels, palette colours, uneven shares.
void fill(int count)
{
  // Assigns through the reference, so the old interfaces and samples are cleared while the
  // registry object stays the same.
  registry = NetOverlayRegistry{};
  const char *labels[] = {"Kabel", "LTE 1", "LTE 2", "WLAN", "5G Modem", "Starlink", "LTE 3", "Reserve"};
  double weights[] = {31, 16, 9, 4, 62, 25, 7, 1};
  // Sums only the first count weights, so the shares add up to 100. For three interfaces the sum
  // is 56: the first gets 3.1 Mbit/s and 55.4 %, and the total is 5.6. With count 0 the loops are
  // skipped and nothing divides by zero.
  double sum = 0;
  for (int i = 0; i < count; i++)
    sum += weights[i];
  for (int i = 0; i < count; i++) {
    NetOverlayInterface &r = registry.net_overlay_interfaces[i];
    snprintf(r.name, sizeof r.name, "eth%d", i);
    snprintf(r.label, sizeof r.label, "%s", labels[i]);
    r.red = 0.925, r.green = 0.067 * i, r.blue = 0.478;
    registry.active_samples[i] = {i, weights[i] / 10, weights[i] * 100 / sum};
  }
  registry.net_overlay_interface_count = count;
  registry.active_sample_count = count;
  registry.total_mbps = sum / 10;
}

// A high-water mark in kilobytes on Linux. It never falls, so growth between two readings means
// that more memory was needed at some moment.
long peak_rss_kb()
{
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Run {
  Figures figures;
  long bytes;
};

// Renders of one layout and size, drawn by the layout and written by the chosen PNG writer.
Run run(int layout, int count, bool cairo_writer, const std::string &path, const std::string &thermal)
{
  settings.net_overlay_layout = layout;
  fill(count);
  std::vector<double> times;
  for (int i = 0; i < kRenders + kWarmUp; i++) {
    auto start = Clock::now();
    // Created inside the timed span but destroyed at the end of the pass, after the time is taken,
    // so freeing the surface is not counted.
    OverlayCanvas canvas;
    bool ok = layout == kNetOverlayLayoutBars
                ? draw_net_overlay_bars(look, canvas, registry.active_samples, count, registry.total_mbps, 48, thermal.c_str())
                : draw_net_overlay_circles(look, canvas, registry.active_samples, count, registry.total_mbps, 48);
    if (ok) {
      cairo_status_t status = cairo_writer ? cairo_surface_write_to_png(canvas.surface.get(), path.c_str())
                                           : write_overlay_png(canvas.surface.get(), path.c_str());
      ok = status == CAIRO_STATUS_SUCCESS;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ok) {
      fprintf(stderr, "render failed\n");
      exit(1);
    }
    if (i >= kWarmUp) // the first renders load the fonts
      times.push_back(ms);
  }
  struct stat st;
  // Both writers use the same path, so this is the size of the last PNG of this series; -1 if it
  // cannot be read.
  long bytes = stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  return {summarise(times), bytes};
}

} // namespace

int main(int argc, char **argv)
{
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  // The process id keeps two benchmarks running at once from overwriting each other's files.
  std::string path = dir + "/korvanta-bench-" + std::to_string(getpid()) + ".png";
  std::string thermal = dir + "/korvanta-bench-thermal-" + std::to_string(getpid());
  if (FILE *f = fopen(thermal.c_str(), "w")) {
    fputs("52300\n", f);
    fclose(f);
  }

  printf("overlay render, %d renders each, PNG write included; slow-render threshold %llu ms\n", kRenders,
         kSlowRenderMs);
  printf("the program writes through libpng at level 1, staged and renamed as it does (\"fast\"); its peer is\n"
         "cairo's own writer on the same drawing, straight into the file (\"cairo\")\n\n");
  // The 25ms in the headings is plain text, while the percentages divide by kSlowRenderMs; a new
  // threshold needs both changed.
  printf("%-8s %4s | %9s %9s %7s | %9s %9s %7s | %7s | %8s %8s\n", "layout", "ifs", "fast med", "fast max",
         "of 25ms", "cairo med", "cairo max", "of 25ms", "ratio", "fast B", "cairo B");
  long rss_start = -1;
  for (int layout : {kNetOverlayLayoutBars, kNetOverlayLayoutCircles}) {
    for (int count : {0, 3, 8}) {
      // Happens once, on the bars layout without interfaces. The series' times are thrown away and
      // only its memory peak is kept as the baseline.
      if (rss_start < 0) { // after the fonts are loaded by a first render
        run(layout, count, false, path, thermal);
        rss_start = peak_rss_kb();
      }
      // interleaved, so both see the same load of a shared machine
      Run fast = run(layout, count, false, path, thermal);
      Run slow = run(layout, count, true, path, thermal);
      // The ratio is cairo's median over the fast writer's, so above 1 the program's own writer is
      // the quicker one.
      printf("%-8s %4d | %9.3f %9.3f %6.1f%% | %9.3f %9.3f %6.1f%% | %7.2f | %8ld %8ld\n",
             layout == kNetOverlayLayoutBars ? "bars" : "circles", count, fast.figures.median_ms, fast.figures.max_ms,
             100 * fast.figures.median_ms / kSlowRenderMs, slow.figures.median_ms, slow.figures.max_ms,
             100 * slow.figures.median_ms / kSlowRenderMs, slow.figures.median_ms / fast.figures.median_ms,
             fast.bytes, slow.bytes);
    }
  }
  // 13 series: the discarded first one, then 2 layouts × 3 counts × 2 writers. The warm-up renders
  // are not in the printed number.
  printf("\npeak resident set: %ld kB after the first series, %ld kB after all %d renders\n", rss_start,
         peak_rss_kb(), 13 * kRenders);
  remove(path.c_str());
  remove(thermal.c_str());
  return 0;
}
