// Helpers shared by the fuzz targets: a private scratch directory and input files in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A directory of this process, made on first use and removed at exit.
const std::string &fuzz_scratch_dir();

// Writes the bytes to name inside the scratch directory and returns the path.
std::string fuzz_write_file(const std::string &name, const uint8_t *data, size_t size);

// Stops the run so libFuzzer keeps the input, with a line saying which rule broke.
[[noreturn]] void fuzz_fail(const char *what);

#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond))                                                                                   \
      fuzz_fail(#cond);                                                                            \
  } while (0)
