// Overlay driver: the network overlay image or the statistics text on the element "overlay".
#include "overlay.hpp"

GstElement *overlay = nullptr;

void update_overlay(int, int, int, int, int, int, int, int, double)
{
}
