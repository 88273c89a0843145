// korvanta over a socket group on loopback, against the tests' group listener.
#include <gtest/gtest.h>

#include "srt_group_support.hpp"
#include "test_support.hpp"
