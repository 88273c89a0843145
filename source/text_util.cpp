// Small text helpers shared by the overlay configuration and the interface registry.
#include "text_util.hpp"

#include <cstring>

static bool is_white(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int hex_digit_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

char *trim_whitespace(char *text)
{
  while (is_white(*text))
    ++text;
  char *end = text + strlen(text);
  while (end > text && is_white(end[-1]))
    --end;
  *end = '\0';
  return text;
}

bool parse_hex_color(const char *text, double *red, double *green, double *blue)
{
  if (text == nullptr)
    return false;
  if (*text == '#')
    ++text;
  if (strlen(text) != 6)
    return false;
  // Only hex digits: a scanf-style reading would also take signs, "0x" and
  // inner blanks, and "-1" would turn into a component far above 1.
  int bytes[3];
  for (int i = 0; i < 3; ++i) {
    int high = hex_digit_value(text[2 * i]);
    int low = hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0)
      return false;
    bytes[i] = high * 16 + low;
  }
  *red = bytes[0] / 255.0;
  *green = bytes[1] / 255.0;
  *blue = bytes[2] / 255.0;
  return true;
}

void copy_text_cut(char *dst, size_t size, const char *src)
{
  if (size == 0)
    return;
  size_t len = strnlen(src, size - 1);
  if (src[len] != '\0') {
    // Cut inside the text: step back over continuation bytes to the lead byte
    // of the last sequence and drop it when it does not fit completely.
    size_t start = len;
    while (start > 0 && (static_cast<unsigned char>(src[start - 1]) & 0xC0) == 0x80 && len - start < 3)
      --start;
    if (start > 0) {
      unsigned char lead = static_cast<unsigned char>(src[start - 1]);
      size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (lead >= 0xC0 && len - (start - 1) < need)
        len = start - 1;
    }
  }
  memcpy(dst, src, len);
  dst[len] = '\0';
}
