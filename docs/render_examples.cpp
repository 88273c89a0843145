// Renders both overlay layouts for a few typical cases, for the README.
#include <cstdio>
#include <cstring>
#include <string>

#include <cairo.h>

#include "bars_layout.hpp"
#include "circles_layout.hpp"
#include "drawing.hpp"
#include "interfaces.hpp"
#include "overlay_config.hpp"

// Renders six fixed cases to PNG files and makes a second image of each over a coloured
// background. For each case main() sets the global display options, fill() loads the first links
// of the table into the global registry and samples, and the renderer of the chosen layout writes
// the file. preview() reads that file back from disk, so it has to follow a successful render; the
// first failed render ends the program with status 1.
struct Link {
  const char *name, *label;
  double red, green, blue;
  double rate_mbps;
};

// Palette colours of the registry, in registration order.
constexpr Link kLinks[] = {
  {"eth0", "Kabel", 0.925, 0, 0.478, 3.1},
  {"usb0", "LTE 1", 0.941, 0.067, 0, 1.6},
  {"usb1", "LTE 2", 0.184, 0.478, 0.949, 0.9},
  {"wlan0", "WLAN", 0.133, 0.827, 0.933, 0.4},
  {"wwan0", "5G Modem", 0.925, 0, 0.478, 6.2},
};

// Loads the first count links, at most the five in kLinks. The total comes first because each
// share divides by it: for 3 links it is 3.1 + 1.6 + 0.9 = 5.6, giving eth0 55.4 %. With count 0
// nothing is divided. Registry entries past count keep what an earlier case wrote.
static int fill(int count)
{
  double total = 0;
  for (int i = 0; i < count; i++)
    total += kLinks[i].rate_mbps;
  net_overlay_interface_count = count;
  for (int i = 0; i < count; i++) {
    NetOverlayInterface &r = net_overlay_interfaces[i];
    snprintf(r.name, sizeof r.name, "%s", kLinks[i].name);
    snprintf(r.label, sizeof r.label, "%s", kLinks[i].label);
    r.red = kLinks[i].red, r.green = kLinks[i].green, r.blue = kLinks[i].blue;
    // No sampling pass runs here, so the flag is set by hand.
    r.has_sample = 1;
    active_samples[i] = {i, kLinks[i].rate_mbps, kLinks[i].rate_mbps * 100 / total};
  }
  active_sample_count = count;
  total_mbps = total;
  return count;
}

// The overlay over a dark, picture-like background, so the transparent parts read as they do on video.
static void preview(const std::string &image_path, const std::string &preview_path)
{
  CairoSurfacePtr image(cairo_image_surface_create_from_png(image_path.c_str()));
  // 56 is twice the 28 pixel offset used when the image is painted, which leaves an equal border
  // on all four sides.
  int w = cairo_image_surface_get_width(image.get()) + 56;
  int h = cairo_image_surface_get_height(image.get()) + 56;
  CairoSurfacePtr out(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
  CairoContextPtr cr(cairo_create(out.get()));
  cairo_pattern_t *sky = cairo_pattern_create_linear(0, 0, w, h);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.35, 0.47, 0.55);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.62, 0.58, 0.42);
  cairo_set_source(cr.get(), sky);
  cairo_paint(cr.get());
  // The context holds its own reference to the pattern, so this drops only the local one.
  cairo_pattern_destroy(sky);
  cairo_set_source_surface(cr.get(), image.get(), 28, 28);
  cairo_paint(cr.get());
  cairo_surface_write_to_png(out.get(), preview_path.c_str());
}

int main(int argc, char **argv)
{
  std::string dir = argc > 1 ? argv[1] : "docs";
  std::string thermal = dir + "/.thermal";
  if (FILE *f = fopen(thermal.c_str(), "w")) {
    fputs("52300\n", f);
    fclose(f);
  }

  // Layout 1 selects bars and 0 circles, as the render call below tests. "circles-kbit-right" thus
  // reads: layout 0, value mode 1, position 1, five links, total shown.
  struct Case {
    const char *file;
    int layout, value_mode, position, count, show_total;
  } cases[] = {
    {"bars-percent", 1, 0, 0, 3, 1},   {"bars-kbit", 1, 1, 0, 5, 1},       {"bars-waiting", 1, 0, 0, 0, 1},
    {"circles-percent", 0, 0, 0, 3, 1}, {"circles-kbit-right", 0, 1, 1, 5, 1}, {"circles-status", 0, 2, 0, 2, 1},
  };
  for (const Case &c : cases) {
    net_overlay_layout = c.layout;
    net_overlay_value_mode = c.value_mode;
    net_overlay_position = c.position;
    net_overlay_show_total = c.show_total;
    int count = fill(c.count);
    std::string path = dir + "/" + c.file + ".png";
    bool ok = c.layout == 1
                ? render_net_overlay_bars(path.c_str(), active_samples, count, total_mbps, 48, thermal.c_str())
                : render_net_overlay_circles(path.c_str(), active_samples, count, total_mbps, 48);
    if (!ok) {
      fprintf(stderr, "could not write %s\n", path.c_str());
      return 1;
    }
    preview(path, dir + "/" + c.file + "-preview.png");
    printf("%s\n", path.c_str());
  }
  remove(thermal.c_str());
  return 0;
}
