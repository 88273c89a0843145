// Test helpers for the overlay images: settings reset, registry fixture, reading written PNGs.
#pragma once

#include <string>

#include <cairo.h>

#include "drawing.hpp"

// Every overlay setting back to its built-in default, and an empty registry.
void reset_overlay_settings(NetOverlaySettings &settings, NetOverlayRegistry &registry);

// Registers an interface record directly, as the configuration load would.
void put_interface(NetOverlayRegistry &registry, int index, const char *name, const char *label, double red,
                   double green, double blue);

struct Rgba {
  double r, g, b, a; // straight (not premultiplied) components, 0..1
};

// A PNG read back from disk; valid() is false when it could not be read.
struct Image {
  CairoSurfacePtr surface;
  int width = 0;
  int height = 0;

  bool valid() const { return surface != nullptr; }
  Rgba at(int x, int y) const;
  // true when every pixel of the image is fully transparent
  bool all_transparent() const;
  // Bounding box of the pixels in the rectangle [x0, x1) × [y0, y1) that are close to the colour
  // (alpha above 0.5); false when there is none.
  bool ink_box(Rgba colour, double tolerance, int x0, int y0, int x1, int y1, int *left, int *top,
               int *right, int *bottom) const;
};

Image read_png(const std::string &path);

// Whether a pixel is close to an opaque colour.
bool near_colour(Rgba pixel, Rgba colour, double tolerance);
