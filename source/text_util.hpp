// Small text helpers shared by the overlay configuration and the interface registry.
#pragma once

#include <cstddef>

// Trims white space at both ends in place; returns the start of what is left.
char *trim_whitespace(char *text);

// Parses "rrggbb" or "#rrggbb"; on success sets the three components to
// byte / 255.0 and returns true, otherwise leaves them unchanged.
bool parse_hex_color(const char *text, double *red, double *green, double *blue);

// Copies at most size - 1 bytes of src into dst and terminates it. A cut that
// would split a UTF-8 sequence ends before that sequence instead, so the text
// handed to cairo stays valid.
void copy_text_cut(char *dst, size_t size, const char *src);
