// Fuzz target: the pipeline-file loader, on files of any content and size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_support.hpp"
#include "lifecycle.hpp"

namespace {

// The loader keeps its descriptor for the life of the process, as korvanta
// wants; here each input would leak one, so take back the one it opened.
void close_new_descriptors(int lowest_free)
{
  for (int fd = lowest_free; fd < lowest_free + 4; ++fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
      continue;
    target[n] = '\0';
    if (strstr(target, "pipeline.txt") != nullptr)
      close(fd);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string path = fuzz_write_file("pipeline.txt", data, size);
  int lowest_free = dup(0);
  close(lowest_free);

  // Its one line on failure is expected; keep the fuzzer's output readable.
  FILE *saved = stderr;
  static FILE *devnull = fopen("/dev/null", "w");
  stderr = devnull;
  PipelineFile file;
  int result = map_pipeline_file(path.c_str(), file);
  stderr = saved;

  if (size == 0) {
    FUZZ_CHECK(result == 1);
    FUZZ_CHECK(file.text == nullptr);
  } else {
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(file.size == size);
    FUZZ_CHECK(memcmp(file.text, data, size) == 0);
    // The parser gets a C string: a NUL right after the file's last byte,
    // also when the size is a whole number of pages.
    FUZZ_CHECK(file.text[size] == '\0');
    munmap(const_cast<char *>(file.text), size + 1);
  }
  close_new_descriptors(lowest_free);
  return 0;
}
