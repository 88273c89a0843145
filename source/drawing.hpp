// Drawing primitives shared by the two overlay layouts.
#pragma once

#include <cairo.h>

void draw_rounded_rectangle(cairo_t *cr, double x, double y, double w, double h, double r);
void draw_fitted_text(cairo_t *cr, const char *text, cairo_font_weight_t weight, double x, double y,
                      double size, double min_size, double max_width);
void draw_fitted_text_left(cairo_t *cr, const char *text, double x, double y, double size,
                           double min_size, double max_width);
