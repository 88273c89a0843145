// Interface registry of the network overlay and its traffic sampling from sysfs.
#include "interfaces.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "c_resources.hpp"
#include "text_util.hpp"

namespace {

constexpr size_t kMaxNameLength = 15;
constexpr size_t kLabelWorkSize = 47; // label text and colour together, before the split
constexpr size_t kSysfsPathSize = 256;
constexpr size_t kSysfsValueSize = 32; // a decimal 64-bit counter with its newline fits

struct PaletteColor {
  double red, green, blue;
};

bool valid_interface_name(const char *name)
{
  if (name == nullptr || name[0] == '\0' || strlen(name) > kMaxNameLength || strcmp(name, "lo") == 0)
    return false;
  // The name becomes a directory under the sysfs root: "." and ".." would
  // read the root's own files or leave it.
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return false;
  for (const char *p = name; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

bool interface_registered(const NetOverlayRegistry &registry, const char *name)
{
  for (int i = 0; i < registry.net_overlay_interface_count; ++i) {
    if (strcmp(registry.net_overlay_interfaces[i].name, name) == 0)
      return true;
  }
  return false;
}

// Reads a small sysfs file into buf with plain system calls: sampling runs
// once per render and must not allocate, which stdio's FILE would.
bool read_sysfs_value(const char *sysfs_root, const char *name, const char *leaf, char *buf, size_t size)
{
  char path[kSysfsPathSize];
  int n = snprintf(path, sizeof path, "%s/%s/%s", sysfs_root, name, leaf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path)
    return false;
  OwnedFd file{open(path, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0)
    return false;
  // A down interface answers the carrier read with EINVAL; any error is "no value".
  ssize_t got = read(file.fd, buf, size - 1);
  if (got <= 0)
    return false;
  buf[got] = '\0';
  return true;
}

// One decimal number after optional white space, as the kernel writes it.
// Refuses a sign, no digits and a value beyond 64 bits.
bool parse_decimal_u64(const char *text, uint64_t *out)
{
  while (*text == ' ' || *text == '\t' || *text == '\n')
    ++text;
  if (*text < '0' || *text > '9')
    return false;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (value > (UINT64_MAX - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

} // namespace

void add_net_overlay_interface(NetOverlayRegistry &registry, const char *name, const char *label, const char *sysfs_root)
{
  static constexpr PaletteColor palette[] = {
      {0.925, 0, 0.478}, {0.941, 0.067, 0}, {0.184, 0.478, 0.949}, {0.133, 0.827, 0.933}};

  if (!valid_interface_name(name))
    return;
  if (registry.net_overlay_interface_count >= kMaxInterfaces)
    return;
  if (interface_registered(registry, name))
    return;

  uint64_t counter = 0;
  int has_sample = 0;
  if (interface_has_carrier(name, sysfs_root) == 1 && read_tx_bytes(name, &counter, sysfs_root) == 0)
    has_sample = 1;

  int index = registry.net_overlay_interface_count++;

  char work[kLabelWorkSize];
  copy_text_cut(work, sizeof work, label != nullptr && label[0] != '\0' ? label : name);
  // The colour follows the last '|'; what stands before it is the label,
  // even when that is empty.
  const char *color_text = nullptr;
  char *bar = strrchr(work, '|');
  if (bar != nullptr) {
    *bar = '\0';
    color_text = trim_whitespace(bar + 1);
  }
  const char *label_text = trim_whitespace(work);

  NetOverlayInterface &entry = registry.net_overlay_interfaces[index];
  copy_text_cut(entry.name, sizeof entry.name, name);
  copy_text_cut(entry.label, sizeof entry.label, label_text);
  entry.last_tx_bytes = counter;
  entry.has_sample = has_sample;
  const PaletteColor &color = palette[index % 4];
  entry.red = color.red;
  entry.green = color.green;
  entry.blue = color.blue;
  if (color_text != nullptr)
    parse_hex_color(color_text, &entry.red, &entry.green, &entry.blue);
}

void discover_net_overlay_interfaces(NetOverlayRegistry &registry, const char *sysfs_root)
{
  DirPtr dir(opendir(sysfs_root));
  if (!dir)
    return;
  // The directory's order is no order at all: with more interfaces than
  // places, the ones shown would be a different set from boot to boot. So
  // the first names in byte order are kept, in fixed storage, whatever the
  // number of entries; names that could never be registered take no place.
  char names[kMaxInterfaces][kMaxNameLength + 1];
  int count = 0;
  while (struct dirent *entry = readdir(dir.get())) {
    const char *name = entry->d_name;
    if (!valid_interface_name(name) || interface_registered(registry, name))
      continue;
    int at = count;
    while (at > 0 && strcmp(names[at - 1], name) > 0)
      --at;
    if (at >= kMaxInterfaces)
      continue;
    int last = count < kMaxInterfaces ? count : kMaxInterfaces - 1;
    for (int i = last; i > at; --i)
      memcpy(names[i], names[i - 1], sizeof names[i]);
    copy_text_cut(names[at], sizeof names[at], name);
    if (count < kMaxInterfaces)
      ++count;
  }
  for (int i = 0; i < count && registry.net_overlay_interface_count < kMaxInterfaces; ++i)
    add_net_overlay_interface(registry, names[i], names[i], sysfs_root);
}

int compare_net_overlay_interfaces(const void *a, const void *b)
{
  return strcmp(static_cast<const NetOverlayInterface *>(a)->name,
                static_cast<const NetOverlayInterface *>(b)->name);
}

void sort_net_overlay_interfaces(NetOverlayRegistry &registry)
{
  qsort(registry.net_overlay_interfaces, registry.net_overlay_interface_count, sizeof registry.net_overlay_interfaces[0],
        compare_net_overlay_interfaces);
}

int interface_has_carrier(const char *name, const char *sysfs_root)
{
  char value[kSysfsValueSize];
  if (!read_sysfs_value(sysfs_root, name, "carrier", value, sizeof value))
    return 0;
  uint64_t carrier = 0;
  return parse_decimal_u64(value, &carrier) && carrier == 1 ? 1 : 0;
}

int read_tx_bytes(const char *name, uint64_t *counter, const char *sysfs_root)
{
  char value[kSysfsValueSize];
  uint64_t bytes = 0;
  if (!read_sysfs_value(sysfs_root, name, "statistics/tx_bytes", value, sizeof value) ||
      !parse_decimal_u64(value, &bytes))
    return -1;
  *counter = bytes;
  return 0;
}

void sample_net_overlay_interfaces(NetOverlayRegistry &registry, uint64_t elapsed_ms, const char *sysfs_root)
{
  uint64_t delta[kMaxInterfaces] = {};
  uint64_t total = 0;

  for (int i = 0; i < registry.net_overlay_interface_count; ++i) {
    NetOverlayInterface &entry = registry.net_overlay_interfaces[i];
    uint64_t counter = 0;
    if (interface_has_carrier(entry.name, sysfs_root) == 0 || read_tx_bytes(entry.name, &counter, sysfs_root) != 0) {
      entry.has_sample = 0;
      entry.last_tx_bytes = 0;
      continue;
    }
    if (entry.has_sample == 0) {
      // the first reading after the interface came up only sets the base
      entry.has_sample = 1;
    } else if (counter >= entry.last_tx_bytes) {
      delta[i] = counter - entry.last_tx_bytes;
      total += delta[i];
    }
    // a counter that went down (interface re-created) starts a new base
    entry.last_tx_bytes = counter;
  }

  // The caller never passes 0; should it happen, 1 ms keeps the rates finite.
  double seconds_scale = static_cast<double>(elapsed_ms == 0 ? 1 : elapsed_ms) * 1000.0;
  registry.active_sample_count = 0;
  for (int i = 0; i < registry.net_overlay_interface_count; ++i) {
    if (registry.net_overlay_interfaces[i].has_sample != 1)
      continue;
    InterfaceSample &sample = registry.active_samples[registry.active_sample_count++];
    sample.interface_index = i;
    sample.rate_mbps = static_cast<double>(delta[i]) * 8.0 / seconds_scale;
    sample.share_percent = total != 0 ? static_cast<double>(delta[i]) * 100.0 / static_cast<double>(total) : 0.0;
  }
  registry.total_mbps = static_cast<double>(total) * 8.0 / seconds_scale;
}

int drawable_sample_count(const InterfaceSample *samples, int sample_count)
{
  if (samples == nullptr || sample_count < 0)
    return 0;
  return sample_count > kMaxInterfaces ? kMaxInterfaces : sample_count;
}
