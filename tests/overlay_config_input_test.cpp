// Overlay configuration input that used to break start-up or the image: a file that is not a
// regular file, and labels with invalid UTF-8 drawn by both layouts.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bars_layout.hpp"
#include "circles_layout.hpp"
#include "interfaces.hpp"
#include "overlay_config.hpp"
#include "overlay_image_support.hpp"
#include "test_support.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;
[[maybe_unused]] static const OverlayLook look{settings, registry};

namespace {

constexpr Rgba kRed{1, 0, 0, 1};
constexpr Rgba kGreen{0, 1, 0, 1};
constexpr Rgba kBlue{0, 0, 1, 1};

const std::string kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// An empty sysfs tree, so that reading the configuration looks at no real interface.
std::string empty_sysfs()
{
  std::string root = scratch_dir() + "/sysfs-empty-" + std::to_string(getpid());
  std::filesystem::create_directories(root);
  return root;
}

// Loads the configuration in a child process, so that a load that never returns fails the
// test instead of hanging it; true when the child finished within wait_ms(timeout_ms).
bool load_returns_within(const std::string &path, int timeout_ms)
{
  pid_t pid = fork();
  if (pid == 0) {
    load_net_overlay_config(settings, registry, path.c_str(), empty_sysfs().c_str());
    _exit(registry.net_overlay_interface_count == 0 && strcmp(settings.net_overlay_total_label, "Gesamt") == 0 ? 0 : 3);
  }
  long deadline = now_ms() + wait_ms(timeout_ms);
  int status = 0;
  while (now_ms() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

class OverlayConfigInput : public ::testing::Test {
protected:
  void SetUp() override { reset_overlay_settings(settings, registry); }
  void TearDown() override { reset_overlay_settings(settings, registry); }
};

} // namespace

// Not a regular file: like a missing one, the defaults stand, and the load returns at once.
TEST_F(OverlayConfigInput, SymlinkToDevZeroKeepsTheDefaults)
{
  std::string link = scratch_dir() + "/zero.conf";
  unlink(link.c_str());
  ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
  EXPECT_TRUE(load_returns_within(link, 5000));
}

TEST_F(OverlayConfigInput, FifoWithoutWriterKeepsTheDefaults)
{
  std::string fifo = scratch_dir() + "/fifo.conf";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(load_returns_within(fifo, 5000));
}

TEST_F(OverlayConfigInput, SymlinkToARegularFileIsRead)
{
  std::string target = write_temp_file("target.conf", "@total_label = Total\n");
  std::string link = scratch_dir() + "/link.conf";
  unlink(link.c_str());
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  load_net_overlay_config(settings, registry, link.c_str(), empty_sysfs().c_str());
  EXPECT_STREQ(settings.net_overlay_total_label, "Total");
}

// Invalid bytes are replaced when the labels are read; what is valid stays as it is, and the
// cut to the label's size keeps whole characters.
TEST_F(OverlayConfigInput, LabelsAreMadeValidWhenRead)
{
  std::string text = "@total_label = Gesamt\xFF\n"
                     "eth0 = LAN\n"
                     "eth1 = Bad\xFF\xFELabel | #ff0000\n"
                     "eth2 = Gr\xC3\xBC\xC3\x9F" "e\n"          // valid UTF-8 stays
                     "eth3 = " + std::string(28, 'a') + "\xFF\xFF\n" // two replacements do not fit in 31 bytes
                     "eth4 = cut\xE2\x82\n";                    // a sequence cut short: each byte replaced
  load_net_overlay_config(settings, registry, write_temp_file("utf8.conf", text).c_str(), empty_sysfs().c_str());
  ASSERT_EQ(registry.net_overlay_interface_count, 5);
  EXPECT_EQ(std::string(settings.net_overlay_total_label), "Gesamt" + kReplacement);
  EXPECT_STREQ(registry.net_overlay_interfaces[0].label, "LAN");
  EXPECT_EQ(std::string(registry.net_overlay_interfaces[1].label), "Bad" + kReplacement + kReplacement + "Label");
  // the colour after the bar is still read
  EXPECT_DOUBLE_EQ(registry.net_overlay_interfaces[1].red, 1.0);
  EXPECT_DOUBLE_EQ(registry.net_overlay_interfaces[1].green, 0.0);
  EXPECT_STREQ(registry.net_overlay_interfaces[2].label, "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(std::string(registry.net_overlay_interfaces[3].label), std::string(28, 'a') + kReplacement);
  EXPECT_EQ(std::string(registry.net_overlay_interfaces[4].label), "cut" + kReplacement + kReplacement);
  for (int i = 0; i < registry.net_overlay_interface_count; ++i)
    EXPECT_TRUE(g_utf8_validate(registry.net_overlay_interfaces[i].label, -1, nullptr)) << i;
}

// One bad label in the middle: both layouts still draw everything else, the bad label's own
// tile or row included. Before, cairo stopped drawing at the bad text.
class BadLabelImage : public OverlayConfigInput {
protected:
  void SetUp() override
  {
    OverlayConfigInput::SetUp();
    std::string text = "@text_color = #00ff00\n"
                       "@total_color = #0000ff\n"
                       "eth0 = LAN | #ff0000\n"
                       "eth1 = Bad\xFF\xFELabel | #ff0000\n"
                       "eth2 = LTE | #ff0000\n";
    load_net_overlay_config(settings, registry, write_temp_file("bad-label.conf", text).c_str(), empty_sysfs().c_str());
    ASSERT_EQ(registry.net_overlay_interface_count, 3);
    for (int i = 0; i < 3; ++i)
      samples[i] = {i, 1.0, i == 1 ? 40.0 : 30.0};
  }

  InterfaceSample samples[kMaxInterfaces]{};
};

TEST_F(BadLabelImage, CirclesDrawEveryTileAndTheTotal)
{
  std::string path = scratch_dir() + "/bad-label-circles.png";
  ASSERT_TRUE(render_net_overlay_circles(look, path.c_str(), samples, 3, 3.3, 48));
  Image image = read_png(path);
  ASSERT_TRUE(image.valid());
  CirclesGeometry g = circles_geometry(3, 1, 0);
  ASSERT_EQ(g.tiles, 4);
  int left, top, right, bottom;
  for (int k = 0; k < 4; ++k) {
    int x0 = static_cast<int>(g.cx[k]) - kCircleTile / 2, x1 = x0 + kCircleTile;
    int y0 = static_cast<int>(g.cy[k]) - kCircleTile / 2;
    // the label below the ring, in the text colour
    EXPECT_TRUE(image.ink_box(kGreen, 0.3, x0, static_cast<int>(g.label_y[k]) - 16, x1,
                              static_cast<int>(g.label_y[k]) + 4, &left, &top, &right, &bottom))
        << "label of tile " << k;
    // the arc of an interface (its colour), the full ring of the total
    EXPECT_TRUE(image.ink_box(k < 3 ? kRed : kBlue, 0.3, x0, y0, x1, y0 + 80, &left, &top, &right, &bottom))
        << "ring of tile " << k;
  }
}

TEST_F(BadLabelImage, BarsDrawEveryRow)
{
  std::string path = scratch_dir() + "/bad-label-bars.png";
  std::string thermal = write_temp_file("thermal", "45000\n");
  ASSERT_TRUE(render_net_overlay_bars(look, path.c_str(), samples, 3, 3.3, 48, thermal.c_str()));
  Image image = read_png(path);
  ASSERT_TRUE(image.valid());
  BarsGeometry g = bars_geometry(3, 1, 0);
  int left, top, right, bottom;
  for (int j = 0; j < 3; ++j) {
    int y0 = g.header_height + 24 * j, y1 = y0 + 24;
    EXPECT_TRUE(image.ink_box(kGreen, 0.3, 4, y0, 110, y1, &left, &top, &right, &bottom)) << "label of row " << j;
    EXPECT_TRUE(image.ink_box(kRed, 0.3, 112, y0, 280, y1, &left, &top, &right, &bottom)) << "bar of row " << j;
    EXPECT_TRUE(image.ink_box(kGreen, 0.3, 290, y0, 356, y1, &left, &top, &right, &bottom)) << "value of row " << j;
  }
}
