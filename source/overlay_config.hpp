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

// The settings, with their built-in defaults as the member initialisers: the program starts
// with them and reset_net_overlay_config puts them back.
struct NetOverlaySettings {
  int layout = kNetOverlayLayoutCircles;
  int value_mode = kNetOverlayValuePercent;
  int position = kNetOverlayBottomLeft;
  uint64_t update_ms = 2000;
  char total_label[32] = "Gesamt";
  double total_red = 0.72, total_green = 0.76, total_blue = 0.82;
  double text_red = 0.93, text_green = 0.95, text_blue = 0.98;
  int show_total = 1;
  int show_total_values = 1;
  int show_temperature = 1;
  double inner_opacity = 0.4;
};

// settings: written once by the load, read by the driver and the layouts
extern NetOverlaySettings net_overlay_settings;

// the names the driver and the layouts read them by, each one member of net_overlay_settings
extern int &net_overlay_layout;     // kNetOverlayLayout...
extern int &net_overlay_value_mode; // kNetOverlayValue...
extern int &net_overlay_position;   // kNetOverlayBottomLeft...
extern uint64_t &net_overlay_update_ms;
extern char (&net_overlay_total_label)[32];
extern double &net_overlay_total_red, &net_overlay_total_green, &net_overlay_total_blue;
extern double &net_overlay_text_red, &net_overlay_text_green, &net_overlay_text_blue;
extern int &net_overlay_show_total;
extern int &net_overlay_show_total_values;
extern int &net_overlay_show_temperature;
extern double &net_overlay_inner_opacity;

// Sets the flag for a yes/no word; leaves it alone for anything else.
void parse_boolean(const char *text, int *flag);

// Reads the file once: settings lines set the variables above, interface
// lines register interfaces (whose carrier is read below sysfs_root).
void load_net_overlay_config(const char *path = kNetOverlayConfigPath,
                             const char *sysfs_root = kSysClassNet);

// Puts every setting back to its built-in default (for tests).
void reset_net_overlay_config();
