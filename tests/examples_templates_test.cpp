// Tests of the hardware pipeline templates: they parse, name what korvanta drives, and use only known elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include <gst/gst.h>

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
  if (missing.empty())
    EXPECT_EQ(error, nullptr) << error->message;
  else
    EXPECT_TRUE(error && error->code == GST_PARSE_ERROR_NO_SUCH_ELEMENT) << (error ? error->message : "");
  ASSERT_TRUE(GST_IS_BIN(pipeline));

  for (const char *name : {"appsink", "ptsfixup", "a_delay", "overlay"}) {
    g_autoptr(GstElement) e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    EXPECT_NE(e, nullptr) << name;
  }
  g_autoptr(GstElement) overlay = gst_bin_get_by_name(GST_BIN(pipeline), "overlay");
  if (overlay) {
    EXPECT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(overlay), "location"), nullptr)
        << "the templates show the network overlay";
  }

  // On a machine that has the encoder: korvanta must be able to move its
  // bitrate while the pipeline plays.
  for (const char *name : {"venc_bps", "venc_kbps"}) {
    g_autoptr(GstElement) encoder = gst_bin_get_by_name(GST_BIN(pipeline), name);
    if (!encoder)
      continue;
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "bitrate");
    ASSERT_NE(spec, nullptr) << name << " has no bitrate property";
    EXPECT_TRUE(spec->flags & GST_PARAM_MUTABLE_PLAYING) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, PipelineTemplate, ::testing::ValuesIn(files_with_suffix(kPipelines, ".template")),
                         [](const auto &info) { return test_name(info.param); });

