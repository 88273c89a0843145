// Tests of the circles layout: geometry, texts, and the pixels of the PNGs it writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "circles_layout.hpp"
#include "drawing.hpp"
#include "interfaces.hpp"
#include "overlay_config.hpp"
#include "overlay_image_support.hpp"
#include "test_support.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
// The tests change these two objects through the short names and then render through look, so a
// setting written in a test body has to be visible to the render that follows it.
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;
[[maybe_unused]] static const OverlayLook look{settings, registry};

namespace {

// Text is set to green, the total to blue and the interfaces to red, one pure channel for each
// kind of ink. The pixel checks can therefore tell a text, an arc and the total ring apart by
// colour alone.
constexpr Rgba kRed{1, 0, 0, 1};
constexpr Rgba kGreen{0, 1, 0, 1};
constexpr Rgba kBlue{0, 0, 1, 1};

// Point on the ring's middle line, at an angle in degrees clockwise from the top.
std::pair<int, int> ring_point(double cx, double cy, double degrees)
{
  // Image y grows downwards, so the cosine is subtracted to put 0 degrees at the top, and floor
  // picks the pixel that holds the point. For a centre of (58, 43), 0 degrees gives (58, 11) and
  // 90 degrees gives (90, 43).
  double a = degrees * M_PI / 180;
  return {static_cast<int>(std::floor(cx + 32 * std::sin(a))), static_cast<int>(std::floor(cy - 32 * std::cos(a)))};
}

// Settings and registry are file-wide and outlive a test, while samples and renders belong to the
// fixture object, which GoogleTest makes anew for each test.
class CirclesLayout : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The reset comes first: it drops what an earlier test left in the shared objects, and the
    // colours and interfaces set below would be lost if it ran after them.
    reset_overlay_settings(settings, registry);
    settings.net_overlay_text_red = 0, settings.net_overlay_text_green = 1, settings.net_overlay_text_blue = 0;
    settings.net_overlay_total_red = 0, settings.net_overlay_total_green = 0, settings.net_overlay_total_blue = 1;
    for (int i = 0; i < kMaxInterfaces; i++)
      put_interface(registry, i, ("eth" + std::to_string(i)).c_str(), ("eth" + std::to_string(i)).c_str(), 1, 0, 0);
    for (int i = 0; i < kMaxInterfaces; i++)
      samples[i] = {i, 0.1, 12.5};
  }

  // Draws the first count samples to a PNG and reads it back, so the checks see what was really
  // written to disk. The number in the name keeps the images of one test apart. A failed render is
  // reported with EXPECT because the ASSERT macros need a function that returns void.
  Image render(int count, double total = 12.5, int rtt = 48)
  {
    std::string path = scratch_dir() + "/circles-" + std::to_string(renders++) + ".png";
    EXPECT_TRUE(render_net_overlay_circles(look, path.c_str(), samples, count, total, rtt));
    return read_png(path);
  }

  InterfaceSample samples[kMaxInterfaces]{};
  int renders = 0;
};

} // namespace

TEST(CirclesGeometryTest, SizesAndTileCentres)
{
  // Tiles are 116 by 116 and at most four to a row, so a centre is at column * 116 + 58 and row *
  // 116 + 43. Positions 1 and 3 push an incomplete last row to the right: five interfaces and the
  // total leave two tiles for row two, at x 58 and 174 for position 0 but at 290 and 406 for
  // position 3. A single row is not shifted, since the image is just as wide as its tiles. With no
  // tile the size stays that of one.
  struct Case {
    int count, show_total, position;
    int width, height;
    std::vector<std::pair<double, double>> centres;
  } cases[] = {
    {0, 0, 0, 116, 116, {}},
    {0, 1, 0, 116, 116, {{58, 43}}},
    {0, 1, 3, 116, 116, {{58, 43}}},
    {3, 1, 0, 464, 116, {{58, 43}, {174, 43}, {290, 43}, {406, 43}}},
    {3, 1, 1, 464, 116, {{58, 43}, {174, 43}, {290, 43}, {406, 43}}},
    {4, 1, 0, 464, 232, {{58, 43}, {174, 43}, {290, 43}, {406, 43}, {58, 159}}},
    {4, 1, 2, 464, 232, {{58, 43}, {174, 43}, {290, 43}, {406, 43}, {58, 159}}},
    {4, 1, 1, 464, 232, {{58, 43}, {174, 43}, {290, 43}, {406, 43}, {406, 159}}},
    {4, 1, 3, 464, 232, {{58, 43}, {174, 43}, {290, 43}, {406, 43}, {406, 159}}},
    {5, 1, 0, 464, 232, {{58, 43}, {174, 43}, {290, 43}, {406, 43}, {58, 159}, {174, 159}}},
    {5, 1, 3, 464, 232, {{58, 43}, {174, 43}, {290, 43}, {406, 43}, {290, 159}, {406, 159}}},
    {2, 0, 0, 232, 116, {{58, 43}, {174, 43}}},
    {2, 0, 1, 232, 116, {{58, 43}, {174, 43}}},
    {2, 0, 3, 232, 116, {{58, 43}, {174, 43}}},
    {8, 0, 1, 464, 232, {{58, 43}, {174, 43}, {290, 43}, {406, 43}, {58, 159}, {174, 159}, {290, 159}, {406, 159}}},
    {8, 1, 0, 464, 348,
     {{58, 43}, {174, 43}, {290, 43}, {406, 43}, {58, 159}, {174, 159}, {290, 159}, {406, 159}, {58, 275}}},
    {8, 1, 1, 464, 348,
     {{58, 43}, {174, 43}, {290, 43}, {406, 43}, {58, 159}, {174, 159}, {290, 159}, {406, 159}, {406, 275}}},
  };
  for (const Case &c : cases) {
    CirclesGeometry g = circles_geometry(c.count, c.show_total, c.position);
    std::string what = std::to_string(c.count) + "/" + std::to_string(c.show_total) + "/" + std::to_string(c.position);
    EXPECT_EQ(g.width, c.width) << what;
    EXPECT_EQ(g.height, c.height) << what;
    // This has to stop the test on a mismatch, because the loop below indexes the expected centres
    // by g.tiles.
    ASSERT_EQ(g.tiles, static_cast<int>(c.centres.size())) << what;
    for (int k = 0; k < g.tiles; k++) {
      EXPECT_EQ(g.cx[k], c.centres[k].first) << what << " tile " << k;
      EXPECT_EQ(g.cy[k], c.centres[k].second) << what << " tile " << k;
      // Taking off 43 gives the top of the tile, and the label sits 104 below that: 104 in the
      // first row, 220 in the second. All these numbers are whole, so exact comparison of doubles
      // is fine.
      EXPECT_EQ(g.label_y[k], c.centres[k].second - 43 + 104) << what << " tile " << k;
    }
  }
}

TEST(CirclesTexts, ValuesAndTotal)
{
  // Mode 1 shows the rate times 1000 without decimals, so 12.3456 becomes 12345.6 and then
  // "12346". Mode 0 shows the rounded share, and mode 2 shows nothing.
  struct Case {
    int mode;
    double rate, share;
    const char *text;
  } values[] = {{1, 1.5, 0, "1500"}, {1, 0.0004, 0, "0"}, {1, 12.3456, 0, "12346"},
                {0, 0, 25, "25%"},  {0, 0, 99.5, "100%"}, {2, 1.5, 25, ""}};
  for (const Case &c : values) {
    // The buffer starts non-empty so that mode 2 passes just when the function really writes an
    // empty string, not when it leaves the buffer alone.
    char buf[32] = "x";
    format_circles_value(buf, sizeof buf, c.mode, c.rate, c.share);
    EXPECT_STREQ(buf, c.text);
  }
  // The number of decimals is chosen before rounding: 9.96 is below 10, keeps one decimal and
  // comes out as "10.0M", while 10 itself gives "10M".
  struct Total {
    double mbps;
    const char *text;
  } totals[] = {{0, "0.0M"}, {5.64, "5.6M"}, {9.96, "10.0M"}, {10, "10M"}, {123.4, "123M"}};
  for (const Total &t : totals) {
    char buf[32];
    format_circles_total(buf, sizeof buf, t.mbps);
    EXPECT_STREQ(buf, t.text) << t.mbps;
  }
}

TEST(CirclesTexts, ArcEnd)
{
  // Cairo angles start at three o'clock, so the top is -pi/2 and the end is share * 2 * pi / 100 -
  // pi/2: 25 % ends at 0 and 50 % at pi/2. Shares up to 0.1 give no arc, and those above 100 stop
  // at the full turn, 3 * pi/2.
  struct Case {
    double share;
    bool arc;
    double end;
  } cases[] = {{0, false, 0},           {0.1, false, 0},         {0.11, true, 0.11 * 2 * M_PI / 100 - M_PI / 2},
               {25, true, 0},           {50, true, M_PI / 2},    {99.9, true, 99.9 * 2 * M_PI / 100 - M_PI / 2},
               {100, true, 3 * M_PI / 2}, {140, true, 3 * M_PI / 2}};
  for (const Case &c : cases) {
    // No expected end is near -100, so a function that returns true without setting the end fails
    // the comparison below.
    double end = -100;
    EXPECT_EQ(circles_arc_end(c.share, &end), c.arc) << c.share;
    if (c.arc) {
      EXPECT_NEAR(end, c.end, 1e-12) << c.share;
    }
  }
}

TEST_F(CirclesLayout, ImageSizes)
{
  struct Case {
    int count, show_total, position, width, height;
  } cases[] = {{0, 0, 0, 116, 116}, {0, 1, 0, 116, 116}, {3, 1, 0, 464, 116}, {4, 1, 1, 464, 232},
               {2, 0, 3, 232, 116}, {8, 1, 0, 464, 348}};
  for (const Case &c : cases) {
    settings.net_overlay_show_total = c.show_total;
    settings.net_overlay_position = c.position;
    Image image = render(c.count);
    ASSERT_TRUE(image.valid());
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
  }
}

TEST_F(CirclesLayout, NoTileIsAnEmptyImage)
{
  // Without interfaces and without the total there is nothing to draw, yet a valid image of one
  // tile's size must still come out.
  settings.net_overlay_show_total = 0;
  Image image = render(0);
  ASSERT_EQ(image.width, 116);
  EXPECT_TRUE(image.all_transparent());
}

TEST_F(CirclesLayout, TransparentOutsideTheTiles)
{
  settings.net_overlay_position = 1;
  Image image = render(4); // four interfaces and the total alone in the second row, at the right
  ASSERT_EQ(image.height, 232);
  // the empty places of the second row
  for (int y = 116; y < 232; y++)
    for (int x = 0; x < 348; x++)
      ASSERT_EQ(image.at(x, y).a, 0) << x << "," << y;
  // Each tile: nothing beyond the ring's outer edge (37) except the label below it.
  CirclesGeometry g = circles_geometry(4, 1, 1);
  // The rows run from the top of the tile to 38 below the centre, which stops short of the label.
  for (int k = 0; k < g.tiles; k++)
    for (int y = static_cast<int>(g.cy[k]) - 43; y < static_cast<int>(g.cy[k]) + 43 - 4; y++)
      for (int x = static_cast<int>(g.cx[k]) - 58; x < static_cast<int>(g.cx[k]) + 58; x++) {
        // The half pixel measures from the pixel's centre. The limit of 38.5 leaves 1.5 beyond the
        // outer edge for antialiased pixels.
        double d = std::hypot(x + 0.5 - g.cx[k], y + 0.5 - g.cy[k]);
        if (d > 38.5) {
          ASSERT_EQ(image.at(x, y).a, 0) << k << ": " << x << "," << y;
        }
      }
}

TEST_F(CirclesLayout, PanelColourAndOpacity)
{
  settings.net_overlay_value_mode = 2; // nothing drawn over the centre of the disc
  for (double opacity : {0.4, 0.75, 1.0}) {
    settings.net_overlay_inner_opacity = opacity;
    Image image = render(1);
    // The points lie at most 22 from a centre, inside the ring's inner edge at 27. The last one is
    // in the total tile, above the area its texts may use. The alpha tolerance is about one step
    // of an 8-bit channel.
    for (auto [x, y] : {std::pair{58, 43}, {58, 24}, {40, 43}, {174, 21}}) {
      Rgba p = image.at(x, y);
      EXPECT_NEAR(p.a, opacity, 0.004) << x << "," << y;
      EXPECT_NEAR(p.r, 0.02, 0.012);
      EXPECT_NEAR(p.g, 0.04, 0.012);
      EXPECT_NEAR(p.b, 0.07, 0.012);
    }
  }
}

// The share arc on the ring: red where it runs, the track beyond its round caps.
TEST_F(CirclesLayout, ArcStartAndEnd)
{
  // The ring reaches 5 to either side of its middle line at radius 32, so a round cap covers about
  // 9 degrees past each end of the arc. The track is therefore probed 20 degrees away: 25 % ends
  // at 90, and 110 must be track again. A share of 0.2 is an arc of just 0.72 degrees, seen mainly
  // through its caps.
  struct Case {
    double share;
    std::vector<double> red_at;   // degrees clockwise from the top
    std::vector<double> track_at;
  } cases[] = {
    {0, {}, {0, 90, 180, 270}},
    {0.1, {}, {0, 90, 180, 270}},
    {0.2, {0}, {20, 90, 180, 340}},
    {0.5, {0, 1.8}, {20, 180, 340}},
    {25, {0, 45, 90}, {110, 180, 270, 340}},
    {50, {0, 90, 170, 180}, {200, 270, 340}},
    {100, {0, 45, 90, 135, 180, 225, 270, 315, 350}, {}},
    {160, {0, 90, 180, 270, 350}, {}},
  };
  for (const Case &c : cases) {
    for (int k = 0; k < 3; k++)
      samples[k].share_percent = c.share;
    Image image = render(3); // three tiles with the same share
    CirclesGeometry g = circles_geometry(3, 1, 0);
    for (int k = 0; k < 3; k++) {
      for (double deg : c.red_at) {
        auto [x, y] = ring_point(g.cx[k], g.cy[k], deg);
        EXPECT_TRUE(near_colour(image.at(x, y), kRed, 0.1)) << c.share << " at " << deg;
      }
      for (double deg : c.track_at) {
        auto [x, y] = ring_point(g.cx[k], g.cy[k], deg);
        Rgba p = image.at(x, y);
        EXPECT_NEAR(p.a, 0.88, 0.01) << c.share << " at " << deg;
        EXPECT_NEAR(p.r, 0.1, 0.012) << c.share << " at " << deg;
      }
    }
    // The probes above touch a few points, so for shares without an arc the whole image is
    // searched for red, which would also find a stray cap.
    if (c.share <= 0.1) {
      int l, t, r, b;
      EXPECT_FALSE(image.ink_box(kRed, 0.3, 0, 0, image.width, image.height, &l, &t, &r, &b));
    }
    // The total ring is whole in the total colour.
    for (double deg = 0; deg < 360; deg += 15) {
      // Index 3 is the total, which follows the three interfaces.
      auto [x, y] = ring_point(g.cx[3], g.cy[3], deg);
      EXPECT_TRUE(near_colour(image.at(x, y), kBlue, 0.05)) << deg;
    }
  }
}

TEST_F(CirclesLayout, ValueTextCentredInTheDisc)
{
  struct Case {
    int mode;
    double rate, share;
    double max_width; // of the ink
    double size;      // 0: fitted
  } cases[] = {
    {0, 0, 25, 0, 20},        // "25%" at full size
    {0, 0, 100, 0, 20},       // "100%" is wider than 55 and still at size 20
    {1, 1.5, 0, 55 + 1, 0},   // "1500"
    {1, 123.456, 0, 55 + 1, 0}, // "123456" shrunk to 55
  };
  for (const Case &c : cases) {
    settings.net_overlay_value_mode = c.mode;
    samples[0] = {0, c.rate, c.share};
    // Without the total the image is a single tile, and the green ink found above y 60 can only be
    // the value, as the label lies lower.
    settings.net_overlay_show_total = 0;
    Image image = render(1);
    int left, top, right, bottom;
    ASSERT_TRUE(image.ink_box(kGreen, 0.3, 0, 0, 116, 60, &left, &top, &right, &bottom));
    // The right edge is inclusive, hence the added 1: ink from 40 to 75 has its middle at (40 + 75
    // + 1) / 2 = 58.
    EXPECT_NEAR((left + right + 1) / 2.0, 58, 1.0) << c.mode << " " << c.rate;
    EXPECT_LE(bottom + 1, 43 + 7 + 1);
    if (c.size > 0) {
      char text[32];
      format_circles_value(text, sizeof text, c.mode, c.rate, c.share);
      // The surface is needed just to measure text, so one pixel is enough. Face, slant and weight
      // must match those of the layout, or the widths compared below mean nothing.
      CairoSurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
      CairoContextPtr cr(cairo_create(scratch.get()));
      cairo_select_font_face(cr.get(), "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
      cairo_set_font_size(cr.get(), c.size);
      cairo_text_extents_t e;
      cairo_text_extents(cr.get(), text, &e);
      EXPECT_NEAR(right + 1 - left, e.width, 2) << text;
    } else {
      EXPECT_LE(right + 1 - left, c.max_width);
    }
  }
  settings.net_overlay_value_mode = 2;
  Image image = render(1);
  int left, top, right, bottom;
  EXPECT_FALSE(image.ink_box(kGreen, 0.3, 0, 0, 116, 80, &left, &top, &right, &bottom));
}

TEST_F(CirclesLayout, TotalTileTexts)
{
  for (int show_values : {1, 0}) {
    settings.net_overlay_show_total_values = show_values;
    // A total of 9.96 is shown as "10.0M", which tests the fit with a longer text than most values
    // below ten. The search starts at x 116 to leave out the interface tile.
    Image image = render(1, 9.96, 48); // total tile at (174, 43)
    int left, top, right, bottom;
    bool inner = image.ink_box(kGreen, 0.3, 116, 0, 232, 80, &left, &top, &right, &bottom);
    EXPECT_EQ(inner, show_values == 1);
    if (inner) {
      EXPECT_NEAR((left + right + 1) / 2.0, 174, 1.0);
      EXPECT_LE(right + 1 - left, 56);
      EXPECT_GE(top, 43 + 1 - 18);
      EXPECT_LE(bottom + 1, 43 + 19 + 1);
    }
    // the label "Gesamt" below, whether or not the values are shown
    ASSERT_TRUE(image.ink_box(kGreen, 0.3, 116, 80, 232, 116, &left, &top, &right, &bottom));
    EXPECT_NEAR((left + right + 1) / 2.0, 174, 1.0);
    EXPECT_LE(bottom + 1, 104 + 1);
  }
}

TEST_F(CirclesLayout, LabelCentredBelowTheRing)
{
  CairoSurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
  CairoContextPtr cr(cairo_create(scratch.get()));
  cairo_select_font_face(cr.get(), "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  settings.net_overlay_show_total = 0;
  // the middle one of three tiles carries the label, so a label too wide for its tile stays in view
  for (const char *label : {"eth0", "Mobilfunk Modem", "Mobilfunk Modem Nord-West"}) {
    // The neighbours' labels are emptied so that the green ink in the strip below the rings
    // belongs to the middle label alone.
    strcpy(registry.net_overlay_interfaces[0].label, "");
    strcpy(registry.net_overlay_interfaces[1].label, label);
    strcpy(registry.net_overlay_interfaces[2].label, "");
    Image image = render(3);
    int left, top, right, bottom;
    ASSERT_TRUE(image.ink_box(kGreen, 0.3, 0, 82, 464, 116, &left, &top, &right, &bottom));
    EXPECT_NEAR((left + right + 1) / 2.0, 174, 1.0) << label;
    EXPECT_LE(bottom + 1, 104 + 1);

    // drawn at the size that the fitting rule gives for its width at 15
    cairo_text_extents_t e;
    // The width at 15 decides the size, and the text is then measured again at that size, since
    // the first extents hold for 15 only.
    cairo_set_font_size(cr.get(), 15);
    cairo_text_extents(cr.get(), label, &e);
    double size = fitted_font_size(15, 11, 104, e.width);
    cairo_set_font_size(cr.get(), size);
    cairo_text_extents(cr.get(), label, &e);
    EXPECT_NEAR(right + 1 - left, e.width, 2) << label << " at " << size;
  }
}

TEST_F(CirclesLayout, FailedWriteReportsFailure)
{
  // One path goes through a regular file as if it were a directory, the other through a directory
  // that does not exist. Both make the write fail, and stat then confirms that no file appeared.
  std::string file = write_temp_file("not-a-dir-circles", "x");
  for (const std::string &path : {file + "/circles.png", scratch_dir() + "/missing-dir/circles.png"}) {
    EXPECT_FALSE(render_net_overlay_circles(look, path.c_str(), samples, 2, 1, 1));
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
  }
}

// A clock that moves a fixed step at each reading: a render takes exactly one step.
uint64_t render_clock_now = 0;
uint64_t render_clock_step = 0;
uint64_t stepping_clock()
{
  // The clock advances before it is read, so two successive readings differ by exactly one step
  // whatever the earlier rows left in it.
  render_clock_now += render_clock_step;
  return render_clock_now;
}

// A slow render is reported as the bars layout reports it, with its whole time, also when the
// write then fails; one within the bound says nothing.
TEST_F(CirclesLayout, SlowRenderIsReported)
{
  // The third row pins the bound itself: a render of exactly kSlowRenderMs stays silent, and the
  // report starts above it.
  const struct {
    uint64_t step;
    bool writable;
    std::string line;
  } table[] = {
      {kSlowRenderMs + 5, true, "TARNVIX overlay render: " + std::to_string(kSlowRenderMs + 5) + " ms\n"},
      {kSlowRenderMs + 5, false, "TARNVIX overlay render: " + std::to_string(kSlowRenderMs + 5) + " ms\n"},
      {kSlowRenderMs, true, ""},
      {1, true, ""},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.line + (row.writable ? " writable" : " unwritable"));
    render_clock_step = row.step;
    std::string path = row.writable ? scratch_dir() + "/slow-circles.png" : scratch_dir() + "/no-dir/slow-circles.png";
    // Capture surrounds the render alone, and the text is compared as a whole, so any further
    // output to stderr also fails the row.
    testing::internal::CaptureStderr();
    bool ok = render_net_overlay_circles(look, path.c_str(), samples, 2, 1, 1, stepping_clock);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, row.writable);
    EXPECT_EQ(err, row.line);
  }
}
