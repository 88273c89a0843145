// Circles layout of the network overlay image.
#include "circles_layout.hpp"

#include <cmath>
#include <cstdio>

#include "drawing.hpp"
#include "overlay_config.hpp"
#include "png_writer.hpp"

// tiles
constexpr int kTilesPerRow = 4;
constexpr double kTileCentreX = 58;
constexpr double kTileCentreY = 43;
constexpr double kLabelBaseline = 104;
constexpr double kDiscRadius = 27;
constexpr double kRingRadius = 32;
// The stroke straddles its radius, so the ring covers 27 to 37 from the centre and its inner edge
// meets the disc's rim.
constexpr double kRingWidth = 10;

// texts: baselines from the tile centre, sizes, least sizes and widest ink
constexpr double kValueBaseline = 7;
constexpr double kKbitSize = 18, kKbitMinSize = 10, kFigureMaxWidth = 55;
constexpr double kPercentSize = 20;
constexpr double kTotalBaseline = 1, kTotalSize = 18, kTotalMinSize = 12;
constexpr double kRttBaseline = 19, kRttSize = 11, kRttMinSize = 9;
constexpr double kLabelSize = 15, kLabelMinSize = 11, kLabelMaxWidth = 104;

constexpr double kTrackRed = 0.1, kTrackGreen = 0.13, kTrackBlue = 0.16, kTrackAlpha = 0.88;

// Five samples with the total make 6 tiles: 4 columns and 2 rows, an image of 464 by 232. With no
// tiles at all the size is still one tile, 116 by 116.
CirclesGeometry circles_geometry(int sample_count, int show_total, int position)
{
  CirclesGeometry g{};
  g.tiles = sample_count + (show_total ? 1 : 0);
  g.columns = g.tiles < kTilesPerRow ? g.tiles : kTilesPerRow;
  if (g.columns < 1)
    g.columns = 1;
  g.rows = g.tiles <= kTilesPerRow ? 1 : (g.tiles + kTilesPerRow - 1) / kTilesPerRow;
  g.width = g.columns * kCircleTile;
  g.height = g.rows * kCircleTile;

  // Only a short last row under a full one moves to the right-hand edge.
  bool right = net_overlay_position_is_right(position);
  // The second bound keeps the writes inside the fixed arrays; the image size is still computed
  // from the full tile count.
  for (int k = 0; k < g.tiles && k < kMaxCircleTiles; k++) {
    int row = k / kTilesPerRow;
    int column = k % kTilesPerRow;
    int in_row = g.tiles - kTilesPerRow * row;
    if (in_row > kTilesPerRow)
      in_row = kTilesPerRow;
    // Columns missing from a short row become its left offset. With 6 tiles on the right, the
    // second row holds 2, so its offset is (4 - 2) * 116 + 58 = 290 and its centres are 290 and
    // 406.
    double offset = right ? (g.columns - in_row) * kCircleTile + kTileCentreX : kTileCentreX;
    g.cx[k] = column * kCircleTile + offset;
    g.cy[k] = row * kCircleTile + kTileCentreY;
    g.label_y[k] = row * kCircleTile + kLabelBaseline;
  }
  return g;
}

// A rate of 2.5 Mbit/s gives "2500" in kbit mode. Any other mode than the two gives an empty text,
// and a zero size is never written to.
void format_circles_value(char *buf, size_t size, int value_mode, double rate_mbps, double share_percent)
{
  if (value_mode == kNetOverlayValueKbit)
    snprintf(buf, size, "%.0f", rate_mbps * 1000);
  else if (value_mode == kNetOverlayValuePercent)
    snprintf(buf, size, "%.0f%%", share_percent);
  else if (size > 0)
    buf[0] = '\0';
}

void format_circles_total(char *buf, size_t size, double total_mbps)
{
  // The format is chosen before rounding, so 9.96 prints as "10.0M" and 10 as "10M".
  snprintf(buf, size, total_mbps < 10 ? "%.1fM" : "%.0fM", total_mbps);
}

// Angles start at the top, -pi/2: a share of 25 ends at 0, the three o'clock point, and 100 or
// more ends at 3 pi/2, one full turn.
bool circles_arc_end(double share_percent, double *end_angle)
{
  // Written as a negation so that a NaN share also gives no arc; end_angle is then left unset.
  if (!(share_percent > 0.1))
    return false;
  *end_angle = share_percent < 100 ? share_percent * 2 * M_PI / 100 - M_PI / 2 : 3 * M_PI / 2;
  return true;
}

// Leaves the round cap and the ring width set on the context; the coloured arcs that the callers
// stroke next rely on both.
static void draw_tile_base(const OverlayLook &look, cairo_t *cr, double cx, double cy)
{
  set_panel_colour(cr, look.settings);
  // Without a new sub-path cairo_arc would first draw a line from a current point left by earlier
  // drawing.
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, cy, kDiscRadius, 0, 2 * M_PI);
  cairo_fill(cr);

  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, kRingWidth);
  cairo_set_source_rgba(cr, kTrackRed, kTrackGreen, kTrackBlue, kTrackAlpha);
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, cy, kRingRadius, 0, 2 * M_PI);
  cairo_stroke(cr);
}

static void draw_interface_tile(const OverlayLook &look, cairo_t *cr, const InterfaceSample &sample, double cx, double cy,
                                double label_y)
{
  const NetOverlayInterface &record = sample_record(look.registry, sample);

  draw_tile_base(look, cr, cx, cy);

  double end_angle;
  if (circles_arc_end(sample.share_percent, &end_angle)) {
    set_interface_colour(cr, record);
    cairo_new_sub_path(cr);
    // Cairo's y axis points down, so growing angles run clockwise from the top, over the track
    // drawn before.
    cairo_arc(cr, cx, cy, kRingRadius, -M_PI / 2, end_angle);
    cairo_stroke(cr);
  }

  set_text_colour(cr, look.settings);
  char value_text[32];
  format_circles_value(value_text, sizeof value_text, look.settings.net_overlay_value_mode, sample.rate_mbps,
                       sample.share_percent);
  if (look.settings.net_overlay_value_mode == kNetOverlayValueKbit)
    draw_fitted_text(cr, value_text, CAIRO_FONT_WEIGHT_BOLD, cx, cy + kValueBaseline, kKbitSize, kKbitMinSize,
                     kFigureMaxWidth);
  else if (look.settings.net_overlay_value_mode == kNetOverlayValuePercent)
    draw_centred_text(cr, value_text, CAIRO_FONT_WEIGHT_BOLD, cx, cy + kValueBaseline, kPercentSize);

  draw_fitted_text(cr, record.label, CAIRO_FONT_WEIGHT_BOLD, cx, label_y, kLabelSize, kLabelMinSize,
                   kLabelMaxWidth);
}

static void draw_total_tile(const OverlayLook &look, cairo_t *cr, double total, int rtt_ms, double cx, double cy, double label_y)
{
  draw_tile_base(look, cr, cx, cy);

  set_total_colour(cr, look.settings);
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, cy, kRingRadius, 0, 2 * M_PI);
  cairo_stroke(cr);

  set_text_colour(cr, look.settings);
  // The setting hides the rate and the RTT together; the ring and the label stay.
  if (look.settings.net_overlay_show_total_values) {
    char total_text[32];
    format_circles_total(total_text, sizeof total_text, total);
    draw_fitted_text(cr, total_text, CAIRO_FONT_WEIGHT_BOLD, cx, cy + kTotalBaseline, kTotalSize, kTotalMinSize,
                     kFigureMaxWidth);
    char rtt_text[32];
    format_rtt(rtt_text, sizeof rtt_text, rtt_ms);
    draw_fitted_text(cr, rtt_text, CAIRO_FONT_WEIGHT_NORMAL, cx, cy + kRttBaseline, kRttSize, kRttMinSize,
                     kFigureMaxWidth);
  }
  draw_fitted_text(cr, look.settings.net_overlay_total_label, CAIRO_FONT_WEIGHT_BOLD, cx, label_y, kLabelSize, kLabelMinSize,
                   kLabelMaxWidth);
}

bool draw_net_overlay_circles(const OverlayLook &look, OverlayCanvas &canvas, const InterfaceSample *samples, int sample_count,
                              double total, int rtt_ms)
{
  // The geometry, the loop and the total's index must all use this reduced count, or the total
  // tile would land in the wrong place.
  sample_count = drawable_sample_count(samples, sample_count);

  CirclesGeometry g = circles_geometry(sample_count, look.settings.net_overlay_show_total, look.settings.net_overlay_position);
  if (!create_overlay_canvas(g.width, g.height, canvas))
    return false;
  cairo_t *cr = canvas.context.get();

  for (int k = 0; k < sample_count; k++)
    draw_interface_tile(look, cr, samples[k], g.cx[k], g.cy[k], g.label_y[k]);
  // The total comes after the last interface tile, at index sample_count, which the geometry
  // filled because it counted one tile more for it.
  if (look.settings.net_overlay_show_total)
    draw_total_tile(look, cr, total, rtt_ms, g.cx[sample_count], g.cy[sample_count], g.label_y[sample_count]);
  return true;
}

bool render_net_overlay_circles(const OverlayLook &look, const char *path, const InterfaceSample *samples, int sample_count,
                                double total, int rtt_ms, uint64_t (*clock)())
{
  uint64_t start = clock != nullptr ? clock() : 0;
  OverlayCanvas canvas;
  if (!draw_net_overlay_circles(look, canvas, samples, sample_count, total, rtt_ms))
    return false;
  // The status is kept until the end so that the time covers drawing and writing, and a failed
  // write is timed too.
  cairo_status_t written = write_overlay_png(canvas.surface.get(), path);
  if (clock != nullptr)
    report_slow_render(start, clock());
  return written == CAIRO_STATUS_SUCCESS;
}
