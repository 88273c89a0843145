// Circles layout of the network overlay image.
#include "circles_layout.hpp"

bool render_net_overlay_circles(const char *, const InterfaceSample *, int, double, int)
{
  return false;
}
