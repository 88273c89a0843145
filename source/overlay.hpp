// Overlay driver: the network overlay image or the statistics text on the element "overlay".
#pragma once

#include <gst/gst.h>

constexpr const char *kNetOverlayImageA = "/run/tarnvix-network-overlay-a.png";
constexpr const char *kNetOverlayImageB = "/run/tarnvix-network-overlay-b.png";

// found once at start-up, or none
extern GstElement *overlay;

void update_overlay(int bitrate, int rtt, int rtt_incr_limit, int rtt_decr_limit, int bs,
                    int bs_decr_limit, int bs_fast_decr_limit, int bs_reset_limit, double throughput);
