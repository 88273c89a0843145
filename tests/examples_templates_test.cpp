// Tests of the example pipeline files as text: they parse, use known elements and name what korvanta drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include <gst/gst.h>

#include "encoder_rate.hpp"
#include "test_support.hpp"
#include "users_support.hpp"

namespace fs = std::filesystem;

static const std::string kPipelines = std::string(KORVANTA_SOURCE_DIR) + "/examples/pipelines";

// The launch text of a template: its lines without the comment header.
static std::string without_comments(const std::string &text)
{
  std::stringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.empty() || line[0] != '#')
      out += line + "\n";
  return out;
}

// ---- hardware templates

// korvanta divides the bitrate by 1 for venc_bps and by 1000 for venc_kbps:
// the name must match the unit of the encoder's rate, or the stream runs a
// thousand times off. The unit of "bitrate" is read from the property's
// description where it names one; "bps" and the V4L2 control in
// "extra-controls" are bit/s.
static void expect_driveable_encoder(GstElement *pipeline)
{
  for (const char *name : {"venc_bps", "venc_kbps"}) {
    g_autoptr(GstElement) encoder = gst_bin_get_by_name(GST_BIN(pipeline), name);
    if (!encoder)
      continue;
    EncoderRateWay way = encoder_rate_way(encoder);
    ASSERT_NE(way, EncoderRateWay::none) << name << " has no bitrate, bps or extra-controls property";
    if (way != EncoderRateWay::bitrate) {
      EXPECT_STREQ(name, "venc_bps") << encoder_rate_property(way);
      continue;
    }
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "bitrate");
    EXPECT_TRUE(pspec->flags & GST_PARAM_MUTABLE_PLAYING) << name << ": bitrate cannot change while playing";
    std::string blurb = g_param_spec_get_blurb(pspec);
    std::transform(blurb.begin(), blurb.end(), blurb.begin(), ::tolower);
    bool says_kbit = blurb.find("kbit") != std::string::npos || blurb.find("kbps") != std::string::npos;
    bool says_bit = blurb.find("bits per second") != std::string::npos || blurb.find("bit/s") != std::string::npos ||
                    blurb.find("bps") != std::string::npos;
    if (says_kbit) {
      EXPECT_STREQ(name, "venc_kbps") << blurb;
    } else if (says_bit) {
      EXPECT_STREQ(name, "venc_bps") << blurb;
    }
  }
}

// Elements of capture devices and hardware encoders; a template may use
// them although this machine lacks them. Anything else must exist.
static const std::set<std::string> kPlatformElements = {
    "v4l2src", "alsasrc", "v4l2h264enc", "vapostproc", "vah264enc", "vaapipostproc",
    "vaapih264enc", "nvvidconv", "nvv4l2h264enc", "mpph264enc",
};

TEST(ExampleTemplates, OneForEachHardwareEncoder)
{
  std::vector<std::string> expected = {"jetson-nvv4l2h264enc.template", "rockchip-mpph264enc.template",
                                       "rpi-v4l2h264enc.template", "vaapi-vah264enc.template"};
  EXPECT_EQ(files_with_suffix(kPipelines, ".template"), expected);
}

class PipelineTemplate : public ::testing::TestWithParam<std::string> {};

TEST_P(PipelineTemplate, ParsesWithTheNamedElements)
{
  gst_init(nullptr, nullptr);
  std::string text = read_file(kPipelines + "/" + GetParam());
  ASSERT_FALSE(text.empty());
  std::string launch = without_comments(text);
  ASSERT_EQ(launch.find('#'), std::string::npos) << "a comment line inside the launch text";

  std::vector<std::string> missing = missing_elements(launch);
  for (const auto &m : missing)
    EXPECT_TRUE(kPlatformElements.count(m)) << "unknown element " << m;

  // The parser leaves out missing elements but still rejects bad syntax.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(launch.c_str(), &error);
  ASSERT_NE(pipeline, nullptr);
  if (missing.empty()) {
    EXPECT_EQ(error, nullptr) << error->message;
  } else {
    EXPECT_TRUE(error && error->code == GST_PARSE_ERROR_NO_SUCH_ELEMENT) << (error ? error->message : "");
  }
  ASSERT_TRUE(GST_IS_BIN(pipeline));

  for (const char *name : {"appsink", "ptsfixup", "a_delay", "v_delay", "overlay"}) {
    g_autoptr(GstElement) e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    EXPECT_NE(e, nullptr) << name;
  }
  g_autoptr(GstElement) overlay = gst_bin_get_by_name(GST_BIN(pipeline), "overlay");
  if (overlay) {
    EXPECT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(overlay), "location"), nullptr)
        << "the templates show the network overlay";
  }

  // Every hardware family adapts: its encoder carries one of the names,
  // whether or not this machine has it.
  bool named = launch.find("name=venc_bps") != std::string::npos || launch.find("name=venc_kbps") != std::string::npos;
  EXPECT_TRUE(named) << "the encoder is not named for bitrate control";

  // On a machine that has the encoder, it must be driveable as named.
  expect_driveable_encoder(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Examples, PipelineTemplate, ::testing::ValuesIn(files_with_suffix(kPipelines, ".template")),
                         [](const auto &info) { return test_name(info.param); });


// The runnable files need nothing but this machine's plug-ins and name every
// element that korvanta drives, the encoder under the name of its unit.
class RunnableFile : public ::testing::TestWithParam<std::string> {};

TEST_P(RunnableFile, ParsesWithEveryDrivenElement)
{
  gst_init(nullptr, nullptr);
  std::string text = read_file(kPipelines + "/" + GetParam());
  ASSERT_FALSE(text.empty());
  auto missing = missing_elements(text);
  if (!missing.empty())
    GTEST_SKIP() << "missing GStreamer element " << missing.front();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(text.c_str(), &error);
  ASSERT_NE(pipeline, nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_TRUE(GST_IS_BIN(pipeline));

  for (const char *name : {"a_delay", "v_delay", "ptsfixup"}) {
    g_autoptr(GstElement) e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(e), "signal-handoffs"), nullptr) << name;
  }
  g_autoptr(GstElement) sink = gst_bin_get_by_name(GST_BIN(pipeline), "appsink");
  ASSERT_NE(sink, nullptr);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(sink), "GstAppSink");
  g_autoptr(GstElement) overlay = gst_bin_get_by_name(GST_BIN(pipeline), "overlay");
  ASSERT_NE(overlay, nullptr);
  GObjectClass *overlay_class = G_OBJECT_GET_CLASS(overlay);
  EXPECT_TRUE(g_object_class_find_property(overlay_class, "location") ||
              g_object_class_find_property(overlay_class, "text"));

  g_autoptr(GstElement) bps = gst_bin_get_by_name(GST_BIN(pipeline), "venc_bps");
  g_autoptr(GstElement) kbps = gst_bin_get_by_name(GST_BIN(pipeline), "venc_kbps");
  EXPECT_TRUE((bps != nullptr) != (kbps != nullptr)) << "exactly one encoder name";
  expect_driveable_encoder(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Examples, RunnableFile, ::testing::ValuesIn(files_with_suffix(kPipelines, ".pipeline")),
                         [](const auto &info) { return test_name(info.param); });
