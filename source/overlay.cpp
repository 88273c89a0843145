// Overlay driver: the network overlay image or the statistics text on the element "overlay".
#include "overlay.hpp"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "bars_layout.hpp"
#include "circles_layout.hpp"
#include "interfaces.hpp"
#include "lifecycle.hpp"
#include "overlay_config.hpp"

GstElement *overlay = nullptr;

// paths
const char *net_overlay_image_a_path = kNetOverlayImageA;
const char *net_overlay_image_b_path = kNetOverlayImageB;
const char *net_overlay_config_path = kNetOverlayConfigPath;
const char *net_overlay_sysfs_root = kSysClassNet;

// network overlay state
int net_overlay_loaded = 0;
uint64_t net_overlay_last_update = 0;
int net_overlay_image_index = 0;
char net_overlay_image[128] = "";
// set at the first render that failed; later failures say nothing more
bool net_overlay_failure_reported = false;

// text overlay state
char overlay_text[kOverlayTextSize] = "";
uint64_t overlay_text_set_at = 0;

constexpr int kImageMargin = 28;

void format_overlay_statistics(char *buf, size_t size, int bitrate, int rtt, int rtt_incr_limit,
                               int rtt_decr_limit, int bs, int bs_decr_limit, int bs_fast_decr_limit,
                               int bs_reset_limit, double throughput)
{
  snprintf(buf, size, "  b: %5d/%5.0f rtt: %3d/%3d/%3d bs: %3d/%3d/%3d/%3d", bitrate / 1000, throughput,
           rtt, rtt_incr_limit, rtt_decr_limit, bs, bs_decr_limit, bs_fast_decr_limit, bs_reset_limit);
}

void net_overlay_offsets(int position, int *offset_x, int *offset_y)
{
  *offset_x = net_overlay_position_is_right(position) ? -kImageMargin : kImageMargin;
  *offset_y = net_overlay_position_is_bottom(position) ? -kImageMargin : kImageMargin;
}

bool overlay_text_due(const char *text, const char *shown, uint64_t now, uint64_t last_set)
{
  if (last_set != 0 && now - last_set < kOverlayTextIntervalMs)
    return false;
  return strcmp(text, shown) != 0;
}

// What the driver needs to know of the element's class.
struct OverlayProperties {
  GType type;
  bool location, text, offset_x, offset_y;
};

static bool has_property(GObjectClass *klass, const char *name)
{
  return g_object_class_find_property(klass, name) != nullptr;
}

// The properties belong to the class, so they are looked up once for each type of element
// rather than on every 20 ms step.
static const OverlayProperties &overlay_properties(GstElement *element)
{
  static OverlayProperties found{G_TYPE_INVALID, false, false, false, false};
  GType type = G_OBJECT_TYPE(element);
  if (found.type != type) {
    GObjectClass *klass = G_OBJECT_GET_CLASS(element);
    found = {type, has_property(klass, "location"), has_property(klass, "text"),
             has_property(klass, "offset-x"), has_property(klass, "offset-y")};
  }
  return found;
}

static void load_network_overlay()
{
  net_overlay_loaded = 1;
  load_net_overlay_config(net_overlay_config_path, net_overlay_sysfs_root);
  if (net_overlay_interface_count == 0)
    discover_net_overlay_interfaces(net_overlay_sysfs_root);
  sort_net_overlay_interfaces();
}

static void run_network_overlay(const OverlayProperties &properties, int rtt)
{
  if (!net_overlay_loaded)
    load_network_overlay();

  uint64_t now = getms();
  uint64_t elapsed = net_overlay_update_ms;
  if (net_overlay_last_update != 0) {
    elapsed = now - net_overlay_last_update;
    if (elapsed < net_overlay_update_ms)
      return;
  }
  net_overlay_last_update = now;

  sample_net_overlay_interfaces(elapsed, net_overlay_sysfs_root);

  int index = net_overlay_image_index++;
  const char *path = index % 2 != 0 ? net_overlay_image_a_path : net_overlay_image_b_path;

  bool rendered = net_overlay_layout == kNetOverlayLayoutBars
                    ? render_net_overlay_bars(path, active_samples, active_sample_count, total_mbps, rtt)
                    : render_net_overlay_circles(path, active_samples, active_sample_count, total_mbps, rtt);
  if (!rendered) {
    // Without a word the overlay would just freeze (a read-only /run, a
    // full disk); once is enough, since every render after it fails alike.
    if (!net_overlay_failure_reported) {
      net_overlay_failure_reported = true;
      fprintf(stderr, "Failed to write the network overlay image %s, the overlay is not updated\n", path);
    }
    return;
  }

  // A cut path would name some other file; better to keep the previous image.
  if (g_strlcpy(net_overlay_image, path, sizeof net_overlay_image) >= sizeof net_overlay_image) {
    net_overlay_image[0] = '\0';
    return;
  }

  // The offsets go first: setting "location" makes the element load the image and place it.
  int offset_x, offset_y;
  net_overlay_offsets(net_overlay_position, &offset_x, &offset_y);
  if (properties.offset_x)
    g_object_set(overlay, "offset-x", offset_x, nullptr);
  if (properties.offset_y)
    g_object_set(overlay, "offset-y", offset_y, nullptr);
  g_object_set(overlay, "location", net_overlay_image, nullptr);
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
  bool opened_any = false;
  for (int pair = 1; pair <= max_pairs; ++pair) {
    // Read-only is enough for flock, and lets a lock file that another user
    // created be shared.
    int fd = open(net_overlay_lock_path(stem, pair).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
      continue;
    opened_any = true;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      return {pair, fd};
    close(fd);
  }
  return {opened_any ? 0 : -1, -1};
}

// Held open for the whole run: the kernel lets go of the lock when the
// process ends, however it ends, so a restarted instance finds its pair
// free again. Main thread, start-up only.
static int net_overlay_lock_fd = -1;

void choose_net_overlay_images(const char *stem)
{
  if (overlay == nullptr || !GST_IS_ELEMENT(overlay) || !overlay_properties(overlay).location)
    return;
  static std::string image_a;
  static std::string image_b;
  NetOverlayPair claimed = claim_net_overlay_pair(stem, kNetOverlayLockedPairs);
  // Without any lock file (an unwritable directory) nobody can coordinate:
  // the default pair, and the render says if it cannot be written either.
  net_overlay_lock_fd = claimed.lock_fd;
  if (claimed.pair < 0 || claimed.pair == 1) {
    image_a = net_overlay_image_path(stem, 1, 'a');
    image_b = net_overlay_image_path(stem, 1, 'b');
  } else {
    // Every locked pair is held: the process ID is unique among the living.
    std::string own = claimed.pair > 0 ? std::to_string(claimed.pair) : "p" + std::to_string(getpid());
    image_a = std::string(stem) + "-" + own + "-a.png";
    image_b = std::string(stem) + "-" + own + "-b.png";
    fprintf(stderr, "Another instance writes the network overlay images %s and %s, this one writes %s and %s\n",
            net_overlay_image_path(stem, 1, 'a').c_str(), net_overlay_image_path(stem, 1, 'b').c_str(),
            image_a.c_str(), image_b.c_str());
  }
  net_overlay_image_a_path = image_a.c_str();
  net_overlay_image_b_path = image_b.c_str();
}

void update_overlay(int bitrate, int rtt, int rtt_incr_limit, int rtt_decr_limit, int bs,
                    int bs_decr_limit, int bs_fast_decr_limit, int bs_reset_limit, double throughput)
{
  if (overlay == nullptr || !GST_IS_ELEMENT(overlay))
    return;

  const OverlayProperties &properties = overlay_properties(overlay);
  if (properties.location) {
    run_network_overlay(properties, rtt);
  } else if (properties.text) {
    char text[kOverlayTextSize];
    format_overlay_statistics(text, sizeof text, bitrate, rtt, rtt_incr_limit, rtt_decr_limit, bs,
                              bs_decr_limit, bs_fast_decr_limit, bs_reset_limit, throughput);
    uint64_t now = getms();
    if (!overlay_text_due(text, overlay_text, now, overlay_text_set_at))
      return;
    memcpy(overlay_text, text, sizeof overlay_text);
    overlay_text_set_at = now;
    g_object_set(overlay, "text", overlay_text, nullptr);
  }
}
