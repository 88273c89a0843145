// The shared millisecond clock.
#include "clock.hpp"

#include <ctime>

#include "checks.hpp"

uint64_t getms()
{
  struct timespec time;
  check_condition(clock_gettime(CLOCK_MONOTONIC_RAW, &time) == 0,
                  "clock_gettime(CLOCK_MONOTONIC_RAW, &time) == 0");
  // Both divisions of time become whole milliseconds, rounded down: 2 s and 1999999 ns give 2001.
  return static_cast<uint64_t>(time.tv_sec) * 1000 + static_cast<uint64_t>(time.tv_nsec) / 1000000;
}
