// Fuzz target: the passphrase file reader, checked against what any accepted file must give.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "srt_passphrase.hpp"
#include "text_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string path = fuzz_write_file("passphrase.txt", data, size);
  SrtPassphrase from_file;
  bool others = false;
  int result = read_passphrase_file(path.c_str(), from_file, others);

  // The file reader sees only the start of a large file.
  size_t seen = size < static_cast<size_t>(kPassphraseFileReadLimit) ? size : kPassphraseFileReadLimit;
  std::string_view text(reinterpret_cast<const char *>(data), seen);
  SrtPassphrase parsed;
  FUZZ_CHECK(parse_passphrase_file(text, parsed) == result);
  if (result != kPassphraseFileOk) {
    FUZZ_CHECK(result == kPassphraseBadLength || result == kPassphraseNulByte || result == kPassphraseBadKeyLength);
    FUZZ_CHECK(from_file.length == 0 && from_file.key_length == 0);
    return 0;
  }

  // The passphrase is the first line after a byte order mark, without its
  // line end, as libsrt takes it.
  text = skip_byte_order_mark(text);
  FUZZ_CHECK(from_file.length == parsed.length && from_file.key_length == parsed.key_length);
  FUZZ_CHECK(memcmp(from_file.text, parsed.text, sizeof parsed.text) == 0);
  FUZZ_CHECK(from_file.length >= kMinPassphraseLength && from_file.length <= kMaxPassphraseLength);
  FUZZ_CHECK(from_file.text[from_file.length] == '\0');
  FUZZ_CHECK(strlen(from_file.text) == static_cast<size_t>(from_file.length));
  FUZZ_CHECK(text.substr(0, static_cast<size_t>(from_file.length)) == from_file.text);
  size_t after = static_cast<size_t>(from_file.length);
  bool line_ends = after == text.size() || text[after] == '\n' ||
                   (text[after] == '\r' && (after + 1 == text.size() || text[after + 1] == '\n'));
  FUZZ_CHECK(line_ends);
  FUZZ_CHECK(from_file.key_length == 0 || from_file.key_length == 16 || from_file.key_length == 24 ||
             from_file.key_length == 32);
  return 0;
}
