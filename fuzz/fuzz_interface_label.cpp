// Fuzz target: interface registration (name, label with colour, sysfs values), colour parsing and trimming.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <glib.h>

#include "fuzz_support.hpp"
#include "interfaces.hpp"
#include "text_util.hpp"

// The input is up to four NUL-separated parts: interface name, label text,
// the carrier file and the transmit counter file of the interface "fz0"
// below a fake sysfs root. The first part also goes to the colour parser and
// the trimmer on its own.

namespace {

struct Parts {
  std::string part[4];
};

Parts split(const uint8_t *data, size_t size)
{
  Parts parts;
  int index = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0' && index < 3)
      ++index;
    else
      parts.part[index].push_back(static_cast<char>(data[i]));
  }
  return parts;
}

bool is_white(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool hex(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void check_trim(const std::string &input)
{
  std::string copy = input.substr(0, input.find('\0'));
  std::string before = copy;
  char *start = trim_whitespace(copy.data());
  FUZZ_CHECK(start >= copy.data() && start <= copy.data() + copy.size());
  size_t len = strlen(start);
  if (len > 0)
    FUZZ_CHECK(!is_white(start[0]) && !is_white(start[len - 1]));
  // What is left is the input without its white ends, nothing else.
  size_t first = 0;
  while (first < before.size() && is_white(before[first]))
    ++first;
  size_t last = before.size();
  while (last > first && is_white(before[last - 1]))
    --last;
  FUZZ_CHECK(std::string(start) == before.substr(first, last - first));
}

void check_color(const std::string &input)
{
  std::string text = input.substr(0, input.find('\0'));
  const char *digits = text.c_str();
  if (*digits == '#')
    ++digits;
  bool expect = strlen(digits) == 6;
  for (int i = 0; expect && i < 6; ++i)
    expect = hex(digits[i]);

  double red = -1, green = -2, blue = -3;
  bool ok = parse_hex_color(text.c_str(), &red, &green, &blue);
  FUZZ_CHECK(ok == expect);
  if (!ok) {
    FUZZ_CHECK(red == -1 && green == -2 && blue == -3);
    return;
  }
  unsigned value = static_cast<unsigned>(strtoul(std::string(digits, 6).c_str(), nullptr, 16));
  FUZZ_CHECK(red == ((value >> 16) & 0xff) / 255.0);
  FUZZ_CHECK(green == ((value >> 8) & 0xff) / 255.0);
  FUZZ_CHECK(blue == (value & 0xff) / 255.0);
}

const std::string &sysfs_root()
{
  static std::string root;
  if (root.empty()) {
    root = fuzz_scratch_dir() + "/net";
    std::filesystem::create_directories(root + "/fz0/statistics");
  }
  return root;
}

void check_registration(const Parts &parts)
{
  const std::string &root = sysfs_root();
  fuzz_write_file("net/fz0/carrier", reinterpret_cast<const uint8_t *>(parts.part[2].data()),
                  parts.part[2].size());
  fuzz_write_file("net/fz0/statistics/tx_bytes", reinterpret_cast<const uint8_t *>(parts.part[3].data()),
                  parts.part[3].size());

  NetOverlayRegistry registry;
  const char *name = parts.part[0].c_str();
  const char *label = parts.part[1].c_str();
  add_net_overlay_interface(registry, name, label, root.c_str());
  FUZZ_CHECK(registry.net_overlay_interface_count == 0 || registry.net_overlay_interface_count == 1);
  if (registry.net_overlay_interface_count == 0)
    return;

  const NetOverlayInterface &entry = registry.net_overlay_interfaces[0];
  FUZZ_CHECK(memchr(entry.name, '\0', sizeof entry.name) != nullptr);
  FUZZ_CHECK(strcmp(entry.name, name) == 0);
  FUZZ_CHECK(memchr(entry.label, '\0', sizeof entry.label) != nullptr);
  FUZZ_CHECK(entry.red >= 0 && entry.red <= 1 && entry.green >= 0 && entry.green <= 1 &&
             entry.blue >= 0 && entry.blue <= 1);
  if (g_utf8_validate(label, -1, nullptr))
    FUZZ_CHECK(g_utf8_validate(entry.label, -1, nullptr));
  // A second registration of the same name changes nothing.
  add_net_overlay_interface(registry, name, "other", root.c_str());
  FUZZ_CHECK(registry.net_overlay_interface_count == 1);

  // A sampling pass over whatever the counter files hold stays in bounds.
  sample_net_overlay_interfaces(registry, 20, root.c_str());
  FUZZ_CHECK(registry.active_sample_count >= 0 && registry.active_sample_count <= 1);
  for (int i = 0; i < registry.active_sample_count; ++i) {
    FUZZ_CHECK(registry.active_samples[i].interface_index == 0);
    FUZZ_CHECK(registry.active_samples[i].rate_mbps >= 0);
    FUZZ_CHECK(registry.active_samples[i].share_percent >= 0 && registry.active_samples[i].share_percent <= 100.0001);
  }
  FUZZ_CHECK(registry.total_mbps >= 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  Parts parts = split(data, size);
  check_trim(parts.part[0]);
  check_trim(parts.part[1]);
  check_color(parts.part[0]);
  check_color(parts.part[1]);
  check_registration(parts);
  return 0;
}
