// Overlay driver: the network overlay image or the statistics text on the element "overlay".
#pragma once

#include <array>

#include <cstddef>
#include <cstdint>
#include <string>

#include <gst/gst.h>

#include "interfaces.hpp"
#include "overlay_config.hpp"

constexpr const char *kNetOverlayImageA = "/run/tarnvix-network-overlay-a.png";
constexpr const char *kNetOverlayImageB = "/run/tarnvix-network-overlay-b.png";
// The default pair's name without "-a.png"; the lock file of each pair of
// images is its stem with ".lock".
constexpr const char *kNetOverlayImageStem = "/run/tarnvix-network-overlay";
// Pairs with a lock: the default one and STEM-2 ... STEM-16. More instances
// than that on one machine get pairs named for their process.
constexpr int kNetOverlayLockedPairs = 16;

// Each new text makes the text overlay lay out and render its line again; faster than this
// the figures cannot be read anyway.
constexpr uint64_t kOverlayTextIntervalMs = 200;
constexpr size_t kOverlayTextSize = 100;

// What the driver needs to know of the element's class, looked up once per type.
struct OverlayProperties {
  GType type = G_TYPE_INVALID;
  bool location = false, text = false, offset_x = false, offset_y = false;
};

// The nine figures of a controller step in the places of the text
// overlay's line, "b: bitrate/throughput rtt: rtt/rtt_marks bs:
// queued/queue_marks". The places are the overlay's; what each controller
// puts into the marks and the throughput is said once, at
// buffer_overlay_figures and delivery_overlay_figures (housekeeping.hpp).
struct OverlayFigures {
  int bitrate = 0;                 // the applied bitrate, bit/s
  int rtt = 0;                     // whole ms
  std::array<int, 2> rtt_marks{};  // the controller's figures beside the RTT
  int queued = 0;                  // what waits in the send buffer, payloads
  std::array<int, 3> queue_marks{}; // the controller's figures beside it
  double throughput = 0;           // the controller's rate figure
};

// The overlay driver's record: the element, where the network overlay reads
// and writes (fixed in the program, moved by tests), its settings, its
// interface registry and what it did last. Main loop only.
struct OverlayState {
  GstElement *overlay = nullptr; // found once at start-up, or none
  const char *net_overlay_image_a_path = kNetOverlayImageA;
  const char *net_overlay_image_b_path = kNetOverlayImageB;
  const char *net_overlay_config_path = kNetOverlayConfigPath;
  const char *net_overlay_sysfs_root = kSysClassNet;
  NetOverlaySettings settings;
  NetOverlayRegistry registry;

  // network overlay
  int net_overlay_loaded = 0;
  uint64_t net_overlay_last_update = 0;
  int net_overlay_image_index = 0;
  char net_overlay_image[128] = "";
  bool net_overlay_failure_reported = false; // a failed render has been reported (one line per process)

  // text overlay
  char overlay_text[kOverlayTextSize] = ""; // the text last set on the element
  uint64_t overlay_text_set_at = 0;         // now of that, 0 before the first
  // figures whose line is overlay_text: a step that brings the same again is
  // left without formatting
  OverlayFigures overlay_text_figures;

  OverlayProperties properties;

  // this instance's own pair of images (choose_net_overlay_images), and the
  // descriptor that holds its lock for the whole run
  std::string net_overlay_own_image_a;
  std::string net_overlay_own_image_b;
  int net_overlay_lock_fd = -1;
  // the pair is named for the process ID (every numbered pair was held): no
  // later instance reuses it, so the orderly end removes it
  bool net_overlay_own_images_unique = false;
};


// Feeds the overlay element with the figures of a step at now (ms of getms).
void update_overlay(OverlayState &state, const OverlayFigures &figures, uint64_t now);

// The image overlay on its own clock: the housekeeping tick calls it every
// tick with the link's RTT, whether or not an encoder exists, and it renders
// when its interval has passed (the controller's calls share that interval,
// so an image is never rendered twice in one). Nothing for a text overlay.
// The interface rates it draws have nothing to do with the encoder.
void update_image_overlay(OverlayState &state, int rtt_ms, uint64_t now);

// What a text overlay says, once, when there is no encoder: no controller
// will ever give it figures.
constexpr const char *kOverlayNoEncoderText = "  no encoder, no bitrate control";

// Start-up without an encoder: a text overlay gets kOverlayNoEncoderText;
// an image overlay, or none, is left alone.
void overlay_without_encoder(OverlayState &state);

// The statistics line of the text overlay.
void format_overlay_statistics(char *buf, size_t size, const OverlayFigures &figures);

// Whether two steps' figures give the same statistics line, told without
// formatting either: the same kbit/s, the same whole throughput as "%.0f"
// rounds it (its sign included) and the same seven other figures.
bool overlay_text_figures_same(const OverlayFigures &a, const OverlayFigures &b);

// Whether kOverlayTextIntervalMs has passed since the text was last set at
// last_set (0: none yet); within it a new text is not even formatted.
bool overlay_text_interval_passed(uint64_t now, uint64_t last_set);

// Whether a freshly formatted text goes to the element: only when it differs from the one
// shown, and not within kOverlayTextIntervalMs of the previous one (last_set 0: none yet).
bool overlay_text_due(const char *text, const char *shown, uint64_t now, uint64_t last_set);

// One instance's pair of images: number 1 is the default pair (STEM-a.png,
// STEM-b.png), number n > 1 is STEM-n-a.png and STEM-n-b.png.
std::string net_overlay_image_path(const char *stem, int pair, char which);
std::string net_overlay_lock_path(const char *stem, int pair);

// The first pair of 1..max_pairs whose lock file this process could lock
// exclusively, with the descriptor that holds the lock (closing it frees the
// pair); pair 0 when every one is held elsewhere or is no regular file (a
// directory, a link, a FIFO), -1 when no lock file could be opened at all (a
// read-only or missing directory). held_elsewhere: a pair before it was
// locked by another process; unusable_lock: the first lock path that is no
// regular file, if any.
struct NetOverlayPair {
  int pair;
  int lock_fd;
  bool held_elsewhere = false;
  std::string unusable_lock;
};
NetOverlayPair claim_net_overlay_pair(const char *stem, int max_pairs);

// Start-up, for an image overlay only: points the driver at a pair of
// images that no other running instance writes, and says so when it is not
// the default pair. The lock is held until the process ends.
void choose_net_overlay_images(OverlayState &state, const char *stem = kNetOverlayImageStem);

// The orderly end, after the pipeline is set to NULL: removes this
// instance's images when they are named for its process ID, as no later
// instance would reuse them and a supervisor's restarts would fill the
// directory; a numbered pair stays for the next instance that takes it.
void remove_unique_net_overlay_images(OverlayState &state);

// Offsets of the image for a position (kNetOverlayBottomLeft...).
void net_overlay_offsets(int position, int *offset_x, int *offset_y);
