// Tests of the overlay driver on real pipeline elements: the statistics text and the network overlay image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interfaces.hpp"
#include "overlay.hpp"
#include "overlay_config.hpp"
#include "overlay_image_support.hpp"
#include "test_support.hpp"

namespace {

// Property writes on the element in the order they happened.
void cb_record_notify(GObject *, GParamSpec *pspec, gpointer user_data)
{
  static_cast<std::vector<std::string> *>(user_data)->push_back(g_param_spec_get_name(pspec));
}

class OverlayDriver : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override
  {
    dir = scratch_dir() + "/driver-" + std::to_string(serial++);
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/sys").c_str(), 0755);
    path_a = dir + "/a.png";
    path_b = dir + "/b.png";
    config = dir + "/none.conf"; // no file: the defaults
    sysfs = dir + "/sys";        // no interfaces
    state.net_overlay_image_a_path = path_a.c_str();
    state.net_overlay_image_b_path = path_b.c_str();
    state.net_overlay_config_path = config.c_str();
    state.net_overlay_sysfs_root = sysfs.c_str();
  }

  void TearDown() override
  {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
      pipeline = nullptr;
    }
    writes.clear();
    gst_clear_object(&state.overlay);
    if (state.net_overlay_lock_fd >= 0)
      close(state.net_overlay_lock_fd);
    state.net_overlay_lock_fd = -1;
  }

  void build(const char *description)
  {
    GError *error = nullptr;
    pipeline = gst_parse_launch(description, &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    state.overlay = gst_bin_get_by_name(GST_BIN(pipeline), "overlay");
    ASSERT_NE(state.overlay, nullptr);
    g_signal_connect(state.overlay, "notify", G_CALLBACK(cb_record_notify), &writes);
  }

  std::string text() const
  {
    g_autofree char *value = nullptr;
    g_object_get(state.overlay, "text", &value, nullptr);
    return value ? value : "";
  }

  std::string location() const
  {
    g_autofree char *value = nullptr;
    g_object_get(state.overlay, "location", &value, nullptr);
    return value ? value : "";
  }

  std::pair<int, int> offsets() const
  {
    int x = 0, y = 0;
    g_object_get(state.overlay, "offset-x", &x, "offset-y", &y, nullptr);
    return {x, y};
  }

  // One call of the driver at the test's clock, after moving it on by step_ms.
  void call(const OverlayFigures &figures = {}, uint64_t step_ms = 0)
  {
    clock_ms += step_ms;
    update_overlay(state, figures, clock_ms);
  }

  // Calls the driver every 20 ms of the test's clock, as the housekeeping
  // tick does, until the element is written; the time that took, or -1 when
  // timeout_ms passed first.
  long call_until_published(int timeout_ms)
  {
    size_t writes_before = writes.size();
    uint64_t start = clock_ms;
    while (clock_ms - start < static_cast<uint64_t>(timeout_ms)) {
      call({0, 48, 0, 0, 0, 0, 0, 0, 0}, 20);
      if (writes.size() != writes_before)
        return static_cast<long>(clock_ms - start);
    }
    return -1;
  }

  // The driver's record, as main's run holds it.
  OverlayState state;
  NetOverlaySettings &settings = state.settings;
  NetOverlayRegistry &registry = state.registry;
  uint64_t clock_ms = 100000; // ms, the "now" each call is given

  GstElement *pipeline = nullptr;
  std::vector<std::string> writes;
  std::string dir, path_a, path_b, config, sysfs;
  static inline int serial = 0;
};

} // namespace

TEST(OverlayStatistics, Line)
{
  struct Case {
    int figures[8];
    double throughput;
    const char *text;
  } cases[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0}, 0.0, "  b:     0/    0 rtt:   0/  0/  0 bs:   0/  0/  0/  0"},
    {{4500000, 48, 61, 90, 123, 140, 210, 480}, 3712.4, "  b:  4500/ 3712 rtt:  48/ 61/ 90 bs: 123/140/210/480"},
    {{999, 1000, 2, 3, 4, 5, 6, 7}, 0.5, "  b:     0/    0 rtt: 1000/  2/  3 bs:   4/  5/  6/  7"},
    {{-300000, -1, 0, 0, 0, 0, 0, 0}, -12.6, "  b:  -300/  -13 rtt:  -1/  0/  0 bs:   0/  0/  0/  0"},
  };
  for (const Case &c : cases) {
    char buf[100];
    const int *f = c.figures;
    format_overlay_statistics(buf, sizeof buf, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], c.throughput});
    EXPECT_STREQ(buf, c.text);
  }
  // the widest figures are cut at 99 characters, never overflow
  char buf[100];
  format_overlay_statistics(buf, sizeof buf, {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
                            INT32_MIN, INT32_MIN, -1e300});
  EXPECT_EQ(strlen(buf), 99u);
}

TEST(OverlayText, DueWhenChangedAndTheIntervalHasPassed)
{
  const char *shown = "  b:  4500/ 3712 rtt:  48/ 61/ 90 bs: 123/140/210/480";
  const char *other = "  b:  4600/ 3712 rtt:  48/ 61/ 90 bs: 123/140/210/480";
  struct Case {
    const char *text, *shown;
    uint64_t now, last_set;
    bool due;
  } cases[] = {
    {shown, "", 5000, 0, true},       // nothing set yet
    {shown, shown, 5000, 0, false},   // the same text is never set again
    {shown, shown, 90000, 5000, false},
    {other, shown, 5000, 5000, false}, // a new text within the interval waits
    {other, shown, 5199, 5000, false},
    {other, shown, 5200, 5000, true},  // and goes once the interval has passed
    {other, shown, 90000, 5000, true},
    {"", shown, 6000, 5000, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(overlay_text_due(c.text, c.shown, c.now, c.last_set), c.due)
      << c.text << " / " << c.shown << " at " << c.now << " after " << c.last_set;
}

namespace {

std::string statistics_line(const OverlayFigures &f)
{
  char buf[kOverlayTextSize];
  format_overlay_statistics(buf, sizeof buf, f);
  return buf;
}

} // namespace

// The driver skips formatting when the figures are the same as those of the
// line shown; "the same" must mean exactly "the same line", or the overlay
// would freeze on an old line (or format for nothing).
TEST(OverlayText, FiguresSameExactlyWhenTheLineIs)
{
  const OverlayFigures base{4500000, 48, 61, 90, 123, 140, 210, 480, 3712.4};
  auto with = [&](auto change) {
    OverlayFigures f = base;
    change(f);
    return f;
  };
  struct Case {
    const char *what;
    OverlayFigures other;
    bool same;
  } cases[] = {
    {"the same figures", base, true},
    {"a bitrate within the same kbit/s", with([](OverlayFigures &f) { f.bitrate = 4500999; }), true},
    {"the next kbit/s", with([](OverlayFigures &f) { f.bitrate = 4501000; }), false},
    {"a throughput that rounds alike", with([](OverlayFigures &f) { f.throughput = 3711.5; }), true},
    {"a tie rounds to even", with([](OverlayFigures &f) { f.throughput = 3712.5; }), true},
    {"the other side of a tie", with([](OverlayFigures &f) { f.throughput = 3712.5000001; }), false},
    {"rtt", with([](OverlayFigures &f) { f.rtt = 49; }), false},
    {"the first mark beside the RTT", with([](OverlayFigures &f) { f.rtt_marks[0] = 62; }), false},
    {"the second mark beside the RTT", with([](OverlayFigures &f) { f.rtt_marks[1] = 91; }), false},
    {"what waits", with([](OverlayFigures &f) { f.queued = 124; }), false},
    {"the first mark beside what waits", with([](OverlayFigures &f) { f.queue_marks[0] = 141; }), false},
    {"the second mark beside what waits", with([](OverlayFigures &f) { f.queue_marks[1] = 211; }), false},
    {"the third mark beside what waits", with([](OverlayFigures &f) { f.queue_marks[2] = 481; }), false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(overlay_text_figures_same(base, c.other), c.same) << c.what;
    EXPECT_EQ(overlay_text_figures_same(c.other, base), c.same) << c.what;
    EXPECT_EQ(statistics_line(base) == statistics_line(c.other), c.same) << c.what;
  }

  // The signs of a throughput that rounds to zero show ("-0" against "0").
  OverlayFigures minus = with([](OverlayFigures &f) { f.throughput = -0.4; });
  OverlayFigures plus = with([](OverlayFigures &f) { f.throughput = 0.4; });
  OverlayFigures minus_zero = with([](OverlayFigures &f) { f.throughput = -0.0; });
  EXPECT_NE(statistics_line(minus), statistics_line(plus));
  EXPECT_FALSE(overlay_text_figures_same(minus, plus));
  EXPECT_TRUE(overlay_text_figures_same(minus, minus_zero));
  EXPECT_EQ(statistics_line(minus), statistics_line(minus_zero));

  // A sweep of close figures: whenever the two lines agree the figures count
  // as the same, and the other way round.
  uint32_t seed = 12345;
  auto next = [&](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % range);
  };
  int same_count = 0;
  for (int i = 0; i < 20000; ++i) {
    OverlayFigures a{4500000 + next(2000) * 7, 48 + next(2), 61, 90, 120 + next(2), 140, 210, 480,
                     3712.0 + next(8) * 0.25};
    OverlayFigures b{4500000 + next(2000) * 7, 48 + next(2), 61, 90, 120 + next(2), 140, 210, 480,
                     3712.0 + next(8) * 0.25};
    bool same = overlay_text_figures_same(a, b);
    ASSERT_EQ(same, statistics_line(a) == statistics_line(b))
      << statistics_line(a) << " / " << statistics_line(b) << " (" << a.throughput << ", " << b.throughput << ")";
    same_count += same;
  }
  EXPECT_GT(same_count, 100); // the sweep did meet equal lines
}

TEST(OverlayOffsets, ByPosition)
{
  struct Case {
    int position, x, y;
  } cases[] = {{0, 28, -28}, {1, -28, -28}, {2, 28, 28}, {3, -28, 28}};
  for (const Case &c : cases) {
    int x = 0, y = 0;
    net_overlay_offsets(c.position, &x, &y);
    EXPECT_EQ(x, c.x) << c.position;
    EXPECT_EQ(y, c.y) << c.position;
  }
}

TEST_F(OverlayDriver, TextOverlayGetsTheStatisticsLine)
{
  if (!have_elements({"textoverlay"}))
    GTEST_SKIP() << "textoverlay not installed";
  build("videotestsrc is-live=true ! video/x-raw,width=320,height=180 ! textoverlay name=overlay ! fakesink");
  // The interval runs from this first set.
  uint64_t first_set = clock_ms;
  call();
  EXPECT_EQ(text(), "  b:     0/    0 rtt:   0/  0/  0 bs:   0/  0/  0/  0");

  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // the same figures again: the element is not touched
  call({}, 20);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "text"), 1);

  // new figures right after: they wait for the interval, then the latest are shown
  call({4400000, 48, 61, 90, 123, 140, 210, 480, 3712.4}, 20);
  call({4500000, 48, 61, 90, 123, 140, 210, 480, 3712.4}, 20);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "text"), 1);
  const std::string latest = "  b:  4500/ 3712 rtt:  48/ 61/ 90 bs: 123/140/210/480";
  while (text() != latest && clock_ms - first_set < 3000)
    call({4500000, 48, 61, 90, 123, 140, 210, 480, 3712.4}, 20);
  EXPECT_EQ(text(), latest);
  EXPECT_EQ(clock_ms - first_set, kOverlayTextIntervalMs);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "text"), 2);

  // figures that change on every 20 ms step reach the element once an interval
  writes.clear();
  uint64_t start = clock_ms;
  int step = 0;
  while (clock_ms - start < 1000)
    call({4500000, 48, 61, 90, 100 + step++ % 50, 140, 210, 480, 3712.4}, 20);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "text"), 1000 / static_cast<long>(kOverlayTextIntervalMs));
  EXPECT_EQ(step, 50);

  // After the interval, figures that change only where the line does not
  // show it leave the element alone; the next change that shows goes out.
  call({4500000, 48, 61, 90, 149, 140, 210, 480, 3712.4}, kOverlayTextIntervalMs);
  EXPECT_EQ(text(), "  b:  4500/ 3712 rtt:  48/ 61/ 90 bs: 149/140/210/480");
  clock_ms += kOverlayTextIntervalMs;
  writes.clear();
  for (int i = 0; i < 20; ++i)
    call({4500000 + i * 10, 48, 61, 90, 149, 140, 210, 480, 3712.4 - i * 0.01}, 20);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "text"), 0);
  call({4500000, 48, 61, 90, 149, 140, 210, 480, 3713.6}, 20);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "text"), 1);
  EXPECT_EQ(text(), "  b:  4500/ 3714 rtt:  48/ 61/ 90 bs: 149/140/210/480");

  // the network overlay is never touched with a text overlay
  EXPECT_EQ(state.net_overlay_loaded, 0);
  EXPECT_EQ(state.net_overlay_image_index, 0);
  struct stat st;
  EXPECT_NE(stat(path_b.c_str(), &st), 0);
}

TEST_F(OverlayDriver, OtherElementsAreLeftAlone)
{
  build("videotestsrc ! identity name=overlay ! fakesink");
  call({4500000, 48, 61, 90, 123, 140, 210, 480, 3712.4});
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(state.net_overlay_loaded, 0);

  GstElement *kept = state.overlay;
  state.overlay = nullptr;
  call({}, 20); // no element: nothing, no crash
  state.overlay = kept;
}

TEST_F(OverlayDriver, ImageOverlayAlternatesFilesAtTheInterval)
{
  if (!have_elements({"gdkpixbufoverlay"}))
    GTEST_SKIP() << "gdkpixbufoverlay not installed";
  build("videotestsrc is-live=true ! video/x-raw,width=640,height=360 ! gdkpixbufoverlay name=overlay ! fakesink");
  settings.net_overlay_update_ms = 300;

  // the start-up call loads the configuration, renders at once and publishes the b file
  // (the interval runs from this call)
  call();
  EXPECT_EQ(state.net_overlay_loaded, 1);
  EXPECT_EQ(location(), path_b);
  EXPECT_STREQ(state.net_overlay_image, path_b.c_str());
  EXPECT_EQ(writes, (std::vector<std::string>{"offset-x", "offset-y", "location"}));
  EXPECT_EQ(offsets(), (std::pair{28, -28}));
  Image first = read_png(path_b);
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(first.width, 116); // circles, only the total tile

  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // calls inside the interval leave the element alone; one interval later comes the a file
  writes.clear();
  EXPECT_EQ(call_until_published(3000), 300);
  EXPECT_EQ(location(), path_a);
  EXPECT_EQ(writes, (std::vector<std::string>{"offset-x", "offset-y", "location"}));
  EXPECT_TRUE(read_png(path_a).valid());

  writes.clear();
  EXPECT_EQ(call_until_published(3000), 300);
  EXPECT_EQ(location(), path_b);
  EXPECT_EQ(state.net_overlay_image_index, 3);

  // the bars layout when configured so
  settings.net_overlay_layout = 1;
  writes.clear();
  ASSERT_GE(call_until_published(3000), 0);
  EXPECT_EQ(location(), path_a);
  EXPECT_EQ(read_png(path_a).width, 360);
}

// The image's own clock: the housekeeping tick renders at the interval with
// the link's RTT, and the controller's calls, when there is one, share that
// interval rather than adding renders of their own.
TEST_F(OverlayDriver, ImageOverlayOnTheHousekeepingTick)
{
  if (!have_elements({"gdkpixbufoverlay"}))
    GTEST_SKIP() << "gdkpixbufoverlay not installed";
  build("videotestsrc is-live=true ! video/x-raw,width=640,height=360 ! gdkpixbufoverlay name=overlay ! fakesink");
  settings.net_overlay_update_ms = 500;
  call(); // start-up
  EXPECT_EQ(location(), path_b);

  const struct {
    bool controller; // a controller step comes in the same tick, before it
    int renders;     // in 2000 ms of ticks
  } cases[] = {{false, 4}, {true, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.controller ? "with a controller" : "without an encoder");
    int index_before = state.net_overlay_image_index;
    std::vector<uint64_t> published;
    for (int tick = 0; tick < 100; ++tick) {
      clock_ms += 20;
      size_t before = writes.size();
      if (c.controller)
        update_overlay(state, {3000000, 31, 0, 0, 0, 0, 0, 0, 0}, clock_ms);
      update_image_overlay(state, 31, clock_ms);
      if (writes.size() != before)
        published.push_back(clock_ms);
    }
    EXPECT_EQ(state.net_overlay_image_index - index_before, c.renders);
    ASSERT_EQ(published.size(), static_cast<size_t>(c.renders));
    for (size_t i = 1; i < published.size(); ++i)
      EXPECT_EQ(published[i] - published[i - 1], 500u);
  }
}

TEST_F(OverlayDriver, TextOverlayWithoutAnEncoderSaysSoOnce)
{
  if (!have_elements({"textoverlay"}))
    GTEST_SKIP() << "textoverlay not installed";
  build("videotestsrc ! textoverlay name=overlay ! fakesink");
  call(); // start-up: the zero figures
  EXPECT_EQ(text(), "  b:     0/    0 rtt:   0/  0/  0 bs:   0/  0/  0/  0");
  writes.clear();
  overlay_without_encoder(state);
  EXPECT_EQ(text(), kOverlayNoEncoderText);
  EXPECT_EQ(writes, std::vector<std::string>{"text"});
  // the housekeeping tick leaves a text overlay alone
  writes.clear();
  for (int tick = 0; tick < 50; ++tick)
    update_image_overlay(state, 31, clock_ms += 20);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(state.net_overlay_loaded, 0);
}

TEST_F(OverlayDriver, ImageOverlayWithoutAnEncoderIsNotGivenTheText)
{
  if (!have_elements({"gdkpixbufoverlay"}))
    GTEST_SKIP() << "gdkpixbufoverlay not installed";
  build("videotestsrc ! gdkpixbufoverlay name=overlay ! fakesink");
  call();
  writes.clear();
  overlay_without_encoder(state);
  EXPECT_TRUE(writes.empty());
}

TEST_F(OverlayDriver, OffsetsForEachPositionSetBeforeLocation)
{
  if (!have_elements({"gdkpixbufoverlay"}))
    GTEST_SKIP() << "gdkpixbufoverlay not installed";
  build("videotestsrc ! gdkpixbufoverlay name=overlay ! fakesink");
  struct Case {
    int position, x, y;
  } cases[] = {{3, -28, 28}, {0, 28, -28}, {1, -28, -28}, {2, 28, 28}};
  for (const Case &c : cases) {
    settings.net_overlay_position = c.position;
    state.net_overlay_last_update = 0; // render on this call
    writes.clear();
    call({}, 20);
    EXPECT_EQ(writes, (std::vector<std::string>{"offset-x", "offset-y", "location"})) << c.position;
    EXPECT_EQ(offsets(), (std::pair{c.x, c.y})) << c.position;
  }
}

TEST_F(OverlayDriver, FailedRenderLeavesTheElementAsItWas)
{
  if (!have_elements({"gdkpixbufoverlay"}))
    GTEST_SKIP() << "gdkpixbufoverlay not installed";
  build("videotestsrc ! gdkpixbufoverlay name=overlay ! fakesink");
  settings.net_overlay_update_ms = 200;
  call();
  ASSERT_EQ(location(), path_b);

  // the a file cannot be written: a regular file stands where its directory should be
  std::string blocked = write_temp_file("blocker-" + std::to_string(getpid()), "x") + "/a.png";
  state.net_overlay_image_a_path = blocked.c_str();
  settings.net_overlay_position = 3; // would move the image if anything were published
  writes.clear();
  for (int i = 0; i < 150 && state.net_overlay_image_index < 2; ++i)
    call({}, 20);
  ASSERT_EQ(state.net_overlay_image_index, 2);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(location(), path_b);
  EXPECT_EQ(offsets(), (std::pair{28, -28}));
  EXPECT_STREQ(state.net_overlay_image, path_b.c_str());

  // the next attempt comes one interval later and goes to the other file
  unlink(path_b.c_str());
  EXPECT_EQ(call_until_published(3000), 200);
  EXPECT_EQ(location(), path_b);
  EXPECT_EQ(offsets(), (std::pair{-28, 28}));
  EXPECT_TRUE(read_png(path_b).valid());
}

// A directory that cannot be written (a read-only /run): the first failed
// render says so in one line, the later ones say nothing, also once a
// render succeeded in between.
TEST_F(OverlayDriver, FailedWriteIsReportedOnceOnly)
{
  if (!have_elements({"gdkpixbufoverlay"}))
    GTEST_SKIP() << "gdkpixbufoverlay not installed";
  build("videotestsrc ! gdkpixbufoverlay name=overlay ! fakesink");
  std::string blocker = write_temp_file("ro-blocker-" + std::to_string(getpid()), "x");
  std::string blocked_a = blocker + "/a.png";
  std::string blocked_b = blocker + "/b.png";
  state.net_overlay_image_a_path = blocked_a.c_str();
  state.net_overlay_image_b_path = blocked_b.c_str();
  settings.net_overlay_update_ms = 100;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 150 && state.net_overlay_image_index < 3; ++i)
    call({}, 20);
  std::string err = without_render_times(testing::internal::GetCapturedStderr());
  ASSERT_EQ(state.net_overlay_image_index, 3);
  EXPECT_EQ(err, "Failed to write the network overlay image " + blocked_b + ", the overlay is not updated\n");
  EXPECT_TRUE(writes.empty());

  // One success, then failures again: still silent.
  state.net_overlay_image_a_path = path_a.c_str();
  ASSERT_GE(call_until_published(3000), 0);
  state.net_overlay_image_a_path = blocked_a.c_str();
  testing::internal::CaptureStderr();
  int index = state.net_overlay_image_index;
  for (int i = 0; i < 150 && state.net_overlay_image_index < index + 2; ++i)
    call({}, 20);
  EXPECT_EQ(state.net_overlay_image_index, index + 2);
  EXPECT_EQ(without_render_times(testing::internal::GetCapturedStderr()), "");
}

// Instances on one machine: each holds the lock of the first free pair, and
// a pair whose holder went away is free again. Locks of one process on two
// descriptors exclude each other as two processes do.
TEST(OverlayImagePairs, FirstFreePairAndItsNames)
{
  std::string dir = scratch_dir() + "/pairs-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  std::string stem = dir + "/ov";
  EXPECT_EQ(net_overlay_image_path(stem.c_str(), 1, 'a'), stem + "-a.png");
  EXPECT_EQ(net_overlay_image_path(stem.c_str(), 1, 'b'), stem + "-b.png");
  EXPECT_EQ(net_overlay_image_path(stem.c_str(), 2, 'a'), stem + "-2-a.png");
  EXPECT_EQ(net_overlay_image_path(stem.c_str(), 16, 'b'), stem + "-16-b.png");
  EXPECT_EQ(net_overlay_lock_path(stem.c_str(), 1), stem + ".lock");
  EXPECT_EQ(net_overlay_lock_path(stem.c_str(), 3), stem + "-3.lock");

  NetOverlayPair first = claim_net_overlay_pair(stem.c_str(), 3);
  NetOverlayPair second = claim_net_overlay_pair(stem.c_str(), 3);
  NetOverlayPair third = claim_net_overlay_pair(stem.c_str(), 3);
  NetOverlayPair none = claim_net_overlay_pair(stem.c_str(), 3);
  EXPECT_EQ(first.pair, 1);
  EXPECT_EQ(second.pair, 2);
  EXPECT_EQ(third.pair, 3);
  EXPECT_EQ(none.pair, 0) << "every pair is held";
  EXPECT_EQ(none.lock_fd, -1);
  close(first.lock_fd);
  NetOverlayPair again = claim_net_overlay_pair(stem.c_str(), 3);
  EXPECT_EQ(again.pair, 1) << "the default pair is free once its holder is gone";
  for (int fd : {second.lock_fd, third.lock_fd, again.lock_fd})
    close(fd);

  NetOverlayPair nowhere = claim_net_overlay_pair((dir + "/missing/ov").c_str(), 3);
  EXPECT_EQ(nowhere.pair, -1);
  EXPECT_EQ(nowhere.lock_fd, -1);
}

// Lock paths that are no regular file are skipped at once, never waited on
// or followed: the first usable pair is taken, and the first unusable path
// is named; with none usable the pair is 0, as when every one is held.
TEST(OverlayImagePairs, UnusableLockPathsAreSkipped)
{
  std::string dir = scratch_dir() + "/unusable-pairs-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  std::string stem = dir + "/ov";
  ASSERT_EQ(mkfifo(net_overlay_lock_path(stem.c_str(), 1).c_str(), 0600), 0);
  ASSERT_EQ(mkdir(net_overlay_lock_path(stem.c_str(), 2).c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), net_overlay_lock_path(stem.c_str(), 3).c_str()), 0);

  NetOverlayPair fourth = claim_net_overlay_pair(stem.c_str(), 4);
  EXPECT_EQ(fourth.pair, 4);
  EXPECT_FALSE(fourth.held_elsewhere);
  EXPECT_EQ(fourth.unusable_lock, net_overlay_lock_path(stem.c_str(), 1));
  NetOverlayPair none = claim_net_overlay_pair(stem.c_str(), 4);
  EXPECT_EQ(none.pair, 0);
  EXPECT_EQ(none.lock_fd, -1);
  EXPECT_TRUE(none.held_elsewhere);
  NetOverlayPair only_unusable = claim_net_overlay_pair(stem.c_str(), 3);
  EXPECT_EQ(only_unusable.pair, 0);
  EXPECT_FALSE(only_unusable.held_elsewhere);
  close(fourth.lock_fd);
  struct stat st;
  EXPECT_NE(lstat((dir + "/elsewhere").c_str(), &st), 0) << "the link was followed";
}

// A second instance: another holds the default pair, so this one says which
// pair it writes and publishes its images there.
TEST_F(OverlayDriver, SecondInstanceWritesAPairOfItsOwn)
{
  if (!have_elements({"gdkpixbufoverlay"}))
    GTEST_SKIP() << "gdkpixbufoverlay not installed";
  build("videotestsrc ! gdkpixbufoverlay name=overlay ! fakesink");
  std::string stem = dir + "/ov";
  NetOverlayPair other = claim_net_overlay_pair(stem.c_str(), 1);
  ASSERT_EQ(other.pair, 1);
  testing::internal::CaptureStderr();
  choose_net_overlay_images(state, stem.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Another instance writes the network overlay images " + stem + "-a.png and " + stem +
                "-b.png, this one writes " + stem + "-2-a.png and " + stem + "-2-b.png\n");
  EXPECT_EQ(state.net_overlay_image_a_path, stem + "-2-a.png");
  EXPECT_EQ(state.net_overlay_image_b_path, stem + "-2-b.png");
  call();
  EXPECT_EQ(location(), stem + "-2-b.png");
  EXPECT_TRUE(read_png(stem + "-2-b.png").valid());
  struct stat st;
  EXPECT_NE(stat((stem + "-b.png").c_str(), &st), 0) << "the other instance's image was written";
  close(other.lock_fd);
}

// The orderly end leaves a numbered pair for the next instance that takes it and removes a
// pair named for the process ID, which nothing reuses (a supervisor's restarts would fill /run).
TEST_F(OverlayDriver, OrderlyEndRemovesOnlyAPairNamedForTheProcess)
{
  if (!have_elements({"gdkpixbufoverlay"}))
    GTEST_SKIP() << "gdkpixbufoverlay not installed";
  const struct {
    int held; // pairs that other instances hold
    std::string own; // what this instance's images are named for
    bool removed;
  } cases[] = {{1, "2", false}, {kNetOverlayLockedPairs, "p" + std::to_string(getpid()), true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.held);
    TearDown();
    build("videotestsrc ! gdkpixbufoverlay name=overlay ! fakesink");
    std::string stem = dir + "/ov-" + std::to_string(c.held);
    std::vector<int> held;
    for (int i = 0; i < c.held; ++i)
      held.push_back(claim_net_overlay_pair(stem.c_str(), kNetOverlayLockedPairs).lock_fd);
    testing::internal::CaptureStderr();
    choose_net_overlay_images(state, stem.c_str());
    testing::internal::GetCapturedStderr();
    std::string a = stem + "-" + c.own + "-a.png";
    std::string b = stem + "-" + c.own + "-b.png";
    ASSERT_EQ(state.net_overlay_image_a_path, a);
    // Both images written, as after a run of two intervals.
    ASSERT_GE(call_until_published(5000), 0);
    ASSERT_GE(call_until_published(5000), 0);
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    ASSERT_EQ(stat(b.c_str(), &st), 0);
    remove_unique_net_overlay_images(state);
    EXPECT_EQ(stat(a.c_str(), &st) != 0, c.removed);
    EXPECT_EQ(stat(b.c_str(), &st) != 0, c.removed);
    for (int fd : held)
      close(fd);
  }
}

// The only instance keeps the default pair, without a word; a text overlay
// takes no lock and leaves the paths alone.
TEST_F(OverlayDriver, OnlyInstanceKeepsTheDefaultPair)
{
  const struct {
    const char *launch;
    const char *factory;
    bool image;
  } cases[] = {{"videotestsrc ! gdkpixbufoverlay name=overlay ! fakesink", "gdkpixbufoverlay", true},
               {"videotestsrc ! textoverlay name=overlay ! fakesink", "textoverlay", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.launch);
    if (!have_elements({c.factory}))
      continue;
    build(c.launch);
    std::string stem = dir + "/" + c.factory;
    testing::internal::CaptureStderr();
    choose_net_overlay_images(state, stem.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    struct stat st;
    if (c.image) {
      EXPECT_EQ(state.net_overlay_image_a_path, stem + "-a.png");
      EXPECT_EQ(state.net_overlay_image_b_path, stem + "-b.png");
      EXPECT_EQ(stat((stem + ".lock").c_str(), &st), 0);
      EXPECT_EQ(claim_net_overlay_pair(stem.c_str(), 1).pair, 0) << "the default pair is not held";
    } else {
      EXPECT_EQ(state.net_overlay_image_a_path, path_a);
      EXPECT_NE(stat((stem + ".lock").c_str(), &st), 0);
    }
    TearDown();
    state = OverlayState{};
    SetUp();
  }
}

TEST(OverlayDriverPaths, FixedByDefault)
{
  OverlayState state;
  EXPECT_STREQ(state.net_overlay_image_a_path, "/run/tarnvix-network-overlay-a.png");
  EXPECT_STREQ(state.net_overlay_image_b_path, "/run/tarnvix-network-overlay-b.png");
  EXPECT_STREQ(state.net_overlay_config_path, "/etc/tarnvix-net-overlay.conf");
  EXPECT_STREQ(state.net_overlay_sysfs_root, "/sys/class/net");
}

namespace {

void write_file(const std::string &path, const std::string &text)
{
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

void fake_interface(const std::string &sysfs, const char *name, int carrier, uint64_t tx_bytes)
{
  std::string dir = sysfs + "/" + name;
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/statistics").c_str(), 0755);
  write_file(dir + "/carrier", std::to_string(carrier) + "\n");
  write_file(dir + "/statistics/tx_bytes", std::to_string(tx_bytes) + "\n");
}

} // namespace

// Configuration, registry, sampling and layout together: the rates of a render span the whole
// time since the previous render, and the image shows them.
TEST_F(OverlayDriver, ConfiguredInterfacesSampledAtEachRender)
{
  if (!have_elements({"gdkpixbufoverlay"}))
    GTEST_SKIP() << "gdkpixbufoverlay not installed";
  write_file(config, "@layout = bars\n@update_ms = 500\n@text_color = #00ff00\n"
                     "wwan0 = Modem | #0000ff\neth0 = Kabel | #ff0000\nusb0 = LTE\n");
  fake_interface(sysfs, "eth0", 1, 1000);
  fake_interface(sysfs, "wwan0", 1, 5000);
  fake_interface(sysfs, "usb0", 0, 0); // down: never listed
  build("videotestsrc ! gdkpixbufoverlay name=overlay ! fakesink");

  call();
  ASSERT_EQ(registry.net_overlay_interface_count, 3);
  EXPECT_STREQ(registry.net_overlay_interfaces[0].name, "eth0"); // sorted by name
  EXPECT_STREQ(registry.net_overlay_interfaces[2].name, "wwan0");
  ASSERT_EQ(registry.active_sample_count, 2);
  EXPECT_EQ(registry.total_mbps, 0);
  Image first = read_png(path_b);
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(first.width, 360);
  EXPECT_EQ(first.height, 34 + 2 * 24 + 4);
  uint64_t first_render = state.net_overlay_last_update;

  // traffic between the renders: a quarter on eth0, three quarters on wwan0
  fake_interface(sysfs, "eth0", 1, 1000 + 62500);
  fake_interface(sysfs, "wwan0", 1, 5000 + 187500);
  EXPECT_EQ(call_until_published(3000), 500);
  EXPECT_EQ(location(), path_a);
  double elapsed = static_cast<double>(state.net_overlay_last_update - first_render);
  EXPECT_EQ(elapsed, 500);
  ASSERT_EQ(registry.active_sample_count, 2);
  EXPECT_EQ(registry.active_samples[0].interface_index, 0);
  EXPECT_NEAR(registry.active_samples[0].share_percent, 25, 1e-9);
  EXPECT_NEAR(registry.active_samples[1].share_percent, 75, 1e-9);
  EXPECT_NEAR(registry.total_mbps, 250000 * 8 / (elapsed * 1000), 1e-9);

  // eth0's red bar is a quarter of the track, wwan0's blue bar three quarters
  Image second = read_png(path_a);
  ASSERT_TRUE(second.valid());
  int left, top, right, bottom;
  ASSERT_TRUE(second.ink_box({1, 0, 0, 1}, 0.15, 0, 36, 360, 58, &left, &top, &right, &bottom));
  EXPECT_NEAR(right + 1, 112 + 158 * 0.25 + 4, 1);
  ASSERT_TRUE(second.ink_box({0, 0, 1, 1}, 0.15, 0, 60, 360, 82, &left, &top, &right, &bottom));
  EXPECT_NEAR(right + 1, 112 + 158 * 0.75 + 4, 1);
}
