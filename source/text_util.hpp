// Small text helpers shared by the overlay configuration and the interface registry.
#pragma once

// Trims white space at both ends in place; returns the start of what is left.
char *trim_whitespace(char *text);

// Parses "rrggbb" or "#rrggbb"; on success sets the three components to
// byte / 255.0 and returns true, otherwise leaves them unchanged.
bool parse_hex_color(const char *text, double *red, double *green, double *blue);
