// Settings of the network overlay and the reader of its configuration file.
#pragma once

#include <cstdint>

#include "interfaces.hpp"

constexpr const char *kNetOverlayConfigPath = "/etc/tarnvix-net-overlay.conf";

// codes of net_overlay_layout: bars, and circles for any other value
constexpr int kNetOverlayLayoutCircles = 0;
constexpr int kNetOverlayLayoutBars = 1;

// codes of net_overlay_value_mode: the figure shown per interface
constexpr int kNetOverlayValuePercent = 0;
constexpr int kNetOverlayValueKbit = 1;
constexpr int kNetOverlayValueNone = 2;

// codes of net_overlay_position: the corner of the picture
constexpr int kNetOverlayBottomLeft = 0;
constexpr int kNetOverlayBottomRight = 1;
constexpr int kNetOverlayTopLeft = 2;
constexpr int kNetOverlayTopRight = 3;

constexpr bool net_overlay_position_is_right(int position)
{
  return position == kNetOverlayBottomRight || position == kNetOverlayTopRight;
}
constexpr bool net_overlay_position_is_bottom(int position)
{
  return position == kNetOverlayBottomLeft || position == kNetOverlayBottomRight;
}

// The settings, with their built-in defaults as the member initialisers: written once by
// the load, read by the driver and the layouts.
struct NetOverlaySettings {
  int net_overlay_layout = kNetOverlayLayoutCircles;    // kNetOverlayLayout...
  int net_overlay_value_mode = kNetOverlayValuePercent; // kNetOverlayValue...
  int net_overlay_position = kNetOverlayBottomLeft;     // kNetOverlayBottomLeft...
  uint64_t net_overlay_update_ms = 2000;
  char net_overlay_total_label[32] = "Gesamt";
  double net_overlay_total_red = 0.72, net_overlay_total_green = 0.76, net_overlay_total_blue = 0.82;
  double net_overlay_text_red = 0.93, net_overlay_text_green = 0.95, net_overlay_text_blue = 0.98;
  int net_overlay_show_total = 1;
  int net_overlay_show_total_values = 1;
  int net_overlay_show_temperature = 1;
  double net_overlay_inner_opacity = 0.4;
};

// Sets the flag for a yes/no word; leaves it alone for anything else.
void parse_boolean(const char *text, int *flag);

// Reads the file once: settings lines set settings, interface lines
// register interfaces in registry (whose carrier is read below sysfs_root).
void load_net_overlay_config(NetOverlaySettings &settings, NetOverlayRegistry &registry,
                             const char *path = kNetOverlayConfigPath, const char *sysfs_root = kSysClassNet);
