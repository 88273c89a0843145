// Per-buffer cost of the two timestamp probes: identity with them against identity without, side by side.
#include <chrono>
#include <cstdio>

#include <unistd.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include "element_lookup.hpp"
#include "timestamps.hpp"

namespace {

constexpr int kBuffers = 200000;
constexpr int kRounds = 5;
constexpr GstClockTime kPeriod = 40 * GST_MSECOND;

enum class Wiring { kNone, kDelay, kPtsFixup };

// the callbacks' record, as main's run holds it
TimestampAdjust adjust;

// Best time per buffer over a few rounds, through one identity element
// (kNone: ptsfixup left without its probe).
double ns_per_buffer(Wiring wiring)
{
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    adjust.fixup = PtsFixupState{};
    const char *name = wiring == Wiring::kDelay ? "a_delay" : "ptsfixup";
    GstElement *pipeline = gst_pipeline_new(nullptr);
    gst_bin_add(GST_BIN(pipeline), gst_element_factory_make("identity", name));
    GstElement *element = find_element(pipeline, name);
    if (wiring == Wiring::kDelay)
      attach_delay(adjust, pipeline);
    if (wiring == Wiring::kPtsFixup)
      attach_ptsfixup(adjust, pipeline);
    GstHarness *h = gst_harness_new_with_element(element, "sink", "src");
    gst_harness_set_src_caps_str(h, "video/x-raw,format=I420,width=16,height=16,framerate=25/1");

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBuffers; ++i) {
      GstBuffer *buf = gst_buffer_new();
      GST_BUFFER_PTS(buf) = GST_SECOND + i * kPeriod;
      gst_harness_push(h, buf);
      gst_buffer_unref(gst_harness_pull(h));
    }
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    if (took.count() / kBuffers < best)
      best = took.count() / kBuffers;

    gst_harness_teardown(h);
    gst_object_unref(element);
    gst_object_unref(pipeline);
  }
  return best;
}

} // namespace

int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  adjust.av_delay = 500;
  // The wiring lines and the frame-rate line are not what is measured.
  FILE *out = fdopen(dup(STDOUT_FILENO), "w");
  if (out == nullptr || !freopen("/dev/null", "w", stdout))
    return 1;
  double none = ns_per_buffer(Wiring::kNone);
  double delay = ns_per_buffer(Wiring::kDelay);
  double fixup = ns_per_buffer(Wiring::kPtsFixup);
  fprintf(out, "%-22s %12s %7s\n", "through identity", "ns/buffer", "ratio");
  fprintf(out, "%-22s %12.1f %7.2f\n", "no probes", none, 1.0);
  fprintf(out, "%-22s %12.1f %7.2f\n", "cb_delay", delay, delay / none);
  fprintf(out, "%-22s %12.1f %7.2f\n", "cb_ptsfixup", fixup, fixup / none);
  fclose(out);
  return 0;
}
