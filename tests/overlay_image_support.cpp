// Test helpers for the overlay images: settings reset, registry fixture, reading written PNGs.
#include "overlay_image_support.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "interfaces.hpp"
#include "overlay_config.hpp"

// Prepares overlay state for a test and inspects the picture that was written. read_png loads a
// file into an Image that owns its cairo surface, at() turns one stored pixel into straight
// colour, and all_transparent and ink_box scan the picture through at(). A failed read leaves a 0
// by 0 Image, so both scans run no iterations, while a direct at() needs a loaded surface and
// coordinates inside it.
void reset_overlay_settings(NetOverlaySettings &settings, NetOverlayRegistry &registry)
{
  settings = NetOverlaySettings{};
  registry = NetOverlayRegistry{};
}

void put_interface(NetOverlayRegistry &registry, int index, const char *name, const char *label, double red,
                   double green, double blue)
{
  NetOverlayInterface &record = registry.net_overlay_interfaces[index];
  snprintf(record.name, sizeof record.name, "%s", name);
  snprintf(record.label, sizeof record.label, "%s", label);
  record.red = red;
  record.green = green;
  record.blue = blue;
  record.has_sample = 1;
  // The count only grows: index 2 in an empty registry makes it 3, so slots 0 and 1 count too.
  if (registry.net_overlay_interface_count <= index)
    registry.net_overlay_interface_count = index + 1;
}

Image read_png(const std::string &path)
{
  Image image;
  cairo_surface_t *surface = cairo_image_surface_create_from_png(path.c_str());
  // On failure cairo returns an error surface rather than null, hence the status test.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return image;
  }
  image.surface.reset(surface);
  image.width = cairo_image_surface_get_width(surface);
  image.height = cairo_image_surface_get_height(surface);
  return image;
}

Rgba Image::at(int x, int y) const
{
  cairo_surface_t *s = surface.get();
  cairo_surface_flush(s);
  const unsigned char *data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  uint32_t pixel = *reinterpret_cast<const uint32_t *>(data + y * stride + x * 4);
  // Alpha is the top byte of the native-endian word. Stored red 64 under alpha 128 comes back as
  // 64/128 = 0.5.
  double a = ((pixel >> 24) & 0xff) / 255.0;
  if (a == 0)
    return {0, 0, 0, 0};
  // cairo keeps colours premultiplied by alpha
  return {((pixel >> 16) & 0xff) / 255.0 / a, ((pixel >> 8) & 0xff) / 255.0 / a, (pixel & 0xff) / 255.0 / a, a};
}

bool Image::all_transparent() const
{
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      if (at(x, y).a != 0)
        return false;
  return true;
}

bool near_colour(Rgba pixel, Rgba colour, double tolerance)
{
  // The alpha test keeps transparent pixels, which at() reports as zeros, from matching black.
  return pixel.a > 0.5 && std::fabs(pixel.r - colour.r) <= tolerance &&
         std::fabs(pixel.g - colour.g) <= tolerance && std::fabs(pixel.b - colour.b) <= tolerance;
}

bool Image::ink_box(Rgba colour, double tolerance, int x0, int y0, int x1, int y1, int *left, int *top,
                    int *right, int *bottom) const
{
  bool found = false;
  for (int y = y0; y < y1 && y < height; y++)
    for (int x = x0; x < x1 && x < width; x++) {
      // The loops cap only the upper ends, so negative coordinates are dropped here before at()
      // sees them.
      if (x < 0 || y < 0 || !near_colour(at(x, y), colour, tolerance))
        continue;
      // The first match seeds all four inclusive edges; without one the outputs stay untouched.
      if (!found) {
        *left = *right = x;
        *top = *bottom = y;
        found = true;
      }
      if (x < *left) *left = x;
      if (x > *right) *right = x;
      if (y < *top) *top = y;
      if (y > *bottom) *bottom = y;
    }
  return found;
}
