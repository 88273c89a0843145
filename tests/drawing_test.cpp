// Tests of the drawing primitives: fitted text measured with cairo's own extents, the rounded panel outline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "drawing.hpp"
#include "interfaces.hpp"
#include "overlay_config.hpp"
#include "overlay_image_support.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
// Both references point into the one static record, so a change made by one test would be seen by
// the next. The tests that write to them call reset_overlay_settings first and last for that
// reason.
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;
[[maybe_unused]] static const OverlayLook look{settings, registry};

namespace {

// An ARGB32 image starts fully transparent, so whatever is found on it was drawn by the test. The
// surface must stay declared before the context: members are initialised in that order, and the
// context is created from the surface.
struct Canvas {
  CairoSurfacePtr surface{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 80)};
  CairoContextPtr context{cairo_create(surface.get())};
  cairo_t *cr() const { return context.get(); }
};

// Returns the width of the ink, not the advance, in user units. The face and size stay selected on
// the context afterwards, so check what a drawing function selected before calling this on the
// same context.
double text_width(cairo_t *cr, const char *text, cairo_font_weight_t weight, double size)
{
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, weight);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, text, &e);
  return e.width;
}

// cairo_set_font_size replaces the font matrix with a plain scale, so its xx component is the size
// itself.
double selected_size(cairo_t *cr)
{
  cairo_matrix_t m;
  cairo_get_font_matrix(cr, &m);
  return m.xx;
}

// Where the text's baseline started: cairo_show_text moves the current point by the advance.
double drawn_origin_x(cairo_t *cr, const char *text)
{
  cairo_text_extents_t e;
  // Measured with whatever font is selected now, so call this straight after the drawing, before
  // another font or size is chosen.
  cairo_text_extents(cr, text, &e);
  double x, y;
  cairo_get_current_point(cr, &x, &y);
  return x - e.x_advance;
}

// Works because cairo_select_font_face selects a toy face; the getter does not apply to other
// kinds of font face.
cairo_font_weight_t selected_weight(cairo_t *cr)
{
  return cairo_toy_font_face_get_weight(cairo_get_font_face(cr));
}

} // namespace

TEST(FittedFontSize, ProportionalStepWithFloor)
{
  struct Case {
    // width is the text's width at `size`. A text that is too wide is scaled by max_width / width:
    // {22, 12, 332, 498} gives about 14.67, still above its minimum of 12. A width of 0 must leave
    // the size alone rather than be divided by.
    double size, min_size, max_width, width, expected;
  } cases[] = {
    {15, 10, 90, 90, 15},             // exactly as wide as allowed
    {15, 10, 90, 89, 15},             // narrower
    {15, 10, 90, 200, 10},            // 6.75 raised to the minimum
    {18, 10, 55, 110, 10},            // 9 raised to the minimum
    {18, 10, 55, 70, 18 * 55.0 / 70}, // ≈ 14.14
    {18, 10, 55, 0, 18},              // empty text
    {22, 12, 332, 664, 12},           // exactly at the minimum after scaling (11 → 12)
    {22, 12, 332, 498, 22 * 332.0 / 498},
  };
  for (const Case &c : cases)
    EXPECT_DOUBLE_EQ(fitted_font_size(c.size, c.min_size, c.max_width, c.width), c.expected)
      << c.size << " " << c.max_width << " " << c.width;
}

// The sizes a text is drawn at when its measured width stands in a given ratio to the
// maximum width, measured on the context with cairo's own extents.
TEST(FittedText, SizeFollowsMeasuredWidth)
{
  struct Case {
    const char *text;
    double size, min_size;
    double width_over_max; // measured width at `size` divided by the maximum width
    double expected_size;
  } cases[] = {
    {"wwan0 Modem", 15, 10, 1.0, 15},
    {"wwan0 Modem", 15, 10, 200.0 / 90, 10},
    {"1500", 18, 10, 110.0 / 55, 10},
    {"1500", 18, 10, 70.0 / 55, 18 * 55.0 / 70},
    {"Gesamt", 15, 11, 0.5, 15},
  };
  for (const Case &c : cases) {
    for (bool centred : {true, false}) {
      Canvas canvas;
      double width = text_width(canvas.cr(), c.text, CAIRO_FONT_WEIGHT_BOLD, c.size);
      // Deriving the limit from the measured width makes the expected sizes independent of which
      // font stands behind "Sans". A ratio of 200/90 asks for 15 * 90 / 200 = 6.75, which is
      // raised to 10; a ratio of 70/55 gives 18 * 55 / 70, about 14.14.
      double max_width = width / c.width_over_max;
      cairo_set_font_size(canvas.cr(), 3); // something else selected beforehand
      if (centred)
        draw_fitted_text(canvas.cr(), c.text, CAIRO_FONT_WEIGHT_BOLD, 200, 50, c.size, c.min_size, max_width);
      else
        draw_fitted_text_left(canvas.cr(), c.text, 14, 50, c.size, c.min_size, max_width);
      EXPECT_NEAR(selected_size(canvas.cr()), c.expected_size, 1e-9) << c.text << " " << c.width_over_max;
      EXPECT_EQ(selected_weight(canvas.cr()), CAIRO_FONT_WEIGHT_BOLD);
      EXPECT_STREQ(cairo_toy_font_face_get_family(cairo_get_font_face(canvas.cr())), "Sans");
      EXPECT_EQ(cairo_toy_font_face_get_slant(cairo_get_font_face(canvas.cr())), CAIRO_FONT_SLANT_NORMAL);
    }
  }
}

TEST(FittedText, TooWideEvenAtMinimumRunsPastTheWidth)
{
  Canvas canvas;
  const char *text = "eth0 Kabelanschluss";
  double width = text_width(canvas.cr(), text, CAIRO_FONT_WEIGHT_BOLD, 15);
  // The limit is 0.45 of the width at size 15, which would need size 6.75. At the minimum of 10
  // the text keeps about two thirds of that width, so it must overrun.
  double max_width = width * 90 / 200;
  draw_fitted_text_left(canvas.cr(), text, 14, 50, 15, 10, max_width);
  // Checked before text_width below, which selects size 10 itself and would hide a wrong size.
  ASSERT_DOUBLE_EQ(selected_size(canvas.cr()), 10);
  EXPECT_GT(text_width(canvas.cr(), text, CAIRO_FONT_WEIGHT_BOLD, 10), max_width);
}

TEST(FittedText, CentredOnTheInkNotTheOrigin)
{
  // "j" starts left of its origin in Sans and "W" ends at its advance: the x bearing is not 0.
  for (const char *text : {"jW", "1500", "48 ms"}) {
    for (cairo_font_weight_t weight : {CAIRO_FONT_WEIGHT_BOLD, CAIRO_FONT_WEIGHT_NORMAL}) {
      Canvas canvas;
      cairo_set_source_rgba(canvas.cr(), 1, 1, 1, 1);
      draw_fitted_text(canvas.cr(), text, weight, 174, 50, 18, 10, 55);
      EXPECT_EQ(selected_weight(canvas.cr()), weight);
      cairo_text_extents_t e;
      cairo_text_extents(canvas.cr(), text, &e);
      // With a bearing of 0, centring the ink and centring from the origin would look alike, so
      // this text must have one for the test to prove anything.
      if (strcmp(text, "jW") == 0) {
        ASSERT_NE(e.x_bearing, 0);
      }
      double origin = drawn_origin_x(canvas.cr(), text);
      // The ink begins x_bearing after the origin, so its middle is origin + x_bearing + width /
      // 2. Centring by the advance would miss 174.
      EXPECT_NEAR(origin + e.x_bearing + e.width / 2, 174, 1e-9) << text;

      // and on the pixels: the ink's box is centred on 174 within the rounding of the rasteriser
      cairo_surface_flush(canvas.surface.get());
      Image image;
      // The image gets a reference of its own, so that it and the canvas can each release the
      // surface.
      image.surface.reset(cairo_surface_reference(canvas.surface.get()));
      image.width = 400;
      image.height = 80;
      int left, top, right, bottom;
      ASSERT_TRUE(image.ink_box({1, 1, 1, 1}, 1, 0, 0, 400, 80, &left, &top, &right, &bottom));
      // left and right are both inked pixels, so the box spans left to right + 1: 160 and 187 give
      // (160 + 187 + 1) / 2 = 174.
      EXPECT_NEAR((left + right + 1) / 2.0, 174, 1.0) << text;
      // The baseline is at 50, which leaves a few pixels for the descender of "j".
      EXPECT_LE(bottom, 55);
    }
  }
}

TEST(FittedText, LeftVariantIgnoresTheBearingAndIsBold)
{
  Canvas canvas;
  draw_fitted_text_left(canvas.cr(), "jW", 14, 26, 22, 12, 332);
  EXPECT_NEAR(drawn_origin_x(canvas.cr(), "jW"), 14, 1e-9);
  double x, y;
  cairo_get_current_point(canvas.cr(), &x, &y);
  // Horizontal text has no vertical advance, so the current point still lies on the baseline.
  EXPECT_DOUBLE_EQ(y, 26);
  EXPECT_EQ(selected_weight(canvas.cr()), CAIRO_FONT_WEIGHT_BOLD);
}

TEST(FittedText, EmptyTextKeepsSizeAndDrawsNothing)
{
  Canvas canvas;
  cairo_set_source_rgba(canvas.cr(), 1, 1, 1, 1);
  draw_fitted_text(canvas.cr(), "", CAIRO_FONT_WEIGHT_BOLD, 58, 50, 15, 11, 104);
  EXPECT_DOUBLE_EQ(selected_size(canvas.cr()), 15);
  draw_fitted_text_left(canvas.cr(), "", 14, 50, 22, 12, 332);
  EXPECT_DOUBLE_EQ(selected_size(canvas.cr()), 22);
  Image image;
  image.surface.reset(cairo_surface_reference(canvas.surface.get()));
  image.width = 400;
  image.height = 80;
  EXPECT_TRUE(image.all_transparent());
}

TEST(RoundedRectangle, PathHasTheStraightEdgesJoinedByCorners)
{
  Canvas canvas;
  cairo_t *cr = canvas.cr();
  // An open path before it must not be joined to the outline.
  cairo_move_to(cr, 0, 0);
  // Leaves the current point at (200, 50). An arc added without starting a new sub-path would be
  // joined to it by a line.
  cairo_line_to(cr, 200, 50);
  draw_rounded_rectangle(cr, 4, 4, 352, 30, 10);

  cairo_path_t *path = cairo_copy_path(cr);
  ASSERT_EQ(path->status, CAIRO_STATUS_SUCCESS);
  struct Point {
    double x, y;
  };
  std::vector<cairo_path_data_type_t> kinds;
  std::vector<Point> ends;
  // header.length counts the header and the points after it, so adding it steps to the next
  // element.
  for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
    const cairo_path_data_t *d = &path->data[i];
    kinds.push_back(d->header.type);
    if (d->header.type != CAIRO_PATH_CLOSE_PATH) {
      // The last point of an element is where it ends; for a curve the two before it are control
      // points.
      const cairo_path_data_t &p = d[d->header.length - 1];
      ends.push_back({p.point.x, p.point.y});
    } else {
      // A close has no point; the placeholder keeps ends and kinds at the same indices.
      ends.push_back({NAN, NAN});
    }
  }
  cairo_path_destroy(path);

  // earlier sub-path untouched, then a move to the left end of the top edge
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], CAIRO_PATH_MOVE_TO);
  EXPECT_EQ(kinds[1], CAIRO_PATH_LINE_TO);
  EXPECT_EQ(kinds[2], CAIRO_PATH_MOVE_TO);
  EXPECT_DOUBLE_EQ(ends[2].x, 14);
  EXPECT_DOUBLE_EQ(ends[2].y, 4);

  // Straight segments in drawing order, each from the previous end point, with curves between.
  std::vector<std::pair<Point, Point>> lines;
  bool closed = false;
  int curves = 0;
  for (size_t i = 3; i < kinds.size(); i++) {
    if (kinds[i] == CAIRO_PATH_LINE_TO) {
      Point from = ends[i - 1];
      // cairo_arc first draws a line from the current point to its start, which may have no
      // length; such lines are not edges.
      if (from.x != ends[i].x || from.y != ends[i].y)
        lines.push_back({from, ends[i]});
    } else if (kinds[i] == CAIRO_PATH_CURVE_TO) {
      curves++;
    } else if (kinds[i] == CAIRO_PATH_CLOSE_PATH) {
      closed = true;
      // cairo puts a move after a close, which is not part of the outline.
      break;
    }
  }
  EXPECT_TRUE(closed);
  // A minimum rather than an exact count, since cairo may split one arc into several curves.
  EXPECT_GE(curves, 4);
  // The box runs from 4 to 356 across and 4 to 34 down. The radius of 10 shortens each edge at
  // both ends, so the top runs from 14 to 346 and the right side from 14 to 24.
  const Point expected[4][2] = {{{14, 4}, {346, 4}}, {{356, 14}, {356, 24}}, {{346, 34}, {14, 34}}, {{4, 24}, {4, 14}}};
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 4; i++) {
    EXPECT_NEAR(lines[i].first.x, expected[i][0].x, 1e-6) << i;
    EXPECT_NEAR(lines[i].first.y, expected[i][0].y, 1e-6) << i;
    EXPECT_NEAR(lines[i].second.x, expected[i][1].x, 1e-6) << i;
    EXPECT_NEAR(lines[i].second.y, expected[i][1].y, 1e-6) << i;
  }
}

TEST(RoundedRectangle, FilledPixels)
{
  Canvas canvas;
  cairo_set_source_rgba(canvas.cr(), 1, 1, 1, 1);
  draw_rounded_rectangle(canvas.cr(), 4, 4, 352, 30, 10);
  cairo_fill(canvas.cr());
  Image image;
  image.surface.reset(cairo_surface_reference(canvas.surface.get()));
  image.width = 400;
  image.height = 80;

  // Pixel (x, y) covers x to x + 1, so the last filled column is 355 and the last row 33. The
  // corner pixels lie wholly in or out, clear of antialiasing: the nearest point of (5, 5) to the
  // arc's centre (14, 14) is about 11.3 away, the farthest of (8, 8) about 8.5.
  struct Case {
    int x, y;
    double alpha;
  } cases[] = {
    {200, 4, 1}, {200, 3, 0},    // top edge
    {200, 33, 1}, {200, 34, 0},  // bottom edge
    {4, 19, 1}, {3, 19, 0},      // left edge
    {355, 19, 1}, {356, 19, 0},  // right edge
    {14, 4, 1}, {345, 4, 1},     // where the straight top edge begins and ends
    {5, 5, 0}, {354, 5, 0},      // outside the top corners' quarter circles
    {5, 32, 0}, {354, 32, 0},    // outside the bottom corners
    {8, 8, 1}, {351, 29, 1},     // inside the corners
  };
  for (const Case &c : cases)
    EXPECT_NEAR(image.at(c.x, c.y).a, c.alpha, 0.01) << c.x << "," << c.y;
}

TEST(FullSizeText, LeftAlignedStartsAtItsOriginWhateverItsWidth)
{
  struct Case {
    const char *text;
    cairo_font_weight_t weight;
    double size;
  } cases[] = {{"jW", CAIRO_FONT_WEIGHT_BOLD, 22},
               {"Warte auf Netzwerkschnittstellen und noch viel mehr Text", CAIRO_FONT_WEIGHT_NORMAL, 14}};
  for (const Case &c : cases) {
    Canvas canvas;
    draw_left_aligned_text(canvas.cr(), c.text, c.weight, 14, 26, c.size);
    EXPECT_NEAR(drawn_origin_x(canvas.cr(), c.text), 14, 1e-9) << c.text;
    double x, y;
    cairo_get_current_point(canvas.cr(), &x, &y);
    EXPECT_DOUBLE_EQ(y, 26) << c.text;
    // There is no width limit here, so even the long text must keep the size it was given.
    EXPECT_DOUBLE_EQ(selected_size(canvas.cr()), c.size) << c.text;
    EXPECT_EQ(selected_weight(canvas.cr()), c.weight) << c.text;
  }
}

TEST(LayoutColours, FromTheSettingsAndTheRecord)
{
  reset_overlay_settings(settings, registry);
  settings.net_overlay_inner_opacity = 0.25;
  settings.net_overlay_text_red = 0.1, settings.net_overlay_text_green = 0.2, settings.net_overlay_text_blue = 0.3;
  settings.net_overlay_total_red = 0.4, settings.net_overlay_total_green = 0.5, settings.net_overlay_total_blue = 0.6;
  NetOverlayInterface record{};
  record.red = 0.7, record.green = 0.8, record.blue = 0.9;

  Canvas canvas;
  // Reads back the current source, which must be a solid colour for cairo_pattern_get_rgba to
  // succeed. Components are kept as doubles, so the comparisons can be exact.
  auto source = [&] {
    double r, g, b, a;
    EXPECT_EQ(cairo_pattern_get_rgba(cairo_get_source(canvas.cr()), &r, &g, &b, &a), CAIRO_STATUS_SUCCESS);
    return std::vector<double>{r, g, b, a};
  };
  // The panel's red, green and blue are fixed; just its alpha comes from the settings, here the
  // inner opacity of 0.25.
  set_panel_colour(canvas.cr(), settings);
  EXPECT_EQ(source(), (std::vector<double>{0.02, 0.04, 0.07, 0.25}));
  set_text_colour(canvas.cr(), settings);
  EXPECT_EQ(source(), (std::vector<double>{0.1, 0.2, 0.3, 1}));
  // The optional last argument is the alpha, which the call above shows to be 1 when left out.
  set_text_colour(canvas.cr(), settings, 0.78);
  EXPECT_EQ(source(), (std::vector<double>{0.1, 0.2, 0.3, 0.78}));
  set_total_colour(canvas.cr(), settings);
  EXPECT_EQ(source(), (std::vector<double>{0.4, 0.5, 0.6, 1}));
  set_interface_colour(canvas.cr(), record);
  EXPECT_EQ(source(), (std::vector<double>{0.7, 0.8, 0.9, 1}));
  reset_overlay_settings(settings, registry);
}

TEST(SampleRecord, RegistryEntryOrAnEmptyOne)
{
  reset_overlay_settings(settings, registry);
  // Filling slots 0 and 7 leaves a gap, so index 3 tests an unfilled slot while -1 and 1000 test
  // indices far from the filled ones. All of these must give an empty label.
  put_interface(registry, 0, "eth0", "Kabel", 1, 0, 0);
  put_interface(registry, 7, "wwan0", "Modem", 0, 0, 1);
  struct Case {
    int index;
    const char *label;
  } cases[] = {{0, "Kabel"}, {7, "Modem"}, {3, ""}, {-1, ""}, {8, ""}, {1000, ""}};
  for (const Case &c : cases) {
    InterfaceSample sample{c.index, 1.0, 50};
    EXPECT_STREQ(sample_record(registry, sample).label, c.label) << c.index;
  }
  // The first index past the end of the registry, where an off-by-one in the bounds check would
  // show.
  InterfaceSample outside{kMaxInterfaces, 1.0, 50};
  EXPECT_EQ(sample_record(registry, outside).red, 0);
  reset_overlay_settings(settings, registry);
}

TEST(RoundTripText, Milliseconds)
{
  struct Case {
    int rtt;
    // The size passed to format_rtt, not that of buf. It includes the terminator: size 4 cuts
    // "12345 ms" to "123".
    size_t size;
    const char *text;
  } cases[] = {{0, 24, "0 ms"}, {48, 24, "48 ms"}, {-1, 24, "-1 ms"}, {2147483647, 24, "2147483647 ms"},
               {12345, 4, "123"}};
  for (const Case &c : cases) {
    char buf[32];
    format_rtt(buf, c.size, c.rtt);
    EXPECT_STREQ(buf, c.text) << c.rtt;
  }
}
