// Tests of the bars layout: texts, geometry, and the pixels of the PNGs it writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bars_layout.hpp"
#include "interfaces.hpp"
#include "overlay_config.hpp"
#include "overlay_image_support.hpp"
#include "test_support.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
// This reference and the one below alias the parts of overlay_state, so a test that changes a
// setting changes what the next render through look draws. For that, look has to refer to these
// objects and not to a snapshot of them.
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;
[[maybe_unused]] static const OverlayLook look{settings, registry};

namespace {

constexpr Rgba kRed{1, 0, 0, 1};
constexpr Rgba kGreen{0, 1, 0, 1};
constexpr Rgba kBlue{0, 0, 1, 1};

// Settings chosen so that each kind of ink has its own colour: text green, total blue, bars red.
class BarsLayout : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The record is static and outlives each test. Without this reset, a value mode of 2 set by
    // one test would still hold in the next.
    reset_overlay_settings(settings, registry);
    settings.net_overlay_layout = 1;
    settings.net_overlay_text_red = 0, settings.net_overlay_text_green = 1, settings.net_overlay_text_blue = 0;
    settings.net_overlay_total_red = 0, settings.net_overlay_total_green = 0, settings.net_overlay_total_blue = 1;
    for (int i = 0; i < kMaxInterfaces; i++)
      put_interface(registry, i, ("eth" + std::to_string(i)).c_str(), ("eth" + std::to_string(i)).c_str(), 1, 0, 0);
    // The process id in the name keeps test processes that run side by side off each other's file.
    // 45678 millidegrees are shown as 46 degrees.
    thermal = write_temp_file("thermal-" + std::to_string(getpid()), "45678\n");
  }

  // Renders through look into a PNG and reads that back, so the tests check what was really
  // written. Each call within a test takes a new file name, so a failed render cannot pass on the
  // image of an earlier call.
  Image render(int count, double total = 12.5, int rtt = 48)
  {
    std::string path = scratch_dir() + "/bars-" + std::to_string(renders++) + ".png";
    EXPECT_TRUE(render_net_overlay_bars(look, path.c_str(), samples, count, total, rtt, thermal.c_str()));
    return read_png(path);
  }

  // Fills the samples from index 0 with interface i, a rate of a tenth of the share, and the share
  // in percent: {25} gives {0, 2.5, 25}. Entries past the end of the list keep their old values,
  // and the list must not be longer than kMaxInterfaces.
  void set_shares(std::initializer_list<double> shares)
  {
    int i = 0;
    for (double s : shares) {
      samples[i] = {i, s / 10, s};
      i++;
    }
  }

  InterfaceSample samples[kMaxInterfaces]{};
  std::string thermal;
  int renders = 0;
};

} // namespace

TEST(BarsTexts, Total)
{
  // The number of decimals is chosen from the value before rounding: 9.96 is still under 10, keeps
  // its decimal and becomes "10.0", while 10 itself prints as "10".
  struct Case {
    double mbps;
    const char *text;
  } cases[] = {{0, "0.0 Mbit/s"}, {9.94, "9.9 Mbit/s"}, {9.96, "10.0 Mbit/s"}, {10, "10 Mbit/s"}, {123.4, "123 Mbit/s"}};
  for (const Case &c : cases) {
    char buf[32];
    format_bars_total(buf, sizeof buf, c.mbps);
    EXPECT_STREQ(buf, c.text) << c.mbps;
  }
}

TEST(BarsTexts, Value)
{
  // Mode 1 prints the rate, mode 0 the share and mode 2 nothing. The unit, too, is chosen before
  // rounding: 0.9999 is under 1, so it is shown in k and rounds up to "1000 k" instead of "1.0 M".
  struct Case {
    int mode;
    double rate, share;
    const char *text;
  } cases[] = {
    {1, 0.25, 0, "250 k"},   {1, 1.0, 0, "1.0 M"},   {1, 12.34, 0, "12.3 M"}, {1, 0.9999, 0, "1000 k"},
    {1, 0, 0, "0 k"},        {0, 0, 25, "25%"},      {0, 0, 0, "0%"},         {0, 0, 99.6, "100%"},
    {0, 0, 150, "150%"}, // not clamped
    {2, 5, 25, ""},
  };
  for (const Case &c : cases) {
    // Starts non-empty, so that mode 2 passes only if the function itself writes the empty string.
    char buf[32] = "x";
    format_bars_value(buf, sizeof buf, c.mode, c.rate, c.share);
    EXPECT_STREQ(buf, c.text) << c.mode << " " << c.rate << " " << c.share;
  }
}

TEST(BarsTexts, TemperatureFromThermalFile)
{
  // Readings count in thousandths of a degree and are valid strictly between 0 and 200000: 1
  // rounds to "0", but 0 itself gives the dashes. The literals are split before "C" because C is a
  // hex digit and would otherwise be read as part of the \xB0 escape.
  struct Case {
    const char *content; // nullptr: no file
    const char *text;
  } cases[] = {
    {"45678\n", "46 \xC2\xB0" "C"}, {"199999", "200 \xC2\xB0" "C"}, {"1", "0 \xC2\xB0" "C"},
    {"0\n", "-- \xC2\xB0" "C"},     {"-4000\n", "-- \xC2\xB0" "C"}, {"200000\n", "-- \xC2\xB0" "C"},
    {"warm\n", "-- \xC2\xB0" "C"},  {"", "-- \xC2\xB0" "C"},        {nullptr, "-- \xC2\xB0" "C"},
  };
  int n = 0;
  for (const Case &c : cases) {
    // The path is made for every case, but the file only when there is content; the nullptr case
    // thus names a file that this loop never wrote. After n++ the same number is n - 1 below.
    std::string path = scratch_dir() + "/temp-case-" + std::to_string(n++);
    if (c.content)
      write_temp_file("temp-case-" + std::to_string(n - 1), c.content);
    char buf[24];
    format_temperature(buf, sizeof buf, path.c_str());
    EXPECT_STREQ(buf, c.text) << (c.content ? c.content : "(no file)");
  }
  // Only the path is compared. Reading it would make the result depend on the machine's sensor.
  EXPECT_STREQ(kThermalZone0, "/sys/class/thermal/thermal_zone0/temp");
}

TEST(BarsGeometryTest, SizesAndTrackEnd)
{
  // The height is 34 for the header if shown, 24 per row and 4 below: 34 + 3 * 24 + 4 = 110. With
  // no interfaces one row is kept for the waiting text, hence 62 and 28. Mode 2 has no value text,
  // so its track runs on to 346.
  struct Case {
    int count, show_total, mode, width, height;
    double track_end;
  } cases[] = {
    {0, 1, 0, 360, 62, 270}, {0, 0, 0, 360, 28, 270}, {1, 1, 1, 360, 62, 270},
    {3, 1, 0, 360, 110, 270}, {8, 1, 2, 360, 230, 346}, {8, 0, 0, 360, 196, 270},
  };
  for (const Case &c : cases) {
    BarsGeometry g = bars_geometry(c.count, c.show_total, c.mode);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height) << c.count << " " << c.show_total;
    EXPECT_EQ(g.track_end, c.track_end);
  }
}

TEST(BarsGeometryTest, BarEnd)
{
  // A bar starts at 112 and takes its share of the way to the track's end: 25 % of 270 - 112 is
  // 39.5, giving 151.5. An end of 112 means no bar. Small shares from 0.5 on are raised to 115
  // (1.89 % would reach only 114.99), and shares outside 0 to 100 are clamped.
  struct Case {
    double share, track_end, end;
  } cases[] = {
    {-5, 270, 112}, {0, 270, 112},    {0.2, 270, 112},  {0.5, 270, 115},   {1.89, 270, 115},
    {25, 270, 151.5}, {50, 270, 191}, {100, 270, 270},  {150, 270, 270},   {100, 346, 346}, {50, 346, 229},
  };
  for (const Case &c : cases)
    EXPECT_DOUBLE_EQ(bars_bar_end(c.share, c.track_end), c.end) << c.share;
}

TEST_F(BarsLayout, ImageSizes)
{
  struct Case {
    int count, show_total, width, height;
  } cases[] = {{0, 1, 360, 62}, {0, 0, 360, 28}, {3, 1, 360, 110}, {8, 1, 360, 230}, {8, 0, 360, 196}};
  for (const Case &c : cases) {
    settings.net_overlay_show_total = c.show_total;
    // Eight samples are set even where fewer rows are drawn: the count given to render decides the
    // height, not what the array holds.
    set_shares({10, 20, 30, 5, 5, 10, 10, 10});
    Image image = render(c.count);
    ASSERT_TRUE(image.valid());
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height) << c.count << " " << c.show_total;
  }
}

TEST_F(BarsLayout, TransparentOutsideThePanels)
{
  set_shares({10, 20, 30, 5, 5, 10, 10, 10});
  Image image = render(8);
  // The coordinates below hold only for eight rows under a header, so another height ends the test
  // here.
  ASSERT_EQ(image.height, 230);
  for (int y = 0; y < image.height; y++) {
    for (int x : {0, 1, 2, 3, 356, 357, 359})
      EXPECT_EQ(image.at(x, y).a, 0) << x << "," << y;
  }
  // above the header, the gaps between panels and the margin below the last one
  for (int x = 20; x < 340; x += 7) {
    for (int y : {0, 1, 2, 3, 34, 35})
      EXPECT_EQ(image.at(x, y).a, 0) << x << "," << y;
    // Row j begins at 34 + 24 * j with two clear pixel rows. For j = 1 these are 58 and 59, which
    // also shows that the panel of row 0 ends before 58.
    for (int j = 1; j < 8; j++)
      for (int y : {34 + 24 * j, 35 + 24 * j})
        EXPECT_EQ(image.at(x, y).a, 0) << x << "," << y;
    // The last row ends at 34 + 24 * 8 = 226, and the 4 pixel rows under it are margin.
    for (int y = 226; y < 230; y++)
      EXPECT_EQ(image.at(x, y).a, 0) << x << "," << y;
  }
}

TEST_F(BarsLayout, PanelColourAndOpacity)
{
  for (double opacity : {0.4, 0.75, 1.0}) {
    settings.net_overlay_inner_opacity = opacity;
    set_shares({25});
    Image image = render(1);
    // Points inside the header panel and the row panel that miss all texts, the bar and the track:
    // 285, for instance, lies between the track's cap, which ends at 274, and the value text.
    for (auto [x, y] : {std::pair{250, 6}, {300, 32}, {300, 37}, {285, 47}, {200, 57}}) {
      Rgba p = image.at(x, y);
      EXPECT_NEAR(p.a, opacity, 0.004) << x << "," << y;
      EXPECT_NEAR(p.r, 0.02, 0.012);
      EXPECT_NEAR(p.g, 0.04, 0.012);
      EXPECT_NEAR(p.b, 0.07, 0.012);
    }
  }
}

// One row per share; each bar's red ink starts at the round cap before 112 and ends at its
// cap beyond the bar's end.
TEST_F(BarsLayout, BarStartAndEnd)
{
  struct Case {
    int mode;
    double share;
    double end; // 0: no bar
    double track_end;
  } cases[] = {
    {0, 0, 0, 270},      {0, 0.2, 0, 270},   {0, 0.5, 115, 270}, {1, 0.5, 115, 270},
    {0, 25, 151.5, 270}, {0, 50, 191, 270},  {0, 100, 270, 270}, {0, 130, 270, 270},
    {2, 100, 346, 346},  {2, 50, 229, 346},
  };
  for (const Case &c : cases) {
    settings.net_overlay_value_mode = c.mode;
    set_shares({c.share});
    Image image = render(1);
    // The centre line of the bar and track in the first row, which begins at 34 under the header.
    int y = 34 + 13;
    int left, top, right, bottom;
    bool bar = image.ink_box(kRed, 0.15, 0, 36, 360, 58, &left, &top, &right, &bottom);
    if (c.end == 0) {
      EXPECT_FALSE(bar) << c.share;
    } else {
      ASSERT_TRUE(bar) << c.share;
      // The cap has a radius of 4, so the ink begins at 112 - 4. The box's right and bottom are
      // the last pixels with ink, hence the + 1 to compare them with edges.
      EXPECT_NEAR(left, 108, 1) << c.share;
      EXPECT_NEAR(right + 1, c.end + 4, 1) << c.share;
      EXPECT_NEAR(top, y - 4, 1);
      EXPECT_NEAR(bottom + 1, y + 4, 1);
    }
    // The grey track runs to its end plus the cap, the panel alone beyond it.
    EXPECT_GT(image.at(static_cast<int>(c.track_end) + 2, y).a, 0.9) << c.share;
    // For a track end of 270 this looks at x = 276, past the cap and left of the value text, where
    // only the panel with its reset opacity of 0.4 remains.
    if (c.track_end < 346) {
      EXPECT_NEAR(image.at(static_cast<int>(c.track_end) + 6, y).a, 0.4, 0.004) << c.share;
    }
  }
}

TEST_F(BarsLayout, ValueTextRightAlignedInItsRow)
{
  for (int mode : {0, 1, 2}) {
    settings.net_overlay_value_mode = mode;
    samples[0] = {0, 12.34, 25};
    samples[1] = {1, 0.25, 100};
    Image image = render(2);
    for (int j = 0; j < 2; j++) {
      int row = 34 + 24 * j;
      int left, top, right, bottom;
      // The search starts at 276, right of the track's cap, so the green label on the left of the
      // same row is not taken for the value.
      bool ink = image.ink_box(kGreen, 0.3, 276, row, 360, row + 24, &left, &top, &right, &bottom);
      if (mode == 2) {
        EXPECT_FALSE(ink);
        continue;
      }
      ASSERT_TRUE(ink) << mode << " " << j;
      EXPECT_NEAR(right + 1, 346, 1.5);
      EXPECT_LE(bottom + 1, row + 18 + 1);
      EXPECT_GE(top, row + 4);
      EXPECT_GT(left, 290);
    }
  }
}

TEST_F(BarsLayout, LabelFittedFromTheLeft)
{
  settings.net_overlay_value_mode = 2; // no value text beside the label
  // This surface is never drawn on; cairo needs a context to measure text. The font chosen here
  // has to be the one the layout uses for labels, or the widths compared below differ.
  CairoSurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
  CairoContextPtr cr(cairo_create(scratch.get()));
  cairo_select_font_face(cr.get(), "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  for (const char *label : {"eth0", "Modem Nord", "Mobilfunk Modem", "Mobilfunk Modem Nord-West"}) {
    // Written straight into the registry, past put_interface. The label field must hold the
    // longest of these, 25 characters and the terminator.
    strcpy(registry.net_overlay_interfaces[0].label, label);
    samples[0] = {0, 1, 0};
    Image image = render(1);
    int left, top, right, bottom;
    ASSERT_TRUE(image.ink_box(kGreen, 0.3, 0, 36, 360, 58, &left, &top, &right, &bottom));
    EXPECT_NEAR(left, 15, 1.5);
    EXPECT_LE(bottom + 1, 34 + 19 + 1);

    // Drawn at the size the fitting rule gives; a label too long even at size 10 runs on under
    // the track, and the bottoms of its letters show below the track's lower edge.
    cairo_text_extents_t e;
    cairo_set_font_size(cr.get(), 15);
    cairo_text_extents(cr.get(), label, &e);
    // The rule takes the width measured at size 15, so the label is measured twice: first at 15 to
    // find the size, then at that size for the width to expect.
    double size = fitted_font_size(15, 10, 90, e.width);
    cairo_set_font_size(cr.get(), size);
    cairo_text_extents(cr.get(), label, &e);
    EXPECT_NEAR(right + 1 - left, e.width, 2) << label << " at " << size;
  }
}

TEST_F(BarsLayout, HeaderTexts)
{
  // The last case asks for the temperature while the values are off: it must stay hidden along
  // with the total and the RTT.
  struct Case {
    int show_values, show_temperature;
    bool total_ink, rtt_at_238;
  } cases[] = {{1, 1, true, true}, {1, 0, true, false}, {0, 1, false, false}};
  for (const Case &c : cases) {
    settings.net_overlay_show_total_values = c.show_values;
    settings.net_overlay_show_temperature = c.show_temperature;
    set_shares({25});
    Image image = render(1, 12.5, 48);
    int left, top, right, bottom;
    bool total = image.ink_box(kBlue, 0.3, 0, 0, 360, 34, &left, &top, &right, &bottom);
    EXPECT_EQ(total, c.total_ink);
    if (total) {
      EXPECT_NEAR(left, 15, 1.5);
      EXPECT_LE(bottom + 1, 26 + 3); // the slash of "Mbit/s" reaches below the baseline
      EXPECT_GE(top, 26 - 22);
    }
    // With the temperature shown at the right edge, the RTT moves left and ends at 238. Without it
    // the RTT itself ends at 346 and this middle box stays empty, which is why the check further
    // down expects green ink at 346 in both cases.
    bool middle = image.ink_box(kGreen, 0.3, 180, 0, 241, 34, &left, &top, &right, &bottom);
    EXPECT_EQ(middle, c.rtt_at_238);
    if (middle) {
      EXPECT_NEAR(right + 1, 238, 1.5);
    }
    if (c.show_values) {
      ASSERT_TRUE(image.ink_box(kGreen, 0.3, 250, 0, 360, 34, &left, &top, &right, &bottom));
      EXPECT_NEAR(right + 1, 346, 1.5);
    } else {
      // only the total label, from the left
      ASSERT_TRUE(image.ink_box(kGreen, 0.3, 0, 0, 360, 34, &left, &top, &right, &bottom));
      EXPECT_NEAR(left, 15, 1.5);
      EXPECT_LT(right, 150);
    }
  }
}

TEST_F(BarsLayout, TemperatureFileReadOnlyWhenShown)
{
  struct Case {
    int show_values, show_temperature, show_total;
    bool opened;
  } cases[] = {{1, 1, 1, true}, {1, 0, 1, false}, {0, 1, 1, false}, {1, 1, 0, false}};
  for (const Case &c : cases) {
    settings.net_overlay_show_total_values = c.show_values;
    settings.net_overlay_show_temperature = c.show_temperature;
    settings.net_overlay_show_total = c.show_total;
    // A new instance for each case keeps an earlier case's events out. It is non-blocking so that
    // the read below fails at once, instead of waiting, when the file was not opened.
    int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, thermal.c_str(), IN_OPEN), 0);
    set_shares({25});
    render(1);
    char events[4096];
    // No wait is needed: the kernel queues the event during the open, which is over by the time
    // render returns.
    bool opened = read(fd, events, sizeof events) > 0;
    close(fd);
    EXPECT_EQ(opened, c.opened) << c.show_values << c.show_temperature << c.show_total;
  }
}

TEST_F(BarsLayout, WaitingTextWithoutInterfaces)
{
  for (int show_total : {1, 0}) {
    settings.net_overlay_show_total = show_total;
    Image image = render(0);
    // The text sits 19 below the top of its row, and the header moves that row down by 34: 34 + 19
    // = 53.
    int baseline = show_total ? 53 : 19;
    int left, top, right, bottom;
    ASSERT_TRUE(image.ink_box({0, 1, 0, 0}, 0.3, 0, show_total ? 34 : 0, 360, image.height, &left, &top,
                              &right, &bottom));
    EXPECT_NEAR(left, 15, 1.5);
    EXPECT_LE(bottom + 1, baseline + 1);
    EXPECT_GE(top, baseline - 14);

    // normal weight at size 14, drawn at 0.78 opacity on the transparent surface
    CairoSurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
    CairoContextPtr cr(cairo_create(scratch.get()));
    cairo_select_font_face(cr.get(), "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr.get(), 14);
    cairo_text_extents_t e;
    cairo_text_extents(cr.get(), "Warte auf Netzwerkschnittstellen", &e);
    EXPECT_NEAR(right + 1 - left, e.width, 2);
    // Pixels at the edges of letters are only partly covered, so just the highest alpha in the box
    // shows the opacity the text was drawn with.
    double max_alpha = 0;
    for (int y = top; y <= bottom; y++)
      for (int x = left; x <= right; x++)
        max_alpha = std::fmax(max_alpha, image.at(x, y).a);
    EXPECT_NEAR(max_alpha, 0.78, 0.01);
    // None of the letters in this text reaches below the baseline, so any alpha here would come
    // from a panel behind the text.
    EXPECT_NEAR(image.at(left + 2, baseline + 3).a, 0, 1e-9);
  }
}

TEST_F(BarsLayout, FailedWriteReportsFailure)
{
  // A regular file as a directory: unwritable for root as well.
  std::string file = write_temp_file("not-a-dir", "x");
  for (const std::string &path : {file + "/bars.png", scratch_dir() + "/missing-dir/bars.png"}) {
    set_shares({25});
    EXPECT_FALSE(render_net_overlay_bars(look, path.c_str(), samples, 1, 1, 1, thermal.c_str()));
    // A failed write must also leave nothing under the target name.
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
  }
}

namespace {

// Standard error of the calls in between, read back from a file.
class StderrCapture {
public:
  // Redirects descriptor 2 itself, so output is caught however it is written. Closing f is fine
  // after dup2, since descriptor 2 then holds the file open by itself.
  explicit StderrCapture(const std::string &path) : path_(path)
  {
    fflush(stderr);
    saved_ = dup(2);
    FILE *f = fopen(path.c_str(), "w");
    dup2(fileno(f), 2);
    fclose(f);
  }
  // Puts standard error back and returns what was caught. Call it exactly once: there is no
  // destructor to restore the descriptor, and saved_ is closed here.
  std::string finish()
  {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::string text;
    if (FILE *f = fopen(path_.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
      fclose(f);
    }
    return text;
  }

private:
  std::string path_;
  int saved_;
};

} // namespace

// A thermal "file" that answers only 60 ms after the render opened it makes the render slow:
// the render-time line appears, with the whole time, also when the PNG write then fails.
TEST_F(BarsLayout, SlowRenderIsReported)
{
  for (bool writable : {true, false}) {
    std::string fifo = scratch_dir() + "/slow-thermal-" + std::to_string(writable);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread sensor([&] {
      // The delay starts once the render holds the sensor open, so that all of it falls
      // inside the render's own clock, however late the render gets going: opening a FIFO
      // for writing without blocking succeeds only once there is a reader.
      int fd = -1;
      // The deadline ends the thread even if the render never opens the FIFO; otherwise the join
      // below would wait forever.
      for (long deadline = now_ms() + wait_ms(5000); fd < 0 && now_ms() < deadline;)
        if ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
          usleep(1000);
      if (fd < 0)
        return;
      usleep(60000);
      EXPECT_EQ(write(fd, "45678\n", 6), 6);
      // Closing the only writer gives the render its end of file, so a reader that reads to the
      // end can finish.
      close(fd);
    });
    set_shares({25});
    std::string path = writable ? scratch_dir() + "/slow.png" : scratch_dir() + "/no-dir/slow.png";
    StderrCapture capture(scratch_dir() + "/slow-stderr");
    bool ok = render_net_overlay_bars(look, path.c_str(), samples, 1, 1, 48, fifo.c_str());
    std::string err = capture.finish();
    // The thread uses locals by reference and must be joined before any ASSERT can leave the test,
    // as destroying a joinable std::thread terminates the process.
    sensor.join();
    unlink(fifo.c_str());

    EXPECT_EQ(ok, writable);
    unsigned long long ms = 0;
    ASSERT_EQ(sscanf(err.c_str(), "TARNVIX overlay render: %llu ms\n", &ms), 1) << err;
    // One less than the 60 ms slept, which leaves room for times cut to whole milliseconds.
    EXPECT_GE(ms, 59u);
    // Catches a render time in microseconds (60000 and more for the sensor's 60 ms).
    EXPECT_LT(ms, static_cast<unsigned long long>(bound_below(5000, 60000)));
    // The captured text must be this line and nothing else, so the failed PNG write may not add a
    // message of its own.
    EXPECT_EQ(err, "TARNVIX overlay render: " + std::to_string(ms) + " ms\n");
  }
}
