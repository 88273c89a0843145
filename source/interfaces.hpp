// Interface registry of the network overlay and its traffic sampling from sysfs.
#pragma once

#include <cstdint>

constexpr int kMaxInterfaces = 8;
constexpr const char *kSysClassNet = "/sys/class/net";

struct NetOverlayInterface {
  char name[16];
  char label[32];
  uint64_t last_tx_bytes;
  int has_sample;
  double red, green, blue;
};

struct InterfaceSample {
  int interface_index;
  double rate_mbps;
  double share_percent;
};

// The registry and the last sampling pass: main loop only.
struct NetOverlayRegistry {
  NetOverlayInterface net_overlay_interfaces[kMaxInterfaces]{};
  int net_overlay_interface_count = 0;
  InterfaceSample active_samples[kMaxInterfaces]{};
  int active_sample_count = 0;
  double total_mbps = 0;
};

void add_net_overlay_interface(NetOverlayRegistry &registry, const char *name, const char *label,
                               const char *sysfs_root = kSysClassNet);
void discover_net_overlay_interfaces(NetOverlayRegistry &registry, const char *sysfs_root = kSysClassNet);
int compare_net_overlay_interfaces(const void *a, const void *b);
void sort_net_overlay_interfaces(NetOverlayRegistry &registry);
int interface_has_carrier(const char *name, const char *sysfs_root = kSysClassNet);
int read_tx_bytes(const char *name, uint64_t *counter, const char *sysfs_root = kSysClassNet);
// One pass over the registry; elapsed_ms (never 0) is the time since the last pass.
void sample_net_overlay_interfaces(NetOverlayRegistry &registry, uint64_t elapsed_ms,
                                   const char *sysfs_root = kSysClassNet);

// How many of the given samples a layout draws: none without a list, at most kMaxInterfaces.
int drawable_sample_count(const InterfaceSample *samples, int sample_count);
