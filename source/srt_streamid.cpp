// SRT stream ID: its length rule and the stream ID file (-S), read once at start-up.
#include "srt_streamid.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "regular_file.hpp"
#include "text_util.hpp"

bool streamid_length_valid(const char *streamid)
{
  return strlen(streamid) <= kMaxStreamIdLength;
}

int parse_streamid_file(std::string_view content, std::string &out)
{
  content = skip_byte_order_mark(content);
  std::string_view id = content.substr(0, content.find('\n'));
  if (!id.empty() && id.back() == '\r')
    id.remove_suffix(1);
  // The stream ID goes to libsrt as a C string: a NUL would cut it short.
  if (id.find('\0') != std::string_view::npos)
    return kStreamIdNulByte;
  if (id.empty() || id.size() > kMaxStreamIdLength)
    return kStreamIdBadLength;
  out.assign(id);
  return kStreamIdFileOk;
}

int read_streamid_file(const char *path, std::string &out, bool &readable_by_others)
{
  char buf[kStreamIdFileReadLimit];
  size_t got = 0;
  RegularFileFacts facts;
  int ret = read_regular_file_head(path, buf, sizeof buf, got, &facts);
  readable_by_others = facts.readable_by_others;
  if (ret == kRegularFileNotRegular)
    return kStreamIdFileNotRegular;
  if (ret != kRegularFileOk)
    return kStreamIdFileUnreadable;
  return parse_streamid_file(std::string_view(buf, got), out);
}

Refusal load_streamid_file(const char *path_text, std::string &out)
{
  // The path is echoed in every line below; the file is read by its real name.
  std::string path = journal_text(path_text);
  bool readable_by_others = false;
  switch (read_streamid_file(path_text, out, readable_by_others)) {
  case kStreamIdFileOk:
    break;
  case kStreamIdFileUnreadable: {
    std::string reason = strerror(errno);
    return refusal_with_usage("Failed to read the stream ID file " + path + ": " + reason + "\n");
  }
  case kStreamIdFileNotRegular:
    return refusal_with_usage("Failed to read the stream ID file " + path + ": not a regular file\n");
  case kStreamIdNulByte:
    return refusal_with_usage("The stream ID in " + path + " must not contain a NUL byte\n");
  default:
    return refusal_with_usage("The stream ID in " + path + " must be 1 to " + std::to_string(kMaxStreamIdLength) +
                              " bytes long\n");
  }
  // A stream ID often carries a publishing key: worth a word, not a refusal.
  if (readable_by_others)
    fprintf(stderr, "The stream ID file %s can be read by other users than its owner, consider chmod 600\n",
            path.c_str());
  return Refusal{};
}
