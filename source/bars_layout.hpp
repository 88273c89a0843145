// Bars layout of the network overlay image.
#pragma once

#include "interfaces.hpp"

constexpr const char *kThermalZone0 = "/sys/class/thermal/thermal_zone0/temp";

// Draws and writes one PNG; true when the file was written.
bool render_net_overlay_bars(const char *path, const InterfaceSample *samples, int sample_count,
                             double total_mbps, int rtt_ms, const char *thermal_path = kThermalZone0);
