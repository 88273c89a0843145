// The parsed pipeline's shape, in this process: what the parser's result becomes, and which
// descriptions can never run (refused) while every one that could run is kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <gst/gst.h>

#include "pipeline_shape.hpp"
#include "test_support.hpp"

namespace {

const testing::Environment *const gst_environment = testing::AddGlobalTestEnvironment(new GstEnvironment);

const std::string kNoSource = "The pipeline has no source element, nothing can produce data, exiting\n";

std::string never_start(const std::string &sink)
{
  return "The pipeline can never start: no source feeds its sink " + sink + ", exiting\n";
}

struct ShapeCase {
  const char *name;
  std::string description;
  bool adopted;      // a pipeline comes out of adopt_parsed
  std::string fault; // pipeline_never_runs, when adopted
  std::vector<std::string> factories = {};
};

void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.name; }

class PipelineShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(PipelineShape, RefusedOnlyWhenItCanNeverRun)
{
  const ShapeCase &c = GetParam();
  if (!have_elements(c.factories))
    GTEST_SKIP() << missing_element(c.factories) << " is not installed";
  GError *error = nullptr;
  GstElement *parsed = gst_parse_launch(c.description.c_str(), &error);
  GstElement *pipeline = adopt_parsed(parsed, error);
  g_clear_error(&error);
  ASSERT_EQ(pipeline != nullptr, c.adopted);
  if (pipeline == nullptr)
    return;
  EXPECT_TRUE(GST_IS_PIPELINE(pipeline));
  EXPECT_EQ(pipeline_never_runs(pipeline), c.fault);
  gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, PipelineShape,
    testing::Values(
        // Pipelines that run, whatever they look like.
        ShapeCase{"Chain", "fakesrc ! fakesink", true, ""},
        ShapeCase{"LoneSource", "fakesrc", true, ""},
        ShapeCase{"TopLevelBin", "( fakesrc ! fakesink )", true, ""},
        ShapeCase{"ChainThroughBins", "fakesrc ! ( identity ! ( queue ) ) ! fakesink", true, ""},
        ShapeCase{"TeeWithADeadBranch", "fakesrc ! tee name=t t. ! queue ! fakesink t. ! queue", true, ""},
        ShapeCase{"IdleElementBesideAChain", "fakesrc ! fakesink  identity", true, ""},
        // A muxer's inputs are requested, a decoder's outputs come later: not judged.
        ShapeCase{"MuxerWithoutInputs", "mpegtsmux ! fakesink", true, "", {"mpegtsmux"}},
        ShapeCase{"LinkMadeLater", "fakesrc ! decodebin name=d  fakesink  d. ! fakesink", true, "", {"decodebin"}},
        // Bins that build themselves have ghost pads without target until READY.
        ShapeCase{"SelfBuildingOverlayBin", "videotestsrc ! subtitleoverlay ! fakesink", true, "",
                  {"videotestsrc", "subtitleoverlay"}},
        ShapeCase{"SelfBuildingConverterBin", "videotestsrc ! autovideoconvert ! fakesink", true, "",
                  {"videotestsrc", "autovideoconvert"}},
        // A sink that does not preroll holds nothing up, fed or not.
        ShapeCase{"UnfedSinkWithoutPreroll", "videotestsrc ! videoconvert ! fakesink  fakesink async=false", true,
                  "", {"videotestsrc", "videoconvert"}},
        // A live source streams past a sink nothing feeds.
        ShapeCase{"LiveSourceBesideAnUnfedSink", "fakesrc is-live=true ! fakesink  fakesink", true, ""},
        // Pipelines that can never run.
        ShapeCase{"SinkAlone", "fakesink", true, kNoSource},
        ShapeCase{"ChainWithoutSource", "queue ! identity ! fakesink", true, kNoSource},
        ShapeCase{"UnfedSinkBesideAChain", "fakesrc ! fakesink  fakesink name=lonely", true, never_start("lonely")},
        ShapeCase{"UnfedChainBesideAChain", "fakesrc ! fakesink  queue ! fakesink name=lonely", true,
                  never_start("lonely")},
        ShapeCase{"DanglingLinkInABin", "( fakesrc ! identity ! fakesink name=s ) s. ! fakesink", true,
                  never_start("fakesink0")},
        ShapeCase{"MissingElementInTheChain", "fakesrc ! korvanta_no_such_element ! fakesink", true,
                  never_start("fakesink0")},
        // The leftovers of a refused description are no pipeline.
        ShapeCase{"LoneElementWithAnError", "korvanta_no_such_element ! fakesink", false, ""},
        ShapeCase{"BinWithASyntaxError", "( fakesrc ! )", false, ""}),
    [](const testing::TestParamInfo<ShapeCase> &info) { return std::string(info.param.name); });

} // namespace
