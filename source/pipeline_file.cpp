// The pipeline file: its launch description, read once at start-up, and the echo of it.
#include "pipeline_file.hpp"

#include <cerrno>
#include <cstring>

#include "regular_file.hpp"
#include "text_util.hpp"

Refusal read_pipeline_file(const char *path_text, PipelineFile &out)
{
  std::string path = journal_text(path_text);
  switch (read_regular_file(path_text, kMaxPipelineFileSize, out.text)) {
  case kRegularFileOk:
    break;
  case kRegularFileNotRegular:
    return refusal("Failed to read the pipeline file " + path + ": not a regular file\n");
  case kRegularFileTooLarge:
    return refusal("Failed to read the pipeline file " + path + ": larger than " +
                   std::to_string(kMaxPipelineFileSize / (1024 * 1024)) + " MiB\n");
  default: {
    // Taken before anything else can change errno.
    std::string reason = strerror(errno);
    return refusal("Failed to open the pipeline file " + path + ": " + reason + "\n");
  }
  }
  // The parser reads a byte order mark as an element's name and calls the
  // description empty.
  if (size_t mark = out.text.size() - skip_byte_order_mark(out.text).size(); mark > 0)
    out.text.erase(0, mark);
  if (out.text.empty())
    return refusal("The pipeline file is empty, exiting\n");
  if (size_t nul = out.text.find('\0'); nul != std::string::npos)
    return refusal("The pipeline file " + path + " holds a NUL byte (at byte " + std::to_string(nul) + "), exiting\n");
  return Refusal{};
}

std::string pipeline_echo(const std::string &text)
{
  // The description's own line breaks and tabs are its layout and stay;
  // other control bytes are escaped like all outside text.
  std::string echo = "Gstreamer pipeline: ";
  if (text.size() <= kPipelineEchoLimit)
    return echo + journal_text(text, LineBreaks::keep_lf) + "\n";
  // Back to the start of a UTF-8 sequence, so the journal gets no broken character.
  size_t cut = kPipelineEchoLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return echo + journal_text(std::string_view(text).substr(0, cut), LineBreaks::keep_lf) + "... (" + std::to_string(text.size()) + " bytes, only the first " +
         std::to_string(cut) + " shown)\n";
}
