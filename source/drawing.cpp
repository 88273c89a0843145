// Drawing primitives shared by the two overlay layouts.
#include "drawing.hpp"

#include <cmath>
#include <cstdio>

#include "overlay_config.hpp"

// Draws text, panels and colours onto a cairo image surface. The text helpers select the font and
// size first, because the measuring and the drawing that follow both use whatever font the context
// holds. They leave the source colour alone, so a colour setter has to run before them. The fitted
// variants measure the text once at the wanted size and shrink it in proportion if it is too wide.
// Beside these stand a lookup of an interface's record and small helpers for round-trip text and
// slow renders.
constexpr const char *kFontFamily = "Sans";

constexpr double kPanelRed = 0.02, kPanelGreen = 0.04, kPanelBlue = 0.07;

static void select_font(cairo_t *cr, cairo_font_weight_t weight, double size)
{
  cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL, weight);
  cairo_set_font_size(cr, size);
}

// Cairo returns an error object rather than null when a create call fails, so each status is asked
// for instead of testing the pointer. After false the canvas may hold such an object and must not
// be drawn on.
bool create_overlay_canvas(int width, int height, OverlayCanvas &canvas)
{
  canvas.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(canvas.surface.get()) != CAIRO_STATUS_SUCCESS)
    return false;
  canvas.context.reset(cairo_create(canvas.surface.get()));
  return cairo_status(canvas.context.get()) == CAIRO_STATUS_SUCCESS;
}

// Only builds the path; the caller fills or strokes it. The radius should be at most half the
// shorter side, or the straight edges run backwards.
void draw_rounded_rectangle(cairo_t *cr, double x, double y, double w, double h, double r)
{
  // The new sub-path keeps a current point left by earlier text from joining the outline.
  cairo_new_sub_path(cr);
  cairo_move_to(cr, x + r, y);
  cairo_line_to(cr, x + w - r, y);
  // Angles grow clockwise because y points down, so -90 to 0 degrees is the top right corner.
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_line_to(cr, x + w, y + h - r);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_line_to(cr, x + r, y + h);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_line_to(cr, x, y + r);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// At size 40, a text 400 wide with 300 allowed gets 30. With only 100 allowed the result would be
// 10, so a minimum of 12 wins and the text still overruns the width.
double fitted_font_size(double size, double min_size, double max_width, double width)
{
  // One proportional step, not measured again: the glyphs scale almost linearly.
  if (width > max_width && width > 0) {
    double fitted = size * (max_width / width);
    return fitted < min_size ? min_size : fitted;
  }
  return size;
}

// Selects the font at the size at which the text fits, and returns that size.
static double select_fitted_font(cairo_t *cr, const char *text, cairo_font_weight_t weight,
                                 double size, double min_size, double max_width)
{
  select_font(cr, weight, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text, &extents);
  double fitted = fitted_font_size(size, min_size, max_width, extents.width);
  select_font(cr, weight, fitted);
  return fitted;
}

static void show_centred(cairo_t *cr, const char *text, double x, double y)
{
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text, &extents);
  // Centres the ink rather than the advance: with a bearing of 2 and a width of 40, x = 100 starts
  // the text at 78 and the ink covers 80 to 120. y is the baseline.
  cairo_move_to(cr, x - (extents.x_bearing + extents.width / 2), y);
  cairo_show_text(cr, text);
}

void draw_fitted_text(cairo_t *cr, const char *text, cairo_font_weight_t weight, double x, double y,
                      double size, double min_size, double max_width)
{
  select_fitted_font(cr, text, weight, size, min_size, max_width);
  show_centred(cr, text, x, y);
}

void draw_fitted_text_left(cairo_t *cr, const char *text, double x, double y, double size,
                           double min_size, double max_width)
{
  select_fitted_font(cr, text, CAIRO_FONT_WEIGHT_BOLD, size, min_size, max_width);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text);
}

void draw_left_aligned_text(cairo_t *cr, const char *text, cairo_font_weight_t weight, double x, double y,
                            double size)
{
  select_font(cr, weight, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text);
}

void draw_centred_text(cairo_t *cr, const char *text, cairo_font_weight_t weight, double x, double y,
                       double size)
{
  select_font(cr, weight, size);
  show_centred(cr, text, x, y);
}

void draw_right_aligned_text(cairo_t *cr, const char *text, cairo_font_weight_t weight, double x,
                             double y, double size)
{
  select_font(cr, weight, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text, &extents);
  // The ink ends at x: with a bearing of 2 and a width of 40, x = 100 starts the text at 58.
  cairo_move_to(cr, x - (extents.x_bearing + extents.width), y);
  cairo_show_text(cr, text);
}

void set_panel_colour(cairo_t *cr, const NetOverlaySettings &settings)
{
  cairo_set_source_rgba(cr, kPanelRed, kPanelGreen, kPanelBlue, settings.net_overlay_inner_opacity);
}

void set_text_colour(cairo_t *cr, const NetOverlaySettings &settings, double alpha)
{
  cairo_set_source_rgba(cr, settings.net_overlay_text_red, settings.net_overlay_text_green, settings.net_overlay_text_blue, alpha);
}

void set_total_colour(cairo_t *cr, const NetOverlaySettings &settings)
{
  cairo_set_source_rgba(cr, settings.net_overlay_total_red, settings.net_overlay_total_green, settings.net_overlay_total_blue, 1);
}

void set_interface_colour(cairo_t *cr, const NetOverlayInterface &record)
{
  cairo_set_source_rgba(cr, record.red, record.green, record.blue, 1);
}

const NetOverlayInterface &sample_record(const NetOverlayRegistry &registry, const InterfaceSample &sample)
{
  // Static because a reference to it is returned and must outlive the call.
  static const NetOverlayInterface kUnknown{};
  return sample.interface_index >= 0 && sample.interface_index < kMaxInterfaces
           ? registry.net_overlay_interfaces[sample.interface_index]
           : kUnknown;
}

void format_rtt(char *buf, size_t size, int rtt_ms)
{
  snprintf(buf, size, "%d ms", rtt_ms);
}

void report_slow_render(uint64_t start_ms, uint64_t end_ms)
{
  // The difference is unsigned, so an end before the start would wrap to a huge time; it counts as
  // 0 instead.
  unsigned long long took = end_ms > start_ms ? end_ms - start_ms : 0;
  if (took > kSlowRenderMs)
    fprintf(stderr, "TARNVIX overlay render: %llu ms\n", took);
}
