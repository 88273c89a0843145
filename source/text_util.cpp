// Small text helpers shared by the overlay configuration and the interface registry.
#include "text_util.hpp"

char *trim_whitespace(char *text)
{
  return text; // stand-in until the overlay foundations land
}

bool parse_hex_color(const char *, double *, double *, double *)
{
  return false;
}
