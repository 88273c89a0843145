// Overlay driver: the network overlay image or the statistics text on the element "overlay".
#include "overlay.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bars_layout.hpp"
#include "circles_layout.hpp"
#include "interfaces.hpp"
#include "clock.hpp"
#include "overlay_config.hpp"
#include "text_util.hpp"

constexpr int kImageMargin = 28;

void format_overlay_statistics(char *buf, size_t size, const OverlayFigures &f)
{
  snprintf(buf, size, "  b: %5d/%5.0f rtt: %3d/%3d/%3d bs: %3d/%3d/%3d/%3d", f.bitrate / 1000, f.throughput, f.rtt,
           f.rtt_marks[0], f.rtt_marks[1], f.queued, f.queue_marks[0], f.queue_marks[1], f.queue_marks[2]);
}

void net_overlay_offsets(int position, int *offset_x, int *offset_y)
{
  *offset_x = net_overlay_position_is_right(position) ? -kImageMargin : kImageMargin;
  *offset_y = net_overlay_position_is_bottom(position) ? -kImageMargin : kImageMargin;
}

bool overlay_text_figures_same(const OverlayFigures &a, const OverlayFigures &b)
{
  // "%.0f" rounds in the current rounding mode, as nearbyint does; the bits
  // are compared so that -0 (shown "-0") differs from 0 and a NaN equals
  // itself.
  double ta = std::nearbyint(a.throughput), tb = std::nearbyint(b.throughput);
  return a.bitrate / 1000 == b.bitrate / 1000 && std::memcmp(&ta, &tb, sizeof ta) == 0 && a.rtt == b.rtt &&
         a.rtt_marks == b.rtt_marks && a.queued == b.queued && a.queue_marks == b.queue_marks;
}

bool overlay_text_interval_passed(uint64_t now, uint64_t last_set)
{
  return last_set == 0 || now - last_set >= kOverlayTextIntervalMs;
}

bool overlay_text_due(const char *text, const char *shown, uint64_t now, uint64_t last_set)
{
  if (!overlay_text_interval_passed(now, last_set))
    return false;
  return strcmp(text, shown) != 0;
}

static bool has_property(GObjectClass *klass, const char *name)
{
  return g_object_class_find_property(klass, name) != nullptr;
}

// The properties belong to the class, so they are looked up once for each type of element
// rather than on every 20 ms step.
static const OverlayProperties &overlay_properties(OverlayProperties &found, GstElement *element)
{
  GType type = G_OBJECT_TYPE(element);
  if (found.type != type) {
    GObjectClass *klass = G_OBJECT_GET_CLASS(element);
    found = {type, has_property(klass, "location"), has_property(klass, "text"),
             has_property(klass, "offset-x"), has_property(klass, "offset-y")};
  }
  return found;
}

static void load_network_overlay(OverlayState &s)
{
  s.net_overlay_loaded = 1;
  load_net_overlay_config(s.settings, s.registry, s.net_overlay_config_path, s.net_overlay_sysfs_root);
  if (s.registry.net_overlay_interface_count == 0)
    discover_net_overlay_interfaces(s.registry, s.net_overlay_sysfs_root);
  sort_net_overlay_interfaces(s.registry);
}

static void run_network_overlay(OverlayState &s, const OverlayProperties &properties, int rtt, uint64_t now)
{
  if (!s.net_overlay_loaded)
    load_network_overlay(s);

  const NetOverlaySettings &settings = s.settings;
  NetOverlayRegistry &registry = s.registry;
  uint64_t elapsed = settings.net_overlay_update_ms;
  // The first render comes at start-up, before the main loop runs, and
  // loads the fonts: its time is not the main loop's, so it is not timed.
  uint64_t (*render_clock)() = s.net_overlay_last_update != 0 ? getms : nullptr;
  if (s.net_overlay_last_update != 0) {
    elapsed = now - s.net_overlay_last_update;
    if (elapsed < settings.net_overlay_update_ms)
      return;
  }
  s.net_overlay_last_update = now;

  sample_net_overlay_interfaces(registry, elapsed, s.net_overlay_sysfs_root);

  int index = s.net_overlay_image_index++;
  const char *path = index % 2 != 0 ? s.net_overlay_image_a_path : s.net_overlay_image_b_path;

  OverlayLook look{settings, registry};
  bool rendered =
      settings.net_overlay_layout == kNetOverlayLayoutBars
          ? render_net_overlay_bars(look, path, registry.active_samples, registry.active_sample_count,
                                    registry.total_mbps, rtt, kThermalZone0, render_clock)
          : render_net_overlay_circles(look, path, registry.active_samples, registry.active_sample_count,
                                       registry.total_mbps, rtt, render_clock);
  if (!rendered) {
    // Without a word the overlay would just freeze (a read-only /run, a
    // full disk); once is enough, since every render after it fails alike.
    if (!s.net_overlay_failure_reported) {
      s.net_overlay_failure_reported = true;
      fprintf(stderr, "Failed to write the network overlay image %s, the overlay is not updated\n", path);
    }
    return;
  }

  // A cut path would name some other file; better to keep the previous image.
  if (g_strlcpy(s.net_overlay_image, path, sizeof s.net_overlay_image) >= sizeof s.net_overlay_image) {
    s.net_overlay_image[0] = '\0';
    return;
  }

  // The offsets go first: setting "location" makes the element load the image and place it.
  int offset_x, offset_y;
  net_overlay_offsets(settings.net_overlay_position, &offset_x, &offset_y);
  if (properties.offset_x)
    g_object_set(s.overlay, "offset-x", offset_x, nullptr);
  if (properties.offset_y)
    g_object_set(s.overlay, "offset-y", offset_y, nullptr);
  g_object_set(s.overlay, "location", s.net_overlay_image, nullptr);
}

std::string net_overlay_image_path(const char *stem, int pair, char which)
{
  std::string path = stem;
  if (pair > 1)
    path += "-" + std::to_string(pair);
  return path + "-" + which + ".png";
}

std::string net_overlay_lock_path(const char *stem, int pair)
{
  std::string path = stem;
  if (pair > 1)
    path += "-" + std::to_string(pair);
  return path + ".lock";
}

NetOverlayPair claim_net_overlay_pair(const char *stem, int max_pairs)
{
  NetOverlayPair claimed{-1, -1, false, {}};
  for (int pair = 1; pair <= max_pairs; ++pair) {
    std::string lock = net_overlay_lock_path(stem, pair);
    // Read-only is enough for flock, and lets a lock file that another user
    // created be shared. A FIFO planted there would hold the open until a
    // writer came, and a link would lead elsewhere: neither is followed.
    int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    struct stat st;
    bool unusable = fd < 0 ? errno == ELOOP || errno == EISDIR : fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    if (unusable && claimed.unusable_lock.empty())
      claimed.unusable_lock = lock;
    if (fd < 0 || unusable) {
      if (fd >= 0)
        close(fd);
      if (unusable)
        claimed.pair = 0;
      continue;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      claimed.pair = pair;
      claimed.lock_fd = fd;
      return claimed;
    }
    claimed.pair = 0;
    claimed.held_elsewhere = true;
    close(fd);
  }
  return claimed;
}

void choose_net_overlay_images(OverlayState &s, const char *stem)
{
  if (s.overlay == nullptr || !GST_IS_ELEMENT(s.overlay) || !overlay_properties(s.properties, s.overlay).location)
    return;
  NetOverlayPair claimed = claim_net_overlay_pair(stem, kNetOverlayLockedPairs);
  // Held open for the whole run: the kernel lets go of the lock when the
  // process ends, however it ends, so a restarted instance finds its pair
  // free again.
  s.net_overlay_lock_fd = claimed.lock_fd;
  s.net_overlay_own_images_unique = claimed.pair == 0;
  // Without any lock file (an unwritable directory) nobody can coordinate:
  // the default pair, and the render says if it cannot be written either.
  if (claimed.pair < 0 || claimed.pair == 1) {
    s.net_overlay_own_image_a = net_overlay_image_path(stem, 1, 'a');
    s.net_overlay_own_image_b = net_overlay_image_path(stem, 1, 'b');
  } else {
    // Every locked pair is held or unusable: the process ID is unique among the living.
    std::string own = claimed.pair > 0 ? std::to_string(claimed.pair) : "p" + std::to_string(getpid());
    s.net_overlay_own_image_a = std::string(stem) + "-" + own + "-a.png";
    s.net_overlay_own_image_b = std::string(stem) + "-" + own + "-b.png";
    if (claimed.held_elsewhere)
      fprintf(stderr, "Another instance writes the network overlay images %s and %s, this one writes %s and %s\n",
              net_overlay_image_path(stem, 1, 'a').c_str(), net_overlay_image_path(stem, 1, 'b').c_str(),
              s.net_overlay_own_image_a.c_str(), s.net_overlay_own_image_b.c_str());
    else
      fprintf(stderr, "The network overlay lock %s is not a regular file, this instance writes %s and %s\n",
              journal_text(claimed.unusable_lock).c_str(), s.net_overlay_own_image_a.c_str(),
              s.net_overlay_own_image_b.c_str());
  }
  s.net_overlay_image_a_path = s.net_overlay_own_image_a.c_str();
  s.net_overlay_image_b_path = s.net_overlay_own_image_b.c_str();
}

void remove_unique_net_overlay_images(OverlayState &s)
{
  if (!s.net_overlay_own_images_unique)
    return;
  // Either may never have been written (a run shorter than two intervals).
  unlink(s.net_overlay_own_image_a.c_str());
  unlink(s.net_overlay_own_image_b.c_str());
}

void update_overlay(OverlayState &s, const OverlayFigures &figures, uint64_t now)
{
  if (s.overlay == nullptr || !GST_IS_ELEMENT(s.overlay))
    return;

  const OverlayProperties &properties = overlay_properties(s.properties, s.overlay);
  if (properties.location) {
    run_network_overlay(s, properties, figures.rtt, now);
  } else if (properties.text) {
    // The line is set at most once an interval, and only when it changed:
    // formatting it on every 20 ms step would cost most of the step.
    if (!overlay_text_interval_passed(now, s.overlay_text_set_at))
      return;
    if (s.overlay_text[0] != '\0' && overlay_text_figures_same(figures, s.overlay_text_figures))
      return;
    char text[kOverlayTextSize];
    format_overlay_statistics(text, sizeof text, figures);
    // figures that differ can still give the shown line (a cut one)
    s.overlay_text_figures = figures;
    if (!overlay_text_due(text, s.overlay_text, now, s.overlay_text_set_at))
      return;
    memcpy(s.overlay_text, text, sizeof s.overlay_text);
    s.overlay_text_set_at = now;
    g_object_set(s.overlay, "text", s.overlay_text, nullptr);
  }
}

void update_image_overlay(OverlayState &s, int rtt_ms, uint64_t now)
{
  if (s.overlay == nullptr || !GST_IS_ELEMENT(s.overlay))
    return;
  const OverlayProperties &properties = overlay_properties(s.properties, s.overlay);
  if (properties.location)
    run_network_overlay(s, properties, rtt_ms, now);
}

void overlay_without_encoder(OverlayState &s)
{
  if (s.overlay == nullptr || !GST_IS_ELEMENT(s.overlay))
    return;
  const OverlayProperties &properties = overlay_properties(s.properties, s.overlay);
  if (properties.location || !properties.text)
    return;
  g_strlcpy(s.overlay_text, kOverlayNoEncoderText, sizeof s.overlay_text);
  g_object_set(s.overlay, "text", s.overlay_text, nullptr);
}
