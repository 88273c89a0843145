// The run's record: all the state that main's callbacks share, created once in main.
#pragma once

#include <cstdint>

#include <gst/gst.h>

#include "bitrate_control.hpp"
#include "delivery_control.hpp"
#include "group_delivery.hpp"
#include "lifecycle.hpp"
#include "overlay.hpp"
#include "sender_drops.hpp"
#include "srt_output.hpp"
#include "srt_group.hpp"
#include "status_file.hpp"
#include "status_line.hpp"
#include "timestamps.hpp"

// The pacing options last set on the socket. Both start as the socket was
// opened: paced by the input rate with the overhead on top (SRTO_MAXBW 0),
// the input rate estimated by libsrt (SRTO_INPUTBW 0).
struct SocketPacing {
  int64_t maxbw_in_force = 0;
  int64_t inputbw_in_force = 0;
};

// main creates one and hands it (or the part a callback needs) to every
// GLib and GStreamer callback as its user data. The streaming threads touch
// only sender_data, stall.delivered_buffers and timestamps, and read link;
// everything else belongs to the main loop.
struct Run {
  GstElement *gst_pipeline = nullptr; // built from the pipeline file; lives for the whole process
  SrtLink link;
  SenderData sender_data;
  BitrateControl bitrate;
  BitrateState bitrate_state;   // the buffer controller's memory (-a buffer)
  DeliveryState delivery_state; // the delivery controller's memory (-a delivery)
  SocketPacing pacing;
  SrtGroup group;                           // -m: the members, when the link is a socket group
  GroupDeliveryState group_delivery_state;  // the delivery controller's memory per member (-a delivery on a group)
  AckWatch ack_watch;
  StallWatch stall;
  StatusTotals status_totals;
  StatusFile status_file; // -j
  const char *controller_rule = nullptr; // the name of the rule of the controller's last step
  DropWatch drop_watch; // what libsrt dropped, by cause; the teardown reads it at the close
  OverlayState overlay_state;
  TimestampAdjust timestamps;
};
