// Reading the files a user names on the command line: regular files only, never blocking, never without bound.
#pragma once

#include <cstddef>
#include <string>

#include <sys/stat.h>

#include "c_resources.hpp"

// Results of the readers below.
constexpr int kRegularFileOk = 0;
constexpr int kRegularFileUnreadable = -1; // open, fstat or read failed; errno tells why
constexpr int kRegularFileNotRegular = -2; // a directory, a FIFO, a device
constexpr int kRegularFileTooLarge = -3;   // read_regular_file only

// What the reader saw of the file besides its bytes.
struct RegularFileFacts {
  bool readable_by_others = false; // the group or other read bit is set
};

// Opens path for reading when it names a regular file. O_NONBLOCK lets the
// open of a FIFO return at once instead of waiting for a writer (for a
// regular file it changes nothing), and the type is checked on the open
// descriptor, so a file swapped between a check and the open cannot slip
// through. fd is -1 unless the result is kRegularFileOk.
int open_regular_file(const char *path, OwnedFd &fd, RegularFileFacts *facts = nullptr);

// Reads at most cap bytes from the start of the regular file at path into
// buf; got is the number read. The rest of a larger file is never read. On
// a failure got holds what was read so far (the caller may have a secret
// to wipe).
int read_regular_file_head(const char *path, char *buf, size_t cap, size_t &got,
                           RegularFileFacts *facts = nullptr);

// Reads the whole regular file at path into out, as it is when read, not as
// its size said when opened: a file that shrinks meanwhile gives fewer
// bytes. A file of more than max bytes gives kRegularFileTooLarge.
int read_regular_file(const char *path, size_t max, std::string &out, RegularFileFacts *facts = nullptr);
