// Circles layout of the network overlay image.
#pragma once

#include <cstddef>

#include "drawing.hpp"
#include "interfaces.hpp"
#include "clock.hpp"

// Draws and writes one PNG; true when the file was written. A render slower
// than kSlowRenderMs by clock (getms) is reported, as the bars layout does;
// without a clock, none is.
bool render_net_overlay_circles(const OverlayLook &look, const char *path, const InterfaceSample *samples, int sample_count,
                                double total_mbps, int rtt_ms, uint64_t (*clock)() = getms);

// The drawing part of a render, onto a canvas of the image's size; false when none could be made.
bool draw_net_overlay_circles(const OverlayLook &look, OverlayCanvas &canvas, const InterfaceSample *samples, int sample_count,
                              double total_mbps, int rtt_ms);

constexpr int kCircleTile = 116;
constexpr int kMaxCircleTiles = kMaxInterfaces + 1;

// Geometry of one circles image: the interface tiles first, then the total tile.
struct CirclesGeometry {
  int tiles;   // interface tiles and the total tile, 0 to kMaxCircleTiles
  int columns; // up to four, at least one
  int rows;
  int width;
  int height;
  double cx[kMaxCircleTiles];
  double cy[kMaxCircleTiles];
  double label_y[kMaxCircleTiles];
};

CirclesGeometry circles_geometry(int sample_count, int show_total, int position);

// The texts of the circles layout, each into its buffer, truncating.
void format_circles_value(char *buf, size_t size, int value_mode, double rate_mbps, double share_percent);
void format_circles_total(char *buf, size_t size, double total_mbps);

// End angle of the share arc, or no arc (false) for a share of 0.1 % or less.
bool circles_arc_end(double share_percent, double *end_angle);
