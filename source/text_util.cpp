// Small text helpers: trimming, hex colours, the UTF-8-safe cut, and outside text made safe for the journal.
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

static void append_hex_escape(std::string &out, unsigned char byte)
{
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xf];
}

// The length of the valid UTF-8 sequence at text[at] (2 to 4), or 0.
static size_t utf8_sequence_length(std::string_view text, size_t at)
{
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t len = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (len == 0 || at + len > text.size())
    return 0;
  for (size_t i = 1; i < len; ++i)
    if ((byte(at + i) & 0xC0) != 0x80)
      return 0;
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F))
    return 0;
  return len;
}

std::string journal_text(std::string_view text, LineBreaks breaks)
{
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      if (breaks == LineBreaks::as_spaces)
        out += ' ';
      else if (breaks == LineBreaks::keep_lf && c != '\r')
        out += static_cast<char>(c);
      else
        out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      ++i;
      continue;
    }
    size_t len = c >= 0x80 ? utf8_sequence_length(text, i) : 0;
    // U+0080 to U+009F, which a terminal may take for an escape (0x9b is CSI).
    bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (len == 0 || c1) {
      size_t n = c1 ? 2 : 1;
      for (size_t k = 0; k < n; ++k)
        append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
      i += n;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view skip_byte_order_mark(std::string_view text)
{
  constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  if (text.starts_with(kUtf8Bom))
    text.remove_prefix(kUtf8Bom.size());
  return text;
}
