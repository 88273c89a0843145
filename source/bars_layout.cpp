// Bars layout of the network overlay image.
#include "bars_layout.hpp"

#include <cstdio>

#include "c_resources.hpp"
#include "drawing.hpp"
#include "overlay_config.hpp"
#include "png_writer.hpp"

// image
constexpr int kWidth = 360;
// Equals the header panel's top plus its height, 4 + 30, so the first row starts where that panel
// ends.
constexpr int kHeaderHeight = 34;
// A row panel covers 2 to 24 from the row's top, which leaves a gap of 2 between neighbouring
// panels.
constexpr int kRowPitch = 24;
constexpr int kBottomMargin = 4;
constexpr double kPanelX = 4;
// With kPanelX this ends at 356, the same margin of 4 on both sides of a 360 wide image.
constexpr double kPanelWidth = 352;
constexpr double kTextLeft = 14;
constexpr double kTextRight = 346;

// header
constexpr double kHeaderPanelTop = 4, kHeaderPanelHeight = 30, kHeaderPanelRadius = 10;
constexpr double kHeaderBaseline = 26;
constexpr double kTotalSize = 22;
constexpr double kTotalLabelMinSize = 12, kTotalLabelMaxWidth = 332;
constexpr double kHeaderFigureSize = 18;
constexpr double kRttRightWithTemperature = 238;

// a row, from its top
constexpr double kRowPanelOffset = 2, kRowPanelHeight = 22, kRowPanelRadius = 8;
// A label ends by 14 + 90 = 104 when it fits its width, short of the track's round cap, which
// begins at 108.
constexpr double kLabelBaseline = 19, kLabelSize = 15, kLabelMinSize = 10, kLabelMaxWidth = 90;
constexpr double kTrackOffset = 13;
constexpr double kValueBaseline = 18, kValueSize = 14;
constexpr double kWaitingBaseline = 19, kWaitingSize = 14;

// track and bar
constexpr double kTrackStart = 112;
constexpr double kTrackEndWide = 346;
// Used when a value is shown: the text is right-aligned at 346, so the track has to stop early.
constexpr double kTrackEndNarrow = 270;
constexpr double kMinBarEnd = 115;
constexpr double kBarLineWidth = 8;

constexpr const char *kWaitingText = "Warte auf Netzwerkschnittstellen";
// The literal is split because a hex escape takes every hex digit that follows, and the C would
// become part of \xB0.
constexpr const char *kNoTemperature = "-- \xC2\xB0" "C";

constexpr double kTrackRed = 0.15, kTrackGreen = 0.18, kTrackBlue = 0.22, kTrackAlpha = 0.92;
constexpr double kWaitingAlpha = 0.78;

// The height follows from the rows: three samples with a header give 34 + 24 * 3 + 4 = 110, and no
// samples without a header give 0 + 24 + 4 = 28.
BarsGeometry bars_geometry(int sample_count, int show_total, int value_mode)
{
  BarsGeometry g;
  g.header_height = show_total ? kHeaderHeight : 0;
  g.rows = sample_count > 0 ? sample_count : 1;
  g.width = kWidth;
  g.height = g.header_height + kRowPitch * g.rows + kBottomMargin;
  g.track_end = value_mode == kNetOverlayValueNone ? kTrackEndWide : kTrackEndNarrow;
  return g;
}

void format_bars_total(char *buf, size_t size, double total_mbps)
{
  // The format is chosen before rounding, so 9.96 reads "10.0 Mbit/s" while 10 reads "10 Mbit/s".
  snprintf(buf, size, total_mbps < 10 ? "%.1f Mbit/s" : "%.0f Mbit/s", total_mbps);
}

void format_bars_value(char *buf, size_t size, int value_mode, double rate_mbps, double share_percent)
{
  if (value_mode == kNetOverlayValueKbit) {
    // Decided on the unrounded value, so 0.9999 Mbit/s reads "1000 k".
    if (rate_mbps * 1000 >= 1000)
      snprintf(buf, size, "%.1f M", rate_mbps);
    else
      snprintf(buf, size, "%.0f k", rate_mbps * 1000);
  } else if (value_mode == kNetOverlayValuePercent) {
    snprintf(buf, size, "%.0f%%", share_percent);
  } else if (size > 0) {
    // A mode without a value gives an empty string. The size test keeps the terminator out of a
    // buffer of length zero.
    buf[0] = '\0';
  }
}

void format_temperature(char *buf, size_t size, const char *thermal_path)
{
  long millidegrees = 0;
  // Stays 0 when the file cannot be opened, so a missing sensor and unreadable content both end in
  // the placeholder text.
  int count = 0;
  if (FilePtr file{fopen(thermal_path, "r")})
    count = fscanf(file.get(), "%ld", &millidegrees);
  // The reading is in thousandths of a degree: 48250 is shown as 48. Zero, negative values and
  // 200000 or more count as no reading.
  if (count == 1 && millidegrees >= 1 && millidegrees <= 199999)
    snprintf(buf, size, "%.0f \xC2\xB0" "C", millidegrees / 1000.0);
  else
    snprintf(buf, size, "%s", kNoTemperature);
}

double bars_bar_end(double share_percent, double track_end)
{
  // Clamps the share to 0 to 1. NaN passes through both comparisons unchanged and is caught by the
  // negated test below, which would let it through if written as fraction <= 0.002.
  double fraction = share_percent <= 0 ? 0 : share_percent >= 100 ? 1 : share_percent / 100;
  if (!(fraction > 0.002))
    return kTrackStart;
  // On the narrow track of 158, a share of 50 gives 79 and an end of 191. A share of 1 gives 1.58,
  // which is raised to the minimum end of 115.
  double length = (track_end - kTrackStart) * fraction;
  // A tiny share still shows as a dot beyond the round cap of the track start.
  return length <= 3 ? kMinBarEnd : kTrackStart + length;
}

static void draw_header(const OverlayLook &look, cairo_t *cr, double total, int rtt_ms, const char *thermal_path)
{
  set_panel_colour(cr, look.settings);
  draw_rounded_rectangle(cr, kPanelX, kHeaderPanelTop, kPanelWidth, kHeaderPanelHeight, kHeaderPanelRadius);
  cairo_fill(cr);

  if (!look.settings.net_overlay_show_total_values) {
    set_text_colour(cr, look.settings);
    draw_fitted_text_left(cr, look.settings.net_overlay_total_label, kTextLeft, kHeaderBaseline, kTotalSize,
                          kTotalLabelMinSize, kTotalLabelMaxWidth);
    return;
  }

  char total_text[32];
  format_bars_total(total_text, sizeof total_text, total);
  set_total_colour(cr, look.settings);
  draw_left_aligned_text(cr, total_text, CAIRO_FONT_WEIGHT_BOLD, kTextLeft, kHeaderBaseline, kTotalSize);

  char rtt_text[24];
  format_rtt(rtt_text, sizeof rtt_text, rtt_ms);
  set_text_colour(cr, look.settings);
  if (!look.settings.net_overlay_show_temperature) {
    draw_right_aligned_text(cr, rtt_text, CAIRO_FONT_WEIGHT_BOLD, kTextRight, kHeaderBaseline, kHeaderFigureSize);
    return;
  }
  char temperature_text[24];
  format_temperature(temperature_text, sizeof temperature_text, thermal_path);
  draw_right_aligned_text(cr, rtt_text, CAIRO_FONT_WEIGHT_BOLD, kRttRightWithTemperature, kHeaderBaseline,
                          kHeaderFigureSize);
  draw_right_aligned_text(cr, temperature_text, CAIRO_FONT_WEIGHT_BOLD, kTextRight, kHeaderBaseline,
                          kHeaderFigureSize);
}

static void draw_row(const OverlayLook &look, cairo_t *cr, const InterfaceSample &sample, double top, double track_end)
{
  const NetOverlayInterface &record = sample_record(look.registry, sample);

  set_panel_colour(cr, look.settings);
  draw_rounded_rectangle(cr, kPanelX, top + kRowPanelOffset, kPanelWidth, kRowPanelHeight, kRowPanelRadius);
  cairo_fill(cr);

  set_text_colour(cr, look.settings);
  draw_fitted_text_left(cr, record.label, kTextLeft, top + kLabelBaseline, kLabelSize, kLabelMinSize,
                        kLabelMaxWidth);

  double line_y = top + kTrackOffset;
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, kBarLineWidth);
  cairo_set_source_rgba(cr, kTrackRed, kTrackGreen, kTrackBlue, kTrackAlpha);
  cairo_move_to(cr, kTrackStart, line_y);
  cairo_line_to(cr, track_end, line_y);
  cairo_stroke(cr);

  double bar_end = bars_bar_end(sample.share_percent, track_end);
  if (bar_end > kTrackStart) {
    set_interface_colour(cr, record);
    cairo_move_to(cr, kTrackStart, line_y);
    cairo_line_to(cr, bar_end, line_y);
    cairo_stroke(cr);
  }

  if (look.settings.net_overlay_value_mode == kNetOverlayValuePercent || look.settings.net_overlay_value_mode == kNetOverlayValueKbit) {
    char value_text[32];
    format_bars_value(value_text, sizeof value_text, look.settings.net_overlay_value_mode, sample.rate_mbps,
                      sample.share_percent);
    set_text_colour(cr, look.settings);
    draw_right_aligned_text(cr, value_text, CAIRO_FONT_WEIGHT_BOLD, kTextRight, top + kValueBaseline, kValueSize);
  }
}

bool draw_net_overlay_bars(const OverlayLook &look, OverlayCanvas &canvas, const InterfaceSample *samples, int sample_count,
                           double total, int rtt_ms, const char *thermal_path)
{
  sample_count = drawable_sample_count(samples, sample_count);

  BarsGeometry g = bars_geometry(sample_count, look.settings.net_overlay_show_total, look.settings.net_overlay_value_mode);
  if (!create_overlay_canvas(g.width, g.height, canvas))
    return false;
  cairo_t *cr = canvas.context.get();

  if (look.settings.net_overlay_show_total)
    draw_header(look, cr, total, rtt_ms, thermal_path);

  if (sample_count == 0) {
    set_text_colour(cr, look.settings, kWaitingAlpha);
    draw_left_aligned_text(cr, kWaitingText, CAIRO_FONT_WEIGHT_NORMAL, kTextLeft,
                           g.header_height + kWaitingBaseline, kWaitingSize);
  }
  for (int j = 0; j < sample_count; j++)
    draw_row(look, cr, samples[j], g.header_height + kRowPitch * j, g.track_end);
  return true;
}

bool render_net_overlay_bars(const OverlayLook &look, const char *path, const InterfaceSample *samples, int sample_count,
                             double total, int rtt_ms, const char *thermal_path, uint64_t (*clock)())
{
  uint64_t start = clock != nullptr ? clock() : 0;
  OverlayCanvas canvas;
  if (!draw_net_overlay_bars(look, canvas, samples, sample_count, total, rtt_ms, thermal_path))
    return false;
  cairo_status_t written = write_overlay_png(canvas.surface.get(), path);

  if (clock != nullptr)
    report_slow_render(start, clock());
  return written == CAIRO_STATUS_SUCCESS;
}
