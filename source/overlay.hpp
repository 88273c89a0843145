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

// The nine figures a controller step shows: the applied bitrate, the RTT
// and its limits (whole ms), the buffer level and its limits (packets), and
// the throughput (units of 1024 bit/s).
struct OverlayFigures {
  int bitrate = 0;
  int rtt = 0;
  int rtt_incr_limit = 0;
  int rtt_decr_limit = 0;
  int bs = 0;
  int bs_decr_limit = 0;
  int bs_fast_decr_limit = 0;
  int bs_reset_limit = 0;
  double throughput = 0;
};

// Feeds the overlay element with the figures of a step at now (ms of getms).
void update_overlay(const OverlayFigures &figures, uint64_t now);

// The statistics line of the text overlay.
void format_overlay_statistics(char *buf, size_t size, const OverlayFigures &figures);

// Whether a freshly formatted text goes to the element: only when it differs from the one
// shown, and not within kOverlayTextIntervalMs of the previous one (last_set 0: none yet).
bool overlay_text_due(const char *text, const char *shown, uint64_t now, uint64_t last_set);

// Offsets of the image for a position (kNetOverlayBottomLeft...).
void net_overlay_offsets(int position, int *offset_x, int *offset_y);
