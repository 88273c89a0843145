// Fuzz target: the pipeline-file loader, on files of any content and size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "lifecycle.hpp"
#include "text_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string path = fuzz_write_file("pipeline.txt", data, size);

  // Its one line on failure is expected; keep the fuzzer's output readable.
  FILE *saved = stderr;
  static FILE *devnull = fopen("/dev/null", "w");
  stderr = devnull;
  PipelineFile file;
  int result = read_pipeline_file(path.c_str(), file);
  stderr = saved;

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
