// Drawing primitives shared by the two overlay layouts.
#pragma once

#include <cairo.h>

#include "c_resources.hpp"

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

// Bold or normal "Sans" text at its full size, its ink centred on x.
void draw_centred_text(cairo_t *cr, const char *text, cairo_font_weight_t weight, double x, double y,
                       double size);

// Bold or normal "Sans" text at its full size, its ink ending at x.
void draw_right_aligned_text(cairo_t *cr, const char *text, cairo_font_weight_t weight, double x,
                             double y, double size);

// The size a text of the given ink width is drawn at.
double fitted_font_size(double size, double min_size, double max_width, double width);

// Writes an ARGB32 image surface as an 8-bit RGBA PNG with the same pixels as
// cairo_surface_write_to_png, but at a fast compression level without row filters:
// at overlay sizes deflate and the filter search dominate the cost of cairo's own writer.
// CAIRO_STATUS_SUCCESS once the file is completely written and closed; an error otherwise.
cairo_status_t write_surface_png(cairo_surface_t *surface, const char *path);

// The writer of the overlay layouts: write_surface_png, or cairo's own writer when this is set
// (the benchmark compares the two).
extern bool overlay_png_cairo_writer;
cairo_status_t write_overlay_png(cairo_surface_t *surface, const char *path);
