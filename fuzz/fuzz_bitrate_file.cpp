// Fuzz target: the bitrate settings reader, checked against a plain model of the two-line format.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bitrate_control.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr long kLowest = 300000;
constexpr long kHighest = 30000000;

// Line n (0 or 1) of the input, whole, without its line end; false if absent.
bool line_of(const uint8_t *data, size_t size, int n, std::string &out)
{
  size_t start = 0;
  for (int i = 0; i < n; ++i) {
    const void *nl = memchr(data + start, '\n', size - start);
    if (nl == nullptr)
      return false;
    start = static_cast<size_t>(static_cast<const uint8_t *>(nl) - data) + 1;
  }
  if (start >= size)
    return false;
  const void *nl = memchr(data + start, '\n', size - start);
  size_t end = nl ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - data) : size;
  out.assign(reinterpret_cast<const char *>(data) + start, end - start);
  return true;
}

// strtol with base 10 on the line, which stops at an embedded NUL as well.
bool valid_value(const std::string &line, int *value)
{
  long v = strtol(line.c_str(), nullptr, 10);
  if (v < kLowest || v > kHighest)
    return false;
  *value = static_cast<int>(v);
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static std::string path;
  path = fuzz_write_file("bitrate.txt", data, size);
  BitrateControl control;
  control.bitrate_filename = path.c_str();

  constexpr int kMarkMin = 111111, kMarkMax = 222222;
  control.min_bitrate = kMarkMin;
  control.max_bitrate = kMarkMax;
  int result = read_bitrate_file(control);
  const int min_bitrate = control.min_bitrate, max_bitrate = control.max_bitrate;

  // Only the start of the file is read.
  size = std::min(size, kBitrateFileReadLimit);
  // A UTF-8 byte order mark in front is not part of the first line.
  if (size >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
    data += 3;
    size -= 3;
  }
  std::string first, second;
  int expect_min = 0, expect_max = 0;
  bool expect_ok = line_of(data, size, 0, first) && valid_value(first, &expect_min) &&
                   line_of(data, size, 1, second) && valid_value(second, &expect_max);
  if (expect_ok) {
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(min_bitrate == expect_min);
    FUZZ_CHECK(max_bitrate == expect_max);
  } else {
    FUZZ_CHECK(result == -2);
    FUZZ_CHECK(min_bitrate == kMarkMin && max_bitrate == kMarkMax);
  }
  return 0;
}
