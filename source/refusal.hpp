// A start-up refusal: what a loader or a check found wrong, for main to write and end with.
#pragma once

#include <string>
#include <utility>

// main writes lines to standard error, then the usage text when with_usage
// says so, and ends with status. The default is nothing refused.
struct Refusal {
  bool refused = false;
  std::string lines;
  bool with_usage = false;
  int status = 0;
};

// lines, then the usage text: a bad option, operand or start file (status 1).
inline Refusal refusal_with_usage(std::string lines)
{
  return Refusal{true, std::move(lines), true, 1};
}

// lines alone: a start-up that cannot go on (status 1).
inline Refusal refusal(std::string lines)
{
  return Refusal{true, std::move(lines), false, 1};
}
