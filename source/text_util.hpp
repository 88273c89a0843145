// Small text helpers: trimming, hex colours, the UTF-8-safe cut, and outside text made safe for the journal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Trims white space at both ends in place; returns the start of what is left.
char *trim_whitespace(char *text);

// Parses "rrggbb" or "#rrggbb"; on success sets the three components to
// byte / 255.0 and returns true, otherwise leaves them unchanged.
bool parse_hex_color(const char *text, double *red, double *green, double *blue);

// Copies at most size - 1 bytes of src into dst and terminates it. A cut that
// would split a UTF-8 sequence ends before that sequence instead, so the text
// handed to cairo stays valid.
void copy_text_cut(char *dst, size_t size, const char *src);

// What becomes of the line breaks (\n, \r) and tabs of a text echoed to
// standard error; every other control byte is always escaped.
enum class LineBreaks {
  escape,    // shown as \n, \r, \t: the text stays on its line
  as_spaces, // each one becomes a space (GStreamer's multi-line debug texts)
  keep_lf,   // \n and \t stay as they are, \r is escaped (the pipeline echo)
};

// Outside text (a path, an address, an element name, a message of a library
// or of a file) as it may be written to standard error: control bytes
// (below 0x20, 0x7f), the C1 controls U+0080 to U+009F and bytes that are no
// part of valid UTF-8 become visible escapes (\x1b, \n, \xc2\x9b), so that
// no text can split a line or reach a terminal as an escape sequence. A
// backslash stays as it is. Valid UTF-8 beyond that is kept.
std::string journal_text(std::string_view text, LineBreaks breaks = LineBreaks::escape);

// text without the UTF-8 byte order mark that an editor on another system
// may put at the start of a file, which no reader of korvanta's files means.
std::string_view skip_byte_order_mark(std::string_view text);
