// Tests of the A-V delay and the PTS jitter remover: the arithmetic, then real identity elements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include "test_support.hpp"
#include "timestamps.hpp"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kPeriod25 = 40000000;
constexpr const char *kAudioCaps = "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved";

const testing::Environment *const gst_environment =
    testing::AddGlobalTestEnvironment(new GstEnvironment);

// ---- the arithmetic, with explicit state ----

struct LeadCase {
  int64_t lead;     // incoming PTS minus the last output PTS
  bool droppable;
  int64_t out_pts;  // when not droppable
};

// The incoming interval is exactly one period, so the smoothed period stays
// 40 ms and only the lead decides the step count.
TEST(PtsFixupStep, StepCountFollowsTheLead)
{
  const LeadCase cases[] = {
      {-kPeriod25, true, 0},
      {-2, true, 0},
      {-1, false, kSecond + kPeriod25},
      {0, false, kSecond + kPeriod25},
      {2 * kPeriod25 - 1, false, kSecond + kPeriod25},
      {2 * kPeriod25, false, kSecond + 2 * kPeriod25},
      {4 * kPeriod25 - 1, false, kSecond + 2 * kPeriod25},
      {4 * kPeriod25, false, kSecond + 3 * kPeriod25},
  };
  for (const LeadCase &c : cases) {
    SCOPED_TRACE(c.lead);
    int64_t in = kSecond + c.lead;
    PtsFixupState s{kSecond, kPeriod25, in - kPeriod25};
    PtsStep step = ptsfixup_step(s, in, std::nullopt);
    EXPECT_EQ(s.period, kPeriod25);
    EXPECT_EQ(s.prev_pts, in);
    if (c.droppable) {
      EXPECT_EQ(step.action, PtsAction::droppable);
      EXPECT_EQ(s.pts, kSecond);
    } else {
      EXPECT_EQ(step.action, PtsAction::retime);
      EXPECT_EQ(step.pts, c.out_pts);
      EXPECT_EQ(s.pts, c.out_pts);
    }
  }
}

struct StartCase {
  FrameRate rate;
  int64_t period;
};

TEST(PtsFixupStep, StartTakesThePeriodFromTheFrameRate)
{
  const StartCase cases[] = {
      {{25, 1}, 40000000},
      {{30000, 1001}, 33366666},
      {{60, 1}, 16666666},
      {{24000, 1001}, 41708333},
      {{0, 1}, 0},
      {{1, 2147483647}, 2147483647LL * kSecond},
  };
  for (const StartCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate.num << "/" << c.rate.den);
    PtsFixupState s;
    PtsStep step = ptsfixup_step(s, 5 * kSecond, c.rate);
    EXPECT_EQ(step.action, PtsAction::started);
    EXPECT_EQ(s.pts, 5 * kSecond);
    EXPECT_EQ(s.period, c.period);
    EXPECT_EQ(s.prev_pts, 5 * kSecond);
  }
}

TEST(PtsFixupStep, NoFrameRateLeavesTheRemoverUnstarted)
{
  PtsFixupState s;
  PtsStep step = ptsfixup_step(s, 7 * kSecond, std::nullopt);
  EXPECT_EQ(step.action, PtsAction::keep);
  EXPECT_EQ(s.pts, 0);
  EXPECT_EQ(s.period, 0);
  EXPECT_EQ(s.prev_pts, 7 * kSecond);
}

TEST(PtsFixupStep, RateIsIgnoredOnceStarted)
{
  PtsFixupState s{kSecond, kPeriod25, kSecond};
  PtsStep step = ptsfixup_step(s, kSecond + kPeriod25, FrameRate{60, 1});
  EXPECT_EQ(step.action, PtsAction::retime);
  EXPECT_EQ(s.period, kPeriod25);
}

struct OddCase {
  const char *what;
  PtsFixupState before;
  int64_t in;
  PtsAction action;
  PtsFixupState after;
};

// States that must neither trap nor move the timeline backwards.
TEST(PtsFixupStep, DegenerateStatesDoNotFault)
{
  const OddCase cases[] = {
      // a zero period with a zero interval: n is 0, the frame is droppable
      {"zero period", {kSecond, 0, kSecond}, kSecond, PtsAction::droppable, {kSecond, 0, kSecond}},
      // an unset PTS reads as -1: far behind, droppable
      {"unset pts", {kSecond, kPeriod25, kSecond - kPeriod25}, -1, PtsAction::droppable,
       {kSecond, 37000001, -1}},
      // products that leave the 64-bit range wrap instead of being undefined
      {"jump to the largest pts", {kSecond, kPeriod25, kSecond}, INT64_MAX, PtsAction::retime,
       {4611686037867388000, 9223372073734776, INT64_MAX}},
  };
  for (const OddCase &c : cases) {
    SCOPED_TRACE(c.what);
    PtsFixupState s = c.before;
    PtsStep step = ptsfixup_step(s, c.in, std::nullopt);
    EXPECT_EQ(step.action, c.action);
    EXPECT_EQ(s.pts, c.after.pts);
    EXPECT_EQ(s.period, c.after.period);
    EXPECT_EQ(s.prev_pts, c.after.prev_pts);
  }
}

TEST(DelayNs, AbsoluteValueInNanoseconds)
{
  EXPECT_EQ(delay_ns(0), 0);
  EXPECT_EQ(delay_ns(500), 500 * kMs);
  EXPECT_EQ(delay_ns(-300), 300 * kMs);
  EXPECT_EQ(delay_ns(kMaxAvDelay), 10 * kSecond);
  EXPECT_EQ(delay_ns(-kMaxAvDelay), 10 * kSecond);
}

struct CapsCase {
  const char *caps;
  bool found;
  int num;
  int den;
};

TEST(FramerateFromCaps, OnlyFixedCapsWithAFraction)
{
  const CapsCase cases[] = {
      {"video/x-raw,width=320,height=240,framerate=25/1", true, 25, 1},
      {"video/x-h264,framerate=30000/1001", true, 30000, 1001},
      {"video/x-raw,framerate=0/1", true, 0, 1},
      {"video/x-raw,width=320,height=240", false, 0, 0},
      {"video/x-raw,framerate=(int)25", false, 0, 0},
      {"video/x-raw,framerate=(string)25/1", false, 0, 0},
      {"video/x-raw,framerate=[1/1,60/1]", false, 0, 0},
      {"video/x-raw,framerate={25/1,30/1}", false, 0, 0},
      {"video/x-raw,framerate=25/1; video/x-raw,framerate=30/1", false, 0, 0},
      {"ANY", false, 0, 0},
      {"EMPTY", false, 0, 0},
  };
  for (const CapsCase &c : cases) {
    SCOPED_TRACE(c.caps);
    g_autoptr(GstCaps) caps = gst_caps_from_string(c.caps);
    ASSERT_NE(caps, nullptr);
    std::optional<FrameRate> rate = framerate_from_caps(caps);
    ASSERT_EQ(rate.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(rate->num, c.num);
      EXPECT_EQ(rate->den, c.den);
    }
  }
  EXPECT_FALSE(framerate_from_caps(nullptr).has_value());
}

// ---- real elements, wired the way main wires them ----

GstStaticPadTemplate harness_src = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate harness_sink = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// A launch description becomes a bin, the wiring runs on it
// while it is still in NULL, and a harness then drives the bin's ghost pads.
class Wired : public testing::Test {
protected:
  TimestampAdjust adjust; // the callbacks' record, as main's run holds it
  void SetUp() override
  {
    adjust = TimestampAdjust{};
    adjust.av_delay = 0;
  }

  void TearDown() override
  {
    if (h != nullptr)
      gst_harness_teardown(h);
    h = nullptr;
    if (bin != nullptr)
      gst_object_unref(bin);
    bin = nullptr;
    adjust = TimestampAdjust{};
    adjust.av_delay = 0;
  }

  // Returns what the wiring wrote to standard error.
  // Caps, when given, go downstream at once, with stream-start and segment.
  std::string wire(const char *launch, void (*attach)(TimestampAdjust &, GstElement *), const char *caps = nullptr)
  {
    g_autoptr(GError) error = nullptr;
    bin = gst_parse_bin_from_description(launch, TRUE, &error);
    EXPECT_NE(bin, nullptr) << (error ? error->message : "");
    gst_object_ref_sink(bin);
    testing::internal::CaptureStderr();
    attach(adjust, bin);
    std::string err = testing::internal::GetCapturedStderr();
    h = gst_harness_new_empty();
    gst_harness_add_element_full(h, bin, &harness_src, "sink", &harness_sink, "src");
    gst_harness_play(h);
    if (caps != nullptr)
      gst_harness_set_src_caps_str(h, caps);
    return err;
  }

  // Pushes one buffer with the given timestamps and returns what came out.
  GstBuffer *push(int64_t pts, GstClockTime dts = GST_CLOCK_TIME_NONE)
  {
    GstBuffer *in = gst_buffer_new_allocate(nullptr, 16, nullptr);
    gst_buffer_memset(in, 0, 0x5a, 16);
    GST_BUFFER_PTS(in) = static_cast<GstClockTime>(pts);
    GST_BUFFER_DTS(in) = dts;
    GST_BUFFER_DURATION(in) = 20 * kMs;
    EXPECT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
    return gst_harness_pull(h);
  }

  GstHarness *h = nullptr;
  GstElement *bin = nullptr;
};

// ---- A-V delay ----

struct DelayCase {
  int delay;
  const char *launch;
  const char *stderr_text;
  // shift seen on the stream that goes through each element
  int64_t a_shift;
  int64_t v_shift;
};

// Both elements sit in one chain, so one push shows which of them moved
// the PTS; the element names are what main looks for.
TEST_F(Wired, DelayElementIsChosenBySign)
{
  const DelayCase cases[] = {
      {500, "identity name=a_delay ! identity name=v_delay", "A-V delay: 500 ms\n", 500 * kMs, 0},
      {-300, "identity name=a_delay ! identity name=v_delay", "A-V delay: -300 ms\n", 0, 300 * kMs},
      {0, "identity name=a_delay ! identity name=v_delay", "A-V delay: 0 ms\n", 0, 0},
      {kMaxAvDelay, "identity name=a_delay", "A-V delay: 10000 ms\n", 10 * kSecond, 0},
      {-kMaxAvDelay, "identity name=v_delay", "A-V delay: -10000 ms\n", 0, 10 * kSecond},
  };
  for (const DelayCase &c : cases) {
    SCOPED_TRACE(c.delay);
    adjust.av_delay = c.delay;
    EXPECT_EQ(wire(c.launch, attach_delay, kAudioCaps), c.stderr_text);
    for (int64_t pts : {int64_t{0}, 3 * kSecond, 3 * kSecond + 1}) {
      GstBuffer *out = push(pts, 2 * kSecond);
      EXPECT_EQ(GST_BUFFER_PTS(out), static_cast<GstClockTime>(pts + c.a_shift + c.v_shift));
      EXPECT_EQ(GST_BUFFER_DTS(out), 2 * kSecond) << "DTS is not the delay's business";
      EXPECT_EQ(GST_BUFFER_DURATION(out), static_cast<GstClockTime>(20 * kMs));
      EXPECT_EQ(GST_BUFFER_FLAGS(out), 0u);
      EXPECT_EQ(gst_buffer_memcmp(out, 0, "ZZZZZZZZZZZZZZZZ", 16), 0);
      gst_buffer_unref(out);
    }
    TearDown();
    SetUp();
  }
}

struct MissingCase {
  int delay;
  const char *launch;
};

TEST_F(Wired, MissingDelayElementIsReportedAndNothingMoves)
{
  const MissingCase cases[] = {
      {-300, "identity name=a_delay"},   // the other name is left alone
      {500, "identity name=v_delay"},
      {0, "identity name=other"},
      {500, "queue name=a_delay"},       // no handoff signal to connect to
  };
  for (const MissingCase &c : cases) {
    SCOPED_TRACE(c.launch);
    adjust.av_delay = c.delay;
    std::string err = wire(c.launch, attach_delay, kAudioCaps);
    EXPECT_EQ(err, "A-V delay: " + std::to_string(c.delay) +
                       " ms\nFailed to get a delay element from the pipeline, not applying a delay\n");
    GstBuffer *out = push(kSecond);
    EXPECT_EQ(GST_BUFFER_PTS(out), static_cast<GstClockTime>(kSecond));
    gst_buffer_unref(out);
    TearDown();
    SetUp();
  }
}

// A buffer that someone else also holds (a tee's other branch, a queue that
// still has it) keeps its own timestamps: what travels downstream is a
// writable buffer with the new ones, the same bytes behind both.
struct SharedCase {
  const char *launch;
  void (*attach)(TimestampAdjust &, GstElement *);
  int delay;
  GstClockTime out_pts;
  GstClockTime out_dts;
};

TEST_F(Wired, SharedBufferKeepsItsOwnTimestamps)
{
  const SharedCase cases[] = {
      {"identity name=a_delay", attach_delay, 500, kSecond + 500 * kMs, 3 * kSecond},
      {"identity name=v_delay", attach_delay, -300, kSecond + 300 * kMs, 3 * kSecond},
      {"identity name=ptsfixup", attach_ptsfixup, 0, kSecond, 0},
  };
  for (const SharedCase &c : cases) {
    SCOPED_TRACE(c.launch);
    adjust.av_delay = c.delay;
    testing::internal::CaptureStdout();
    wire(c.launch, c.attach, "video/x-raw,framerate=25/1");
    GstBuffer *in = gst_buffer_new_allocate(nullptr, 16, nullptr);
    gst_buffer_memset(in, 0, 0x5a, 16);
    GST_BUFFER_PTS(in) = kSecond;
    GST_BUFFER_DTS(in) = 3 * kSecond;
    gst_buffer_ref(in);
    ASSERT_FALSE(gst_buffer_is_writable(in));
    ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull(h);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(GST_BUFFER_PTS(out), c.out_pts);
    EXPECT_EQ(GST_BUFFER_DTS(out), c.out_dts);
    EXPECT_EQ(gst_buffer_memcmp(out, 0, "ZZZZZZZZZZZZZZZZ", 16), 0);
    EXPECT_EQ(GST_BUFFER_PTS(in), kSecond) << "the other holder's PTS moved";
    EXPECT_EQ(GST_BUFFER_DTS(in), 3 * kSecond) << "the other holder's DTS moved";
    EXPECT_EQ(GST_BUFFER_FLAGS(in), 0u);
    gst_buffer_unref(out);
    gst_buffer_unref(in);
    TearDown();
    SetUp();
  }
}

// An unset PTS stays unset; adding to it would wrap around to a bogus time
// just under the delay.
TEST_F(Wired, DelayLeavesAnUnsetPtsUnset)
{
  adjust.av_delay = 500;
  wire("identity name=a_delay", attach_delay, kAudioCaps);
  GstBuffer *out = push(static_cast<int64_t>(GST_CLOCK_TIME_NONE));
  EXPECT_EQ(GST_BUFFER_PTS(out), GST_CLOCK_TIME_NONE);
  gst_buffer_unref(out);
}

// ---- PTS jitter remover ----

struct Frame {
  int64_t in;
  int64_t out;
  bool droppable;
};

struct FixupCase {
  const char *what;
  const char *caps;  // nullptr: no caps event at all
  std::vector<Frame> frames;
  std::string stdout_text;
};

const std::string kLine25 = "cb_ptsfixup: framerate: 25 / 1, period is 40000000\n";

TEST_F(Wired, PtsFixupTable)
{
  const FixupCase cases[] = {
      {"worked example",
       "video/x-raw,framerate=25/1",
       {{1000000000, 1000000000, false},
        {1040000000, 1040000000, false},
        {1040000000, 1079880000, false},
        {1080000000, 1119760360, false}},
       kLine25},
      {"exactly one period apart",
       "video/x-raw,framerate=25/1",
       {{2000000000, 2000000000, false},
        {2040000000, 2040000000, false},
        {2080000000, 2080000000, false},
        {2120000000, 2120000000, false},
        {2160000000, 2160000000, false}},
       kLine25},
      // after a repeat the output stays about a period ahead of the input
      {"repeated pts",
       "video/x-raw,framerate=25/1",
       {{1000000000, 1000000000, false},
        {1040000000, 1040000000, false},
        {1040000000, 1079880000, false},
        {1080000000, 1119760360, false},
        {1120000000, 1159641079, false},
        {1160000000, 1199522156, false}},
       kLine25},
      {"three periods ahead skips a slot",
       "video/x-raw,framerate=25/1",
       {{1000000000, 1000000000, false},
        {1040000000, 1040000000, false},
        {1160000000, 1120480000, false}},
       kLine25},
      // the droppable frame keeps its PTS, the next one is placed from the
      // last output and measured from the dropped frame's PTS
      {"behind is droppable",
       "video/x-raw,framerate=25/1",
       {{1000000000, 1000000000, false},
        {1040000000, 1040000000, false},
        {1000000000, 1000000000, true},
        {1080000000, 1079880721, false}},
       kLine25},
      {"first pts 0 starts twice",
       "video/x-raw,framerate=25/1",
       {{0, 0, false}, {40000000, 40000000, false}, {80000000, 80000000, false}},
       kLine25 + kLine25},
      {"frame rate 0/1",
       "video/x-raw,framerate=0/1",
       {{1000000000, 1000000000, false},
        {1040000000, 1020040000, false},
        {1080000000, 1050234640, false}},
       "cb_ptsfixup: framerate: 0 / 1, period is 0\n"},
      {"30000/1001",
       "video/x-raw,framerate=30000/1001",
       {{1000000000, 1000000000, false}, {1033366666, 1033366666, false}},
       "cb_ptsfixup: framerate: 30000 / 1001, period is 33366666\n"},
      {"60/1",
       "video/x-h264,stream-format=byte-stream,framerate=60/1",
       {{1000000000, 1000000000, false}, {1016666666, 1016666666, false}},
       "cb_ptsfixup: framerate: 60 / 1, period is 16666666\n"},
      {"caps without a frame rate",
       "video/x-raw,width=320,height=240",
       {{1000000000, 1000000000, false},
        {1040000000, 1040000000, false},
        {1040000000, 1040000000, false},
        {1000000000, 1000000000, false}},
       ""},
      {"frame rate that is no fraction",
       "video/x-raw,framerate=(int)25",
       {{1000000000, 1000000000, false}, {1040000000, 1040000000, false}},
       ""},
  };
  for (const FixupCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wire("identity name=ptsfixup", attach_ptsfixup), "");
    if (c.caps != nullptr)
      gst_harness_set_src_caps_str(h, c.caps);
    testing::internal::CaptureStdout();
    for (const Frame &f : c.frames) {
      SCOPED_TRACE(f.in);
      GstBuffer *out = push(f.in, 5 * kSecond);
      EXPECT_EQ(GST_BUFFER_PTS(out), static_cast<GstClockTime>(f.out));
      EXPECT_EQ(GST_BUFFER_DTS(out), 0u);
      EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DROPPABLE), f.droppable);
      EXPECT_EQ(GST_BUFFER_DURATION(out), static_cast<GstClockTime>(20 * kMs));
      gst_buffer_unref(out);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdout_text);
    TearDown();
    SetUp();
  }
}

TEST_F(Wired, BehindFrameKeepsPtsAndTakesPrevPts)
{
  wire("identity name=ptsfixup", attach_ptsfixup);
  gst_harness_set_src_caps_str(h, "video/x-raw,framerate=25/1");
  testing::internal::CaptureStdout();
  gst_buffer_unref(push(1000000000));
  gst_buffer_unref(push(1040000000));
  GstBuffer *out = push(1039999998);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DROPPABLE));
  EXPECT_EQ(GST_BUFFER_PTS(out), 1039999998u);
  EXPECT_EQ(GST_BUFFER_DTS(out), 0u);
  gst_buffer_unref(out);
  PtsFixupState s = adjust.fixup;
  EXPECT_EQ(s.pts, 1040000000);
  EXPECT_EQ(s.prev_pts, 1039999998);
  EXPECT_EQ(s.period, 39880000);
}

// Frames that come before any caps pass with DTS 0 and their own PTS; the
// first frame after caps arrive starts the remover.
TEST_F(Wired, NoCapsYetThenCaps)
{
  wire("identity name=ptsfixup", attach_ptsfixup);
  gst_harness_push_event(h, gst_event_new_stream_start("no-caps"));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_harness_push_event(h, gst_event_new_segment(&segment));
  testing::internal::CaptureStdout();
  for (int64_t pts : {1000000000, 1000000000, 900000000}) {
    GstBuffer *out = push(pts, 7 * kSecond);
    EXPECT_EQ(GST_BUFFER_PTS(out), static_cast<GstClockTime>(pts));
    EXPECT_EQ(GST_BUFFER_DTS(out), 0u);
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DROPPABLE));
    gst_buffer_unref(out);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(adjust.fixup.pts, 0);
  EXPECT_EQ(adjust.fixup.prev_pts, 900000000);

  // caps may only come before a segment: flush to start the stream over
  gst_harness_push_event(h, gst_event_new_flush_start());
  gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
  gst_harness_set_src_caps_str(h, "video/x-raw,framerate=25/1");
  testing::internal::CaptureStdout();
  gst_buffer_unref(push(2000000000));
  gst_buffer_unref(push(2040000000));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kLine25);
  EXPECT_EQ(adjust.fixup.pts, 2040000000);
}

// A later renegotiation does not restart the remover.
TEST_F(Wired, NewCapsDoNotRestart)
{
  wire("identity name=ptsfixup", attach_ptsfixup);
  gst_harness_set_src_caps_str(h, "video/x-raw,framerate=25/1");
  testing::internal::CaptureStdout();
  gst_buffer_unref(push(1000000000));
  gst_harness_set_src_caps_str(h, "video/x-raw,framerate=60/1");
  gst_buffer_unref(push(1040000000));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kLine25);
  EXPECT_EQ(adjust.fixup.period, kPeriod25);
}

TEST_F(Wired, MissingPtsfixupIsReportedAndFramesPassUnchanged)
{
  const char *launches[] = {"identity name=other", "queue name=ptsfixup"};
  for (const char *launch : launches) {
    SCOPED_TRACE(launch);
    EXPECT_EQ(wire(launch, attach_ptsfixup),
              "Failed to get a ptsfixup element from the pipeline, not removing PTS jitter\n");
    gst_harness_set_src_caps_str(h, "video/x-raw,framerate=25/1");
    GstBuffer *out = push(kSecond, 3 * kSecond);
    EXPECT_EQ(GST_BUFFER_PTS(out), static_cast<GstClockTime>(kSecond));
    EXPECT_EQ(GST_BUFFER_DTS(out), static_cast<GstClockTime>(3 * kSecond));
    gst_buffer_unref(out);
    EXPECT_EQ(adjust.fixup.pts, 0);
    TearDown();
    SetUp();
  }
}

// Delay and remover in one video chain, in main's wiring order: the remover
// sees the delayed PTS.
TEST_F(Wired, DelayThenPtsFixupInOneChain)
{
  adjust.av_delay = -300;
  g_autoptr(GError) error = nullptr;
  bin = gst_parse_bin_from_description("identity name=v_delay ! identity name=ptsfixup", TRUE, &error);
  ASSERT_NE(bin, nullptr);
  gst_object_ref_sink(bin);
  testing::internal::CaptureStderr();
  attach_delay(adjust, bin);
  attach_ptsfixup(adjust, bin);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "A-V delay: -300 ms\n");
  h = gst_harness_new_empty();
  gst_harness_add_element_full(h, bin, &harness_src, "sink", &harness_sink, "src");
  gst_harness_play(h);
  gst_harness_set_src_caps_str(h, "video/x-raw,framerate=25/1");
  testing::internal::CaptureStdout();
  GstBuffer *out = push(kSecond, kSecond);
  EXPECT_EQ(GST_BUFFER_PTS(out), static_cast<GstClockTime>(kSecond + 300 * kMs));
  EXPECT_EQ(GST_BUFFER_DTS(out), 0u);
  gst_buffer_unref(out);
  out = push(kSecond + kPeriod25);
  EXPECT_EQ(GST_BUFFER_PTS(out), static_cast<GstClockTime>(kSecond + 300 * kMs + kPeriod25));
  gst_buffer_unref(out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kLine25);
  EXPECT_EQ(adjust.fixup.pts, kSecond + 300 * kMs + kPeriod25);
}

} // namespace
