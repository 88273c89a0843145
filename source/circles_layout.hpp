// Circles layout of the network overlay image.
#pragma once

#include "interfaces.hpp"

// Draws and writes one PNG; true when the file was written.
bool render_net_overlay_circles(const char *path, const InterfaceSample *samples, int sample_count,
                                double total_mbps, int rtt_ms);
