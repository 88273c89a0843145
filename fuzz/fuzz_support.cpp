// Helpers shared by the fuzz targets: a private scratch directory and input files in it.
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Empty until the directory exists, which is how fuzz_scratch_dir knows its first call.
std::string scratch;

void remove_scratch()
{
  // With an error code remove_all reports failure without throwing a filesystem error, and an
  // exception leaving an exit handler would end in std::terminate.
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

} // namespace

const std::string &fuzz_scratch_dir()
{
  if (scratch.empty()) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/korvanta-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
      fuzz_fail("mkdtemp");
    scratch = pattern;
    atexit(remove_scratch);
  }
  return scratch;
}

std::string fuzz_write_file(const std::string &name, const uint8_t *data, size_t size)
{
  std::string path = fuzz_scratch_dir() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    fuzz_fail("open scratch file");
  size_t done = 0;
  while (done < size) {
    // write may take fewer bytes than asked, so the loop goes on from done.
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0)
      fuzz_fail("write scratch file");
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

void fuzz_fail(const char *what)
{
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}
