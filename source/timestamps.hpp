// Timestamp adjustment: the A-V delay and the PTS jitter remover, as handoff callbacks.
#pragma once

#include <cstdint>

#include <gst/gst.h>

constexpr int kMaxAvDelay = 10000;

// set from -d before the pipeline plays, then only read
extern int av_delay;

// Prints the delay line and wires a_delay or v_delay.
void attach_delay();
// Wires ptsfixup.
void attach_ptsfixup();

void cb_delay(GstElement *element, GstBuffer *buffer, gpointer user_data);
void cb_ptsfixup(GstElement *element, GstBuffer *buffer, gpointer user_data);
