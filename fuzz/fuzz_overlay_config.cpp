// Fuzz target: the overlay configuration reader, on a file and a fake sysfs tree.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <glib.h>

#include "fuzz_support.hpp"
#include "interfaces.hpp"
#include "overlay_config.hpp"

namespace {

// Two interfaces with a carrier and one without, so interface lines reach
// every branch of the registry.
const std::string &fake_sysfs()
{
  // Built on the first call and kept for the whole process, so later inputs read the same tree
  // instead of writing it again.
  static std::string root;
  if (root.empty()) {
    root = fuzz_scratch_dir() + "/net";
    // The wlan0 count is 2^64 - 1, the largest value an unsigned 64-bit counter can hold, so a
    // signed or narrower parse of it would overflow.
    const struct {
      const char *name, *carrier, *tx;
    } devices[] = {{"eth0", "1\n", "123456\n"}, {"wlan0", "1\n", "18446744073709551615\n"}, {"usb0", "0\n", "7\n"}};
    for (const auto &d : devices) {
      std::filesystem::create_directories(root + "/" + d.name);
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file before anything can read it.
      std::ofstream(root + "/" + d.name + "/carrier") << d.carrier;
      std::filesystem::create_directories(root + "/" + d.name + "/statistics");
      std::ofstream(root + "/" + d.name + "/statistics/tx_bytes") << d.tx;
    }
  }
  return root;
}

bool in_unit(double v)
{
  // NaN fails both comparisons, so it counts as out of range.
  return v >= 0.0 && v <= 1.0;
}

bool terminated(const char *text, size_t size)
{
  // The search stops at size, so a text that fills its array without a terminator gives false
  // instead of a read past the end.
  return memchr(text, '\0', size) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  NetOverlaySettings settings;
  NetOverlayRegistry registry;
  std::string path = fuzz_write_file("overlay.conf", data, size);
  load_net_overlay_config(settings, registry, path.c_str(), fake_sysfs().c_str());
  const NetOverlaySettings &s = settings;
  const int net_overlay_interface_count = registry.net_overlay_interface_count;
  const NetOverlayInterface *net_overlay_interfaces = registry.net_overlay_interfaces;

  FUZZ_CHECK(net_overlay_interface_count >= 0 && net_overlay_interface_count <= kMaxInterfaces);
  for (int i = 0; i < net_overlay_interface_count; ++i) {
    const NetOverlayInterface &entry = net_overlay_interfaces[i];
    FUZZ_CHECK(terminated(entry.name, sizeof entry.name) && entry.name[0] != '\0');
    FUZZ_CHECK(terminated(entry.label, sizeof entry.label));
    FUZZ_CHECK(in_unit(entry.red) && in_unit(entry.green) && in_unit(entry.blue));
    FUZZ_CHECK(entry.has_sample == 0 || entry.has_sample == 1);
    for (int j = 0; j < i; ++j)
      FUZZ_CHECK(strcmp(entry.name, net_overlay_interfaces[j].name) != 0);
  }
  FUZZ_CHECK(terminated(s.net_overlay_total_label, sizeof s.net_overlay_total_label));
  FUZZ_CHECK(s.net_overlay_total_label[0] != '\0');
  FUZZ_CHECK(s.net_overlay_update_ms >= 500 && s.net_overlay_update_ms <= 10000);
  FUZZ_CHECK(in_unit(s.net_overlay_inner_opacity));
  FUZZ_CHECK(in_unit(s.net_overlay_total_red) && in_unit(s.net_overlay_total_green) &&
             in_unit(s.net_overlay_total_blue));
  FUZZ_CHECK(in_unit(s.net_overlay_text_red) && in_unit(s.net_overlay_text_green) &&
             in_unit(s.net_overlay_text_blue));
  FUZZ_CHECK(s.net_overlay_show_total == 0 || s.net_overlay_show_total == 1);
  FUZZ_CHECK(s.net_overlay_show_total_values == 0 || s.net_overlay_show_total_values == 1);
  FUZZ_CHECK(s.net_overlay_show_temperature == 0 || s.net_overlay_show_temperature == 1);
  FUZZ_CHECK(s.net_overlay_layout == 0 || s.net_overlay_layout == 1);
  FUZZ_CHECK(s.net_overlay_value_mode >= 0 && s.net_overlay_value_mode <= 2);
  FUZZ_CHECK(s.net_overlay_position >= 0 && s.net_overlay_position <= 3);
  // A label made of valid UTF-8 stays valid when it is cut to fit.
  if (g_utf8_validate(reinterpret_cast<const char *>(data), static_cast<gssize>(size), nullptr)) {
    FUZZ_CHECK(g_utf8_validate(s.net_overlay_total_label, -1, nullptr));
    for (int i = 0; i < net_overlay_interface_count; ++i)
      FUZZ_CHECK(g_utf8_validate(net_overlay_interfaces[i].label, -1, nullptr));
  }
  return 0;
}
