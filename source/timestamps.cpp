// Timestamp adjustment: the A-V delay and the PTS jitter remover, as probes on pass-through elements.
#include "timestamps.hpp"

#include <cstdio>

#include "element_lookup.hpp"

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// Two's-complement arithmetic without undefined behaviour: a PTS field may
// hold anything (an unset one reads as -1), and the remover must never trap.
static int64_t wrap_add(int64_t a, int64_t b)
{
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

static int64_t wrap_sub(int64_t a, int64_t b)
{
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

static int64_t wrap_mul(int64_t a, int64_t b)
{
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Truncating division; 0 for a zero divisor, and INT64_MIN / -1 wraps
// instead of raising SIGFPE.
static int64_t safe_div(int64_t a, int64_t b)
{
  if (b == 0)
    return 0;
  if (b == -1)
    return wrap_sub(0, a);
  return a / b;
}

// An element that can carry our callback: a GStreamer element with the
// boolean "signal-handoffs" and a "handoff" signal, as identity has, and the
// source pad that the probe sits on.
static bool is_pass_through(GstElement *element)
{
  if (element == nullptr || !GST_IS_ELEMENT(element))
    return false;
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "signal-handoffs");
  if (pspec == nullptr || pspec->value_type != G_TYPE_BOOLEAN)
    return false;
  return g_signal_lookup("handoff", G_OBJECT_TYPE(element)) != 0;
}

// A probe on the source pad rather than the handoff: the handoff must write
// into the buffer it is shown, which may be shared (a tee's other branch, a
// queue still holding it), while a probe can hand on a writable one in its
// place. Returns false when there is no usable element of that name.
static bool probe_source_pad(GstElement *pipeline, const char *name, GstPadProbeCallback callback,
                             TimestampAdjust &adjust)
{
  g_autoptr(GstElement) element = find_element(pipeline, name);
  if (!is_pass_through(element))
    return false;
  g_autoptr(GstPad) pad = gst_element_get_static_pad(element, "src");
  if (pad == nullptr)
    return false;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    callback, &adjust, nullptr);
  return true;
}

// Runs the per-buffer rewrite on what the probe carries, each buffer made
// writable first (a copy of the buffer's fields only; the memory is shared).
template <typename Rewrite>
static void rewrite_probe_data(GstPadProbeInfo *info, Rewrite rewrite)
{
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    rewrite(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      rewrite(gst_buffer_list_get_writable(list, i));
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
}

int64_t delay_ns(int delay_ms)
{
  int64_t ms = delay_ms;
  return (ms < 0 ? -ms : ms) * kNsPerMs;
}

void attach_delay(TimestampAdjust &adjust, GstElement *pipeline)
{
  fprintf(stderr, "A-V delay: %d ms\n", adjust.av_delay);
  const char *name = adjust.av_delay >= 0 ? "a_delay" : "v_delay";
  if (!probe_source_pad(pipeline, name, cb_delay, adjust))
    fprintf(stderr, "Failed to get a delay element from the pipeline, not applying a delay\n");
}

void attach_ptsfixup(TimestampAdjust &adjust, GstElement *pipeline)
{
  if (!probe_source_pad(pipeline, "ptsfixup", cb_ptsfixup, adjust))
    fprintf(stderr, "Failed to get a ptsfixup element from the pipeline, not removing PTS jitter\n");
}

// An unset PTS stays unset: adding to it would wrap around to a bogus time
// just under the delay. Such a buffer is handed on as it came.
GstPadProbeReturn cb_delay(GstPad *, GstPadProbeInfo *info, gpointer user_data)
{
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0 && !GST_BUFFER_PTS_IS_VALID(GST_PAD_PROBE_INFO_BUFFER(info)))
    return GST_PAD_PROBE_OK;
  const GstClockTime delay =
      static_cast<GstClockTime>(delay_ns(static_cast<const TimestampAdjust *>(user_data)->av_delay));
  rewrite_probe_data(info, [delay](GstBuffer *buffer) {
    if (GST_BUFFER_PTS_IS_VALID(buffer))
      GST_BUFFER_PTS(buffer) += delay;
  });
  return GST_PAD_PROBE_OK;
}

PtsStep ptsfixup_step(PtsFixupState &state, int64_t in, std::optional<FrameRate> rate)
{
  PtsStep step;
  if (state.pts == 0) {
    if (rate) {
      state.pts = in;
      state.period = safe_div(wrap_mul(rate->den, kNsPerSecond), rate->num);
      step.action = PtsAction::started;
    }
  } else {
    // Exponential average: the newest interval weighs 3/1000.
    state.period = wrap_add(safe_div(wrap_add(wrap_mul(state.period, 997), 500), 1000),
                            safe_div(wrap_add(wrap_mul(wrap_sub(in, state.prev_pts), 3), 500), 1000));
    // Not a rounding of lead / period: a frame up to just under two periods
    // ahead still takes the next slot, which absorbs the jitter.
    int64_t n = safe_div(wrap_add(state.period, wrap_sub(in, state.pts) / 2), state.period);
    int64_t delta = wrap_mul(n, state.period);
    if (delta <= 0) {
      step.action = PtsAction::droppable;
    } else {
      state.pts = wrap_add(state.pts, delta);
      step.action = PtsAction::retime;
      step.pts = state.pts;
    }
  }
  state.prev_pts = in;
  return step;
}

std::optional<FrameRate> framerate_from_caps(const GstCaps *caps)
{
  if (caps == nullptr || !gst_caps_is_fixed(caps))
    return std::nullopt;
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  FrameRate rate;
  if (s == nullptr || !gst_structure_get_fraction(s, "framerate", &rate.num, &rate.den))
    return std::nullopt;
  return rate;
}

// Only asked while the remover has not started.
static std::optional<FrameRate> negotiated_framerate(GstElement *element)
{
  g_autoptr(GstPad) pad = gst_element_get_static_pad(element, "sink");
  if (pad == nullptr)
    return std::nullopt;
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  return framerate_from_caps(caps);
}

static void fix_frame(PtsFixupState &fixup, GstElement *element, GstBuffer *buffer)
{
  GST_BUFFER_DTS(buffer) = 0;
  std::optional<FrameRate> rate;
  if (fixup.pts == 0)
    rate = negotiated_framerate(element);

  PtsStep step = ptsfixup_step(fixup, static_cast<int64_t>(GST_BUFFER_PTS(buffer)), rate);
  switch (step.action) {
  case PtsAction::started:
    printf("%s: framerate: %d / %d, period is %ld\n", "cb_ptsfixup", rate->num, rate->den,
           static_cast<long>(fixup.period));
    // The forced exit ends the process with _exit, which would lose a
    // buffered line when standard output is a pipe or a file.
    fflush(stdout);
    break;
  case PtsAction::retime:
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(step.pts);
    break;
  case PtsAction::droppable:
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DROPPABLE);
    break;
  case PtsAction::keep:
    break;
  }
}

// Every frame gets DTS 0, so every frame is made writable. The pad's parent
// is the element, which the pipeline keeps for the whole run.
GstPadProbeReturn cb_ptsfixup(GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  PtsFixupState &fixup = static_cast<TimestampAdjust *>(user_data)->fixup;
  GstElement *element = GST_ELEMENT(GST_PAD_PARENT(pad));
  rewrite_probe_data(info, [&fixup, element](GstBuffer *buffer) { fix_frame(fixup, element, buffer); });
  return GST_PAD_PROBE_OK;
}
