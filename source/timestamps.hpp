// Timestamp adjustment: the A-V delay and the PTS jitter remover, as probes on pass-through elements.
#pragma once

#include <cstdint>
#include <optional>

#include <gst/gst.h>

constexpr int kMaxAvDelay = 10000;

// The jitter remover's memory, all nanoseconds. pts == 0 means not started.
struct PtsFixupState {
  int64_t pts = 0;      // last PTS given out
  int64_t period = 0;   // smoothed frame period
  int64_t prev_pts = 0; // previous incoming PTS, before any rewrite
};

// The two probes' record, their user data.
struct TimestampAdjust {
  int av_delay = 0;    // set from -d before the pipeline plays, then only read
  PtsFixupState fixup; // read and written by the streaming thread of ptsfixup only
};

// Prints the delay line and wires a_delay or v_delay of pipeline: an
// element with identity's "signal-handoffs" and "handoff", whose source pad
// gets cb_delay.
void attach_delay(TimestampAdjust &adjust, GstElement *pipeline);
// Wires ptsfixup of pipeline the same way, with cb_ptsfixup.
void attach_ptsfixup(TimestampAdjust &adjust, GstElement *pipeline);

// Buffer probes on the element's source pad, run on its streaming thread,
// with a TimestampAdjust as their user data. They hand on a writable buffer
// in place of a shared one, so that another holder of the same buffer keeps
// its timestamps.
GstPadProbeReturn cb_delay(GstPad *pad, GstPadProbeInfo *info, gpointer user_data);
GstPadProbeReturn cb_ptsfixup(GstPad *pad, GstPadProbeInfo *info, gpointer user_data);

// The delay that cb_delay adds to every PTS, in nanoseconds.
int64_t delay_ns(int delay_ms);

struct FrameRate {
  int num = 0;
  int den = 0;
};

enum class PtsAction {
  keep,      // not started: the frame keeps its PTS
  started,   // the remover started on this frame, which keeps its PTS
  retime,    // the frame's PTS becomes PtsStep::pts
  droppable, // the frame would not advance the timeline: keep its PTS, mark it droppable
};

struct PtsStep {
  PtsAction action = PtsAction::keep;
  int64_t pts = 0; // the new PTS for retime
};

// One frame through the jitter remover, without any buffer or pad. rate is
// the negotiated frame rate when known; it is consulted only while
// state.pts is 0. The caller sets DTS 0 on every frame.
PtsStep ptsfixup_step(PtsFixupState &state, int64_t in, std::optional<FrameRate> rate);

// The frame rate of fixed caps whose first structure has a "framerate"
// fraction; nothing otherwise.
std::optional<FrameRate> framerate_from_caps(const GstCaps *caps);
