// The stall watchdog: a pipeline whose position or delivery stands still ends the run.
#include "stall_watch.hpp"

#include "clock.hpp"
#include "ending.hpp"

bool first_buffer_grace(uint64_t delivered, uint64_t now, uint64_t playing_since)
{
  return delivered == 0 && now - playing_since < kFirstBufferGraceMs;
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
  if (quit.load())
    return TRUE;
  gint64 pos = -1;
  bool ok = gst_element_query_position(watch.pipeline, GST_FORMAT_TIME, &pos);
  uint64_t now = getms();
  if (stall_verdict(watch, ok, pos, now)) {
    uint64_t sending = watch.send_began_ms != nullptr ? watch.send_began_ms->load(std::memory_order_relaxed) : 0;
    request_end(EndCause::stall, stall_line(sending, now));
  }
  return TRUE;
}

const char *stall_line(uint64_t send_began_ms, uint64_t now)
{
  if (send_began_ms != 0 && now >= send_began_ms && now - send_began_ms >= kStallCheckIntervalMs)
    return "The SRT send buffer stayed full: the source delivers faster than the link takes, exiting\n";
  return "Pipeline stall detected. Will exit now\n";
}
