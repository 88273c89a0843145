// Drawing primitives shared by the two overlay layouts.
#include "drawing.hpp"

void draw_rounded_rectangle(cairo_t *, double, double, double, double, double)
{
}

void draw_fitted_text(cairo_t *, const char *, cairo_font_weight_t, double, double, double, double, double)
{
}

void draw_fitted_text_left(cairo_t *, const char *, double, double, double, double, double)
{
}
