// Tests of the shipped overlay configuration files: every line takes effect as the comments say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "interfaces.hpp"
#include "overlay_config.hpp"
#include "users_support.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;

namespace fs = std::filesystem;

static const std::string kOverlays = std::string(KORVANTA_SOURCE_DIR) + "/examples/overlay";

struct OverlayExample {
  const char *file;
  int layout, position, value_mode;
  uint64_t update_ms;
  const char *total_label;
  double inner_opacity;
  int show_total, show_total_values, show_temperature;
  std::vector<std::string> interfaces; // in the file's order
  std::vector<std::string> labels;
};

// A value that no example sets; a setting that a file leaves out keeps it.
constexpr int kUnset = 7;

static const OverlayExample kOverlayExamples[] = {
    // The temperature belongs to the bars layout only.
    {"circles.conf", 0, 3, 0, 1000, "Total", 0.40, 1, 1, kUnset,
     {"eth0", "wlan0", "wwan0", "wwan1", "usb0"}, {"LAN", "WiFi", "LTE 1", "LTE 2", "Phone"}},
    {"bars.conf", 1, 0, 1, 2000, "Gesamt", 0.55, 1, 1, 1,
     {"eth0", "wwan0", "wwan1", "wwan2"}, {"Kabel", "Modem 1", "Modem 2", "Modem 3"}},
};

TEST(ExampleOverlays, EveryFileIsListedHere)
{
  std::vector<std::string> listed;
  for (const auto &e : kOverlayExamples)
    listed.push_back(e.file);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(files_with_suffix(kOverlays, ".conf"), listed);
}

static void PrintTo(const OverlayExample &e, std::ostream *os) { *os << e.file; }

class OverlayConfigExample : public ::testing::TestWithParam<OverlayExample> {};

// Every setting line of the example takes effect: a misspelt key or value
// would be skipped without a word, and the user would never know why.
TEST_P(OverlayConfigExample, LoadsAsItsCommentsSay)
{
  const OverlayExample &e = GetParam();
  // Start from values that no example uses, so each one must be set by the file.
  settings.net_overlay_layout = kUnset;
  settings.net_overlay_position = kUnset;
  settings.net_overlay_value_mode = kUnset;
  settings.net_overlay_update_ms = kUnset;
  strcpy(settings.net_overlay_total_label, "unset");
  settings.net_overlay_inner_opacity = 0.07;
  settings.net_overlay_show_total = settings.net_overlay_show_total_values = settings.net_overlay_show_temperature = kUnset;
  settings.net_overlay_total_red = settings.net_overlay_text_red = kUnset;
  registry.net_overlay_interface_count = 0;

  load_net_overlay_config(settings, registry, (kOverlays + "/" + e.file).c_str());

  EXPECT_EQ(settings.net_overlay_layout, e.layout);
  EXPECT_EQ(settings.net_overlay_position, e.position);
  EXPECT_EQ(settings.net_overlay_value_mode, e.value_mode);
  EXPECT_EQ(settings.net_overlay_update_ms, e.update_ms);
  EXPECT_STREQ(settings.net_overlay_total_label, e.total_label);
  EXPECT_NEAR(settings.net_overlay_inner_opacity, e.inner_opacity, 1e-9);
  EXPECT_EQ(settings.net_overlay_show_total, e.show_total);
  EXPECT_EQ(settings.net_overlay_show_total_values, e.show_total_values);
  EXPECT_EQ(settings.net_overlay_show_temperature, e.show_temperature);
  EXPECT_LE(settings.net_overlay_total_red, 1.0) << "total colour not set";
  EXPECT_LE(settings.net_overlay_text_red, 1.0) << "text colour not set";
  ASSERT_EQ(registry.net_overlay_interface_count, static_cast<int>(e.interfaces.size()));
  for (size_t i = 0; i < e.interfaces.size(); ++i) {
    EXPECT_STREQ(registry.net_overlay_interfaces[i].name, e.interfaces[i].c_str());
    EXPECT_STREQ(registry.net_overlay_interfaces[i].label, e.labels[i].c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, OverlayConfigExample, ::testing::ValuesIn(kOverlayExamples),
                         [](const auto &info) { return test_name(info.param.file); });
