// Settings of the network overlay and the reader of its configuration file.
#include "overlay_config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "c_resources.hpp"
#include "regular_file.hpp"
#include "text_util.hpp"

namespace {

constexpr size_t kLineBufferSize = 256; // a piece is at most 255 characters
constexpr uint64_t kMinUpdateMs = 500;
constexpr uint64_t kMaxUpdateMs = 10000;

struct WordValue {
  const char *word;
  int value;
};

constexpr WordValue kBooleanWords[] = {{"1", 1}, {"yes", 1}, {"true", 1}, {"on", 1}, {"ja", 1},
                                    {"0", 0}, {"no", 0},  {"false", 0}, {"off", 0}, {"nein", 0}};

constexpr WordValue kLayoutWords[] = {{"balken", kNetOverlayLayoutBars},
                                      {"bars", kNetOverlayLayoutBars},
                                      {"striche", kNetOverlayLayoutBars},
                                      {"kreise", kNetOverlayLayoutCircles},
                                      {"circles", kNetOverlayLayoutCircles}};

constexpr WordValue kValueModeWords[] = {
    {"kbit", kNetOverlayValueKbit},      {"kbit/s", kNetOverlayValueKbit},
    {"kbps", kNetOverlayValueKbit},      {"status", kNetOverlayValueNone},
    {"ohne_zahl", kNetOverlayValueNone}, {"none", kNetOverlayValueNone},
    {"prozent", kNetOverlayValuePercent}, {"percent", kNetOverlayValuePercent}};

constexpr WordValue kPositionWords[] = {{"unten_links", kNetOverlayBottomLeft},
                                        {"unten_rechts", kNetOverlayBottomRight},
                                        {"oben_links", kNetOverlayTopLeft},
                                        {"oben_rechts", kNetOverlayTopRight}};

template <size_t N>
bool lookup_word(const WordValue (&table)[N], const char *text, int *out)
{
  for (const WordValue &entry : table) {
    if (g_ascii_strcasecmp(entry.word, text) == 0) {
      *out = entry.value;
      return true;
    }
  }
  return false;
}

// Decimal digits with an optional '+', nothing after them, no overflow.
bool parse_update_ms(const char *text, uint64_t *out)
{
  const char *digits = text[0] == '+' ? text + 1 : text;
  if (digits[0] < '0' || digits[0] > '9')
    return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long value = strtoull(digits, &end, 10);
  if (errno == ERANGE || *end != '\0')
    return false;
  *out = value;
  return true;
}

// A decimal floating-point number and nothing after it; empty counts as 0.
bool parse_opacity_percent(const char *text, double *out)
{
  if (text[0] == '\0') {
    *out = 0;
    return true;
  }
  // strtod would also take hexadecimal, "inf" and "nan"; keep to decimal notation.
  for (const char *p = text; *p; ++p) {
    if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-'))
      return false;
  }
  char *end = nullptr;
  double value = g_ascii_strtod(text, &end);
  if (end == text || *end != '\0')
    return false;
  if (std::isnan(value) || value < 0 || value > 100)
    return false;
  *out = value;
  return true;
}

void apply_setting(NetOverlaySettings &settings, const char *key, const char *value)
{
  int word = 0;
  if (strcmp(key, "@total_label") == 0) {
    if (value[0] != '\0')
      copy_text_cut(settings.net_overlay_total_label, sizeof settings.net_overlay_total_label, value);
  } else if (strcmp(key, "@total_color") == 0) {
    parse_hex_color(value, &settings.net_overlay_total_red, &settings.net_overlay_total_green, &settings.net_overlay_total_blue);
  } else if (strcmp(key, "@show_total") == 0) {
    parse_boolean(value, &settings.net_overlay_show_total);
  } else if (strcmp(key, "@show_total_values") == 0) {
    parse_boolean(value, &settings.net_overlay_show_total_values);
  } else if (strcmp(key, "@show_temperature") == 0) {
    parse_boolean(value, &settings.net_overlay_show_temperature);
  } else if (strcmp(key, "@layout") == 0) {
    if (lookup_word(kLayoutWords, value, &word))
      settings.net_overlay_layout = word;
  } else if (strcmp(key, "@text_color") == 0) {
    parse_hex_color(value, &settings.net_overlay_text_red, &settings.net_overlay_text_green, &settings.net_overlay_text_blue);
  } else if (strcmp(key, "@inner_opacity") == 0) {
    double percent = 0;
    if (parse_opacity_percent(value, &percent))
      settings.net_overlay_inner_opacity = percent / 100;
  } else if (strcmp(key, "@interface_value") == 0) {
    if (lookup_word(kValueModeWords, value, &word))
      settings.net_overlay_value_mode = word;
  } else if (strcmp(key, "@position") == 0) {
    if (lookup_word(kPositionWords, value, &word))
      settings.net_overlay_position = word;
  } else if (strcmp(key, "@update_ms") == 0) {
    uint64_t ms = 0;
    if (parse_update_ms(value, &ms) && ms >= kMinUpdateMs && ms <= kMaxUpdateMs)
      settings.net_overlay_update_ms = ms;
  }
  // any other '@' key is not ours and is passed over
}

} // namespace

void parse_boolean(const char *text, int *flag)
{
  if (text == nullptr)
    return;
  int value = 0;
  if (lookup_word(kBooleanWords, text, &value))
    *flag = value;
}

// The configuration as a stream, or none when it is missing or not a regular
// file: a device such as /dev/zero would feed the reader without end and a
// FIFO would hold the open until a writer came, both during start-up.
static FilePtr open_config_file(const char *path)
{
  OwnedFd fd{-1};
  if (open_regular_file(path, fd) != kRegularFileOk)
    return nullptr;
  FILE *file = fdopen(fd.fd, "r");
  if (file != nullptr)
    fd.release();
  return FilePtr(file);
}

void load_net_overlay_config(NetOverlaySettings &settings, NetOverlayRegistry &registry, const char *path,
                             const char *sysfs_root)
{
  FilePtr file = open_config_file(path);
  if (!file)
    return;

  char piece[kLineBufferSize];
  // fgets ends a piece after a newline or after 255 characters, so a longer
  // line is taken as several lines.
  while (fgets(piece, sizeof piece, file.get()) != nullptr) {
    char *line = trim_whitespace(piece);
    if (line[0] == '\0' || line[0] == '#')
      continue;
    char *equals = strchr(line, '=');
    if (equals == nullptr)
      continue;
    *equals = '\0';
    char *key = trim_whitespace(line);
    char *value = trim_whitespace(equals + 1);
    // Labels go to cairo, which takes invalid UTF-8 as an error of the whole
    // context and draws nothing more into that image; invalid bytes become
    // U+FFFD here, so a bad label costs only itself.
    g_autofree char *valid = g_utf8_validate(value, -1, nullptr) ? nullptr : g_utf8_make_valid(value, -1);
    const char *text = valid != nullptr ? valid : value;
    if (key[0] == '@')
      apply_setting(settings, key, text);
    else
      add_net_overlay_interface(registry, key, text, sysfs_root);
  }
}
