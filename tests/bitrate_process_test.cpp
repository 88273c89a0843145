// Process-level tests of bitrate control: the settings file, the encoder's first value, SIGHUP.
#include <gtest/gtest.h>

#include "test_support.hpp"

TEST(BitrateProcess, Placeholder) {}
