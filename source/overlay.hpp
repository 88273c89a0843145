// Overlay driver: the network overlay image or the statistics text on the element "overlay".
#pragma once

#include <cstddef>
#include <cstdint>

#include <gst/gst.h>

constexpr const char *kNetOverlayImageA = "/run/tarnvix-network-overlay-a.png";
constexpr const char *kNetOverlayImageB = "/run/tarnvix-network-overlay-b.png";

// found once at start-up, or none
extern GstElement *overlay;

// Where the network overlay reads and writes; fixed in the program, moved by tests.
extern const char *net_overlay_image_a_path;
extern const char *net_overlay_image_b_path;
extern const char *net_overlay_config_path;
extern const char *net_overlay_sysfs_root;

// network overlay state: main loop only
extern int net_overlay_loaded;
extern uint64_t net_overlay_last_update;
extern int net_overlay_image_index;
extern char net_overlay_image[128];
// a failed render has been reported (one line per process)
extern bool net_overlay_failure_reported;

// text overlay state: main loop only
constexpr size_t kOverlayTextSize = 100;
// Each new text makes the text overlay lay out and render its line again; faster than this
// the figures cannot be read anyway.
constexpr uint64_t kOverlayTextIntervalMs = 200;
extern char overlay_text[kOverlayTextSize]; // the text last set on the element
extern uint64_t overlay_text_set_at;        // getms of that, 0 before the first

void update_overlay(int bitrate, int rtt, int rtt_incr_limit, int rtt_decr_limit, int bs,
                    int bs_decr_limit, int bs_fast_decr_limit, int bs_reset_limit, double throughput);

// The statistics line of the text overlay.
void format_overlay_statistics(char *buf, size_t size, int bitrate, int rtt, int rtt_incr_limit,
                               int rtt_decr_limit, int bs, int bs_decr_limit, int bs_fast_decr_limit,
                               int bs_reset_limit, double throughput);

// Whether a freshly formatted text goes to the element: only when it differs from the one
// shown, and not within kOverlayTextIntervalMs of the previous one (last_set 0: none yet).
bool overlay_text_due(const char *text, const char *shown, uint64_t now, uint64_t last_set);

// Offsets of the image for a position (kNetOverlayBottomLeft...).
void net_overlay_offsets(int position, int *offset_x, int *offset_y);
