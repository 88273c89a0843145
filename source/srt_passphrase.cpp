// SRT passphrase file (-k): the secret of the link's encryption, read once at start-up.
#include "srt_passphrase.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "regular_file.hpp"
#include "text_util.hpp"

namespace {

constexpr std::string_view kBlanks = " \t\r\v\f";

std::string_view trim_blanks(std::string_view text)
{
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

} // namespace

int parse_passphrase_file(std::string_view content, SrtPassphrase &out)
{
  content = skip_byte_order_mark(content);
  size_t line_end = content.find('\n');
  std::string_view phrase = content.substr(0, line_end);
  if (!phrase.empty() && phrase.back() == '\r')
    phrase.remove_suffix(1);
  // libsrt would take a NUL byte, but no peer configured from a text (a URL,
  // a command line) could ever match it: the file is not what was meant.
  if (phrase.find('\0') != std::string_view::npos)
    return kPassphraseNulByte;
  if (phrase.size() < static_cast<size_t>(kMinPassphraseLength) ||
      phrase.size() > static_cast<size_t>(kMaxPassphraseLength))
    return kPassphraseBadLength;

  int key_length = 0;
  if (line_end != std::string_view::npos) {
    std::string_view rest = content.substr(line_end + 1);
    std::string_view word = trim_blanks(rest.substr(0, rest.find('\n')));
    if (word == "16")
      key_length = 16;
    else if (word == "24")
      key_length = 24;
    else if (word == "32")
      key_length = 32;
    else if (!word.empty())
      return kPassphraseBadKeyLength;
  }

  memcpy(out.text, phrase.data(), phrase.size());
  out.text[phrase.size()] = '\0';
  out.length = static_cast<int>(phrase.size());
  out.key_length = key_length;
  return kPassphraseFileOk;
}

int read_passphrase_file(const char *path, SrtPassphrase &out, bool &readable_by_others)
{
  // The copy of the secret on the stack is wiped before returning
  // (explicit_bzero, which the compiler does not drop like a dead memset).
  char buf[kPassphraseFileReadLimit];
  size_t got = 0;
  RegularFileFacts facts;
  int read = read_regular_file_head(path, buf, sizeof buf, got, &facts);
  readable_by_others = facts.readable_by_others;
  int ret = kPassphraseFileOk;
  if (read == kRegularFileNotRegular)
    ret = kPassphraseFileNotRegular;
  else if (read != kRegularFileOk)
    ret = kPassphraseFileUnreadable;
  else
    ret = parse_passphrase_file(std::string_view(buf, got), out);
  int saved = errno;
  explicit_bzero(buf, got);
  errno = saved;
  return ret;
}

Refusal load_passphrase_file(const char *path_text, SrtPassphrase &out)
{
  // The path is echoed in every line below; the file is read by its real name.
  std::string path = journal_text(path_text);
  bool readable_by_others = false;
  int ret = read_passphrase_file(path_text, out, readable_by_others);
  switch (ret) {
  case kPassphraseFileOk:
    break;
  case kPassphraseFileUnreadable: {
    std::string reason = strerror(errno);
    return refusal_with_usage("Failed to read the passphrase file " + path + ": " + reason + "\n");
  }
  case kPassphraseFileNotRegular:
    return refusal_with_usage("Failed to read the passphrase file " + path + ": not a regular file\n");
  case kPassphraseBadLength:
    return refusal_with_usage("The passphrase in " + path + " must be " + std::to_string(kMinPassphraseLength) +
                              " to " + std::to_string(kMaxPassphraseLength) + " bytes long\n");
  case kPassphraseNulByte:
    return refusal_with_usage("The passphrase in " + path + " must not contain a NUL byte\n");
  default:
    return refusal_with_usage("The key length in " + path + " must be 16, 24 or 32\n");
  }
  if (readable_by_others)
    fprintf(stderr, "The passphrase file %s can be read by other users than its owner, consider chmod 600\n",
            path.c_str());
  return Refusal{};
}
