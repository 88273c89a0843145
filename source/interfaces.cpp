// Interface registry of the network overlay and its traffic sampling from sysfs.
#include "interfaces.hpp"

#include <cstdlib>
#include <cstring>

// registry
NetOverlayInterface net_overlay_interfaces[kMaxInterfaces];
int net_overlay_interface_count = 0;

// last sampling pass
InterfaceSample active_samples[kMaxInterfaces];
int active_sample_count = 0;
double total_mbps = 0;

void add_net_overlay_interface(const char *, const char *, const char *)
{
}

void discover_net_overlay_interfaces(const char *)
{
}

int compare_net_overlay_interfaces(const void *a, const void *b)
{
  return strcmp(static_cast<const NetOverlayInterface *>(a)->name,
                static_cast<const NetOverlayInterface *>(b)->name);
}

void sort_net_overlay_interfaces()
{
  qsort(net_overlay_interfaces, net_overlay_interface_count, sizeof net_overlay_interfaces[0],
        compare_net_overlay_interfaces);
}

int interface_has_carrier(const char *, const char *)
{
  return 0;
}

int read_tx_bytes(const char *, uint64_t *, const char *)
{
  return -1;
}

void sample_net_overlay_interfaces(uint64_t, const char *)
{
  active_sample_count = 0;
  total_mbps = 0;
}
