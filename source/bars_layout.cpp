// Bars layout of the network overlay image.
#include "bars_layout.hpp"

bool render_net_overlay_bars(const char *, const InterfaceSample *, int, double, int, const char *)
{
  return false;
}
