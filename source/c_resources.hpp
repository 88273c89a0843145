// Owners for the C resources a call acquires, so every return path releases them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include <cairo.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/mman.h>
#include <unistd.h>

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct AddrInfoDeleter {
  void operator()(addrinfo *a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
struct CairoContextDeleter {
  void operator()(cairo_t *cr) const { cairo_destroy(cr); }
};
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using CairoContextPtr = std::unique_ptr<cairo_t, CairoContextDeleter>;

// A mapping of a known length; null stands for none (never MAP_FAILED).
struct Unmapper {
  size_t length;
  void operator()(void *area) const { munmap(area, length); }
};
using MappingPtr = std::unique_ptr<void, Unmapper>;

// A file descriptor, closed on destruction unless released; -1 is none.
struct OwnedFd {
  int fd;
  explicit OwnedFd(int descriptor) : fd(descriptor) {}
  OwnedFd(const OwnedFd &) = delete;
  OwnedFd &operator=(const OwnedFd &) = delete;
  ~OwnedFd()
  {
    if (fd >= 0)
      close(fd);
  }
  // Hands the descriptor over to a caller that keeps it.
  int release()
  {
    int kept = fd;
    fd = -1;
    return kept;
  }
};
