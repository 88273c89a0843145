// Timestamp adjustment: the A-V delay and the PTS jitter remover, as handoff callbacks.
#include "timestamps.hpp"

#include <cstdio>

#include "lifecycle.hpp"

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
// boolean "signal-handoffs" and a "handoff" signal, as identity has.
static bool has_handoff(GstElement *element)
{
  if (element == nullptr || !GST_IS_ELEMENT(element))
    return false;
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "signal-handoffs");
  if (pspec == nullptr || pspec->value_type != G_TYPE_BOOLEAN)
    return false;
  return g_signal_lookup("handoff", G_OBJECT_TYPE(element)) != 0;
}

// Returns false when there is no usable element of that name.
static bool connect_handoff(GstElement *pipeline, const char *name, GCallback callback, TimestampAdjust &adjust)
{
  g_autoptr(GstElement) element = find_element(pipeline, name);
  if (!has_handoff(element))
    return false;
  g_object_set(element, "signal-handoffs", TRUE, nullptr);
  g_signal_connect(element, "handoff", callback, &adjust);
  return true;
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
  if (!connect_handoff(pipeline, name, G_CALLBACK(cb_delay), adjust))
    fprintf(stderr, "Failed to get a delay element from the pipeline, not applying a delay\n");
}

void attach_ptsfixup(TimestampAdjust &adjust, GstElement *pipeline)
{
  if (!connect_handoff(pipeline, "ptsfixup", G_CALLBACK(cb_ptsfixup), adjust))
    fprintf(stderr, "Failed to get a ptsfixup element from the pipeline, not removing PTS jitter\n");
}

// The handoff has no way to hand on another buffer, so the PTS is written
// into this one even when it is shared: a copy would never travel
// downstream, and skipping would silently break A-V sync. The other holders
// then see the shifted PTS too.
// An unset PTS stays unset: adding to it would wrap around to a bogus time
// just under the delay.
void cb_delay(GstElement *, GstBuffer *buffer, gpointer user_data)
{
  if (!GST_BUFFER_PTS_IS_VALID(buffer))
    return;
  const TimestampAdjust &adjust = *static_cast<const TimestampAdjust *>(user_data);
  GST_BUFFER_PTS(buffer) += static_cast<GstClockTime>(delay_ns(adjust.av_delay));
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

// Writes into the buffer in place even when it is shared, for the same
// reason as cb_delay.
void cb_ptsfixup(GstElement *element, GstBuffer *buffer, gpointer user_data)
{
  PtsFixupState &fixup = static_cast<TimestampAdjust *>(user_data)->fixup;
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
