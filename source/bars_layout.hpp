// Bars layout of the network overlay image.
#pragma once

#include <cstddef>

#include "drawing.hpp"
#include "interfaces.hpp"
#include "clock.hpp"

constexpr const char *kThermalZone0 = "/sys/class/thermal/thermal_zone0/temp";

// Draws and writes one PNG; true when the file was written. A render slower
// than kSlowRenderMs by clock (getms) is reported; without a clock, none is.
bool render_net_overlay_bars(const OverlayLook &look, const char *path, const InterfaceSample *samples, int sample_count,
                             double total_mbps, int rtt_ms, const char *thermal_path = kThermalZone0,
                             uint64_t (*clock)() = getms);

// The drawing part of a render, onto a canvas of the image's size; false when none could be made.
bool draw_net_overlay_bars(const OverlayLook &look, OverlayCanvas &canvas, const InterfaceSample *samples, int sample_count,
                           double total_mbps, int rtt_ms, const char *thermal_path = kThermalZone0);

// Geometry of one bars image.
struct BarsGeometry {
  int header_height; // 34 with the total header, else 0
  int rows;          // at least 1: the waiting text takes a row
  int width;
  int height;
  double track_end; // x where the track and a full bar end
};

BarsGeometry bars_geometry(int sample_count, int show_total, int value_mode);

// The texts of the bars layout, each into a buffer of its own size, truncating.
void format_bars_total(char *buf, size_t size, double total_mbps);
void format_bars_value(char *buf, size_t size, int value_mode, double rate_mbps, double share_percent);
void format_temperature(char *buf, size_t size, const char *thermal_path = kThermalZone0);

// End of the bar for a share: equal to the start when no bar is drawn.
double bars_bar_end(double share_percent, double track_end);
