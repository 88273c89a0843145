// Reading the files a user names on the command line: regular files only, never blocking, never without bound.
#include "regular_file.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

int open_regular_file(const char *path, OwnedFd &fd, RegularFileFacts *facts)
{
  OwnedFd opened{open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (opened.fd < 0)
    return kRegularFileUnreadable;
  struct stat st;
  if (fstat(opened.fd, &st) != 0)
    return kRegularFileUnreadable; // errno is fstat's: the destructor's close keeps it
  if (!S_ISREG(st.st_mode))
    return kRegularFileNotRegular;
  if (facts != nullptr)
    facts->readable_by_others = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  if (fd.fd >= 0)
    close(fd.fd);
  fd.fd = opened.release();
  return kRegularFileOk;
}

// Reads until cap bytes or the end of the file; EINTR is retried.
static int read_up_to(int fd, char *buf, size_t cap, size_t &got)
{
  while (got < cap) {
    ssize_t n = read(fd, buf + got, cap - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return kRegularFileUnreadable;
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  return kRegularFileOk;
}

int read_regular_file_head(const char *path, char *buf, size_t cap, size_t &got, RegularFileFacts *facts)
{
  got = 0;
  OwnedFd fd{-1};
  if (int ret = open_regular_file(path, fd, facts); ret != kRegularFileOk)
    return ret;
  // The close at the end of scope leaves errno as the read set it: close
  // only writes errno when it fails.
  return read_up_to(fd.fd, buf, cap, got);
}

int read_regular_file(const char *path, size_t max, std::string &out, RegularFileFacts *facts)
{
  out.clear();
  OwnedFd fd{-1};
  if (int ret = open_regular_file(path, fd, facts); ret != kRegularFileOk)
    return ret;
  // In pieces, one byte past max at most, so that a file that grows while
  // it is read cannot take the memory with it.
  constexpr size_t kPiece = 64 * 1024;
  size_t got = 0;
  for (;;) {
    size_t want = std::min(kPiece, max + 1 - got);
    out.resize(got + want);
    size_t before = got;
    if (read_up_to(fd.fd, out.data(), got + want, got) != kRegularFileOk) {
      out.resize(got);
      return kRegularFileUnreadable;
    }
    if (got > max) {
      out.resize(max);
      return kRegularFileTooLarge;
    }
    if (got - before < want) {
      out.resize(got);
      return kRegularFileOk;
    }
  }
}
