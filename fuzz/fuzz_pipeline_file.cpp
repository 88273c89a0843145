// Fuzz target: the pipeline-file loader, on files of any content and size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "pipeline_file.hpp"
#include "text_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string path = fuzz_write_file("pipeline.txt", data, size);

  PipelineFile file;
  Refusal refused = read_pipeline_file(path.c_str(), file);
  // A refusal is one line for main to write, and ends the run with status 1.
  FUZZ_CHECK(!refused.refused || (refused.status == 1 && !refused.lines.empty() && refused.lines.back() == '\n'));
  int result = refused.refused ? 1 : 0;

  std::string bytes(reinterpret_cast<const char *>(data), size);
  // A byte order mark at the start is no part of the description.
  std::string description(skip_byte_order_mark(bytes));
  if (description.empty() || description.find('\0') != std::string::npos) {
    FUZZ_CHECK(result == 1);
  } else {
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(file.text == description);
    // The parser gets a C string that holds the whole file.
    FUZZ_CHECK(strlen(file.text.c_str()) == description.size());
  }
  // The echo never grows past its limit and a note, whatever the text.
  std::string echo = pipeline_echo(bytes);
  FUZZ_CHECK(echo.size() <= kPipelineEchoLimit + 100);
  FUZZ_CHECK(echo.back() == '\n');
  return 0;
}
