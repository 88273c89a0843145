// Drawing primitives shared by the two overlay layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cairo.h>

#include "c_resources.hpp"
#include "interfaces.hpp"
#include "overlay_config.hpp"

// A fully transparent ARGB32 image of one render and a drawing context on it.
struct OverlayCanvas {
  CairoSurfacePtr surface;
  CairoContextPtr context;
};

// False when the surface or the context could not be created.
bool create_overlay_canvas(int width, int height, OverlayCanvas &canvas);

// Adds a closed rounded rectangle as a new sub-path; the caller fills it.
void draw_rounded_rectangle(cairo_t *cr, double x, double y, double w, double h, double r);

// Text shrunk in proportion to fit max_width, never below min_size; ink centred on x.
void draw_fitted_text(cairo_t *cr, const char *text, cairo_font_weight_t weight, double x, double y,
                      double size, double min_size, double max_width);

// Bold text fitted like draw_fitted_text, its origin at (x, y).
void draw_fitted_text_left(cairo_t *cr, const char *text, double x, double y, double size,
                           double min_size, double max_width);

// Bold or normal "Sans" text at its full size, its origin at (x, y).
void draw_left_aligned_text(cairo_t *cr, const char *text, cairo_font_weight_t weight, double x, double y,
                            double size);

// Bold or normal "Sans" text at its full size, its ink centred on x.
void draw_centred_text(cairo_t *cr, const char *text, cairo_font_weight_t weight, double x, double y,
                       double size);

// Bold or normal "Sans" text at its full size, its ink ending at x.
void draw_right_aligned_text(cairo_t *cr, const char *text, cairo_font_weight_t weight, double x,
                             double y, double size);

// The size a text of the given ink width is drawn at.
double fitted_font_size(double size, double min_size, double max_width, double width);

// What a render draws with: the settings and the registry that the samples point into.
struct OverlayLook {
  const NetOverlaySettings &settings;
  const NetOverlayRegistry &registry;
};

// What both layouts take from the settings and the registry.

// The dark panel colour, at the configured opacity.
void set_panel_colour(cairo_t *cr, const NetOverlaySettings &settings);
// The configured text colour; the bars layout's waiting text is fainter.
void set_text_colour(cairo_t *cr, const NetOverlaySettings &settings, double alpha = 1);
// The configured colour of the total.
void set_total_colour(cairo_t *cr, const NetOverlaySettings &settings);
// The colour of one interface.
void set_interface_colour(cairo_t *cr, const NetOverlayInterface &record);

// The registry record of a sample, or an empty one for an index outside the registry.
const NetOverlayInterface &sample_record(const NetOverlayRegistry &registry, const InterfaceSample &sample);

// The round-trip text of both layouts, into a buffer of its size, truncating.
void format_rtt(char *buf, size_t size, int rtt_ms);

// A render (drawing and writing the image) slower than this takes that much
// of the main loop, which also drives the bitrate: both layouts report it.
constexpr unsigned long long kSlowRenderMs = 25;

// The line "TARNVIX overlay render: N ms" for a render from start_ms to
// end_ms (ms of getms) that took longer than kSlowRenderMs, else nothing.
void report_slow_render(uint64_t start_ms, uint64_t end_ms);
