// The shared millisecond clock.
#pragma once

#include <cstdint>

// Milliseconds of CLOCK_MONOTONIC_RAW, which time adjustment never slews;
// any thread.
uint64_t getms();
