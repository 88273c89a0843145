// Fuzz target: the stream ID file reader, checked against what any accepted file must give.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "srt_streamid.hpp"
#include "text_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string path = fuzz_write_file("streamid.txt", data, size);
  std::string from_file = "untouched";
  bool others = false;
  int result = read_streamid_file(path.c_str(), from_file, others);

  // The file reader sees only the start of a large file.
  size_t seen = size < kStreamIdFileReadLimit ? size : kStreamIdFileReadLimit;
  std::string_view text(reinterpret_cast<const char *>(data), seen);
  std::string parsed = "untouched";
  FUZZ_CHECK(parse_streamid_file(text, parsed) == result);
  FUZZ_CHECK(parsed == from_file);
  if (result != kStreamIdFileOk) {
    FUZZ_CHECK(result == kStreamIdBadLength || result == kStreamIdNulByte);
    FUZZ_CHECK(from_file == "untouched");
    return 0;
  }

  // The stream ID is the first line after a byte order mark, without its
  // line end, as libsrt takes it.
  text = skip_byte_order_mark(text);
  FUZZ_CHECK(!from_file.empty() && from_file.size() <= kMaxStreamIdLength);
  FUZZ_CHECK(streamid_length_valid(from_file.c_str()));
  FUZZ_CHECK(strlen(from_file.c_str()) == from_file.size());
  FUZZ_CHECK(text.substr(0, from_file.size()) == from_file);
  size_t after = from_file.size();
  bool line_ends = after == text.size() || text[after] == '\n' ||
                   (text[after] == '\r' && (after + 1 == text.size() || text[after + 1] == '\n'));
  FUZZ_CHECK(line_ends);
  return 0;
}
