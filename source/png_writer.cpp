// PNG files of the overlay images: a writer with cairo's pixels at a fraction of its cost,
// and the staged write that a reader never sees half done.
#include "png_writer.hpp"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

// zlib level 1 without row filters: on these mostly transparent, flat images the file is no
// larger than cairo's level 6 with its filter search, at a fraction of the time
constexpr int kPngCompressionLevel = 1;

// Straight colour for each (premultiplied value, alpha), with the same rounding as cairo's own
// PNG writer, so the file holds the same pixels; a table because the divisions cost as much as deflate.
struct UnpremultiplyTable {
  unsigned char value[256][256]{}; // [alpha][premultiplied value]
  constexpr UnpremultiplyTable()
  {
    for (unsigned alpha = 0; alpha < 256; alpha++)
      for (unsigned c = 0; c < 256; c++)
        value[alpha][c] = alpha == 0 ? 0 : static_cast<unsigned char>((c * 255 + alpha / 2) / alpha);
  }
};

// Computed by the compiler: read-only data, no first-use guard.
static constexpr UnpremultiplyTable table;

static void unpremultiply_row(const unsigned char *in, unsigned char *out, int width)
{
  for (int x = 0; x < width; x++) {
    uint32_t pixel;
    memcpy(&pixel, in + 4 * x, sizeof pixel);
    uint32_t alpha = pixel >> 24;
    const unsigned char *column = table.value[alpha];
    unsigned char *o = out + 4 * x;
    o[0] = column[(pixel >> 16) & 0xff];
    o[1] = column[(pixel >> 8) & 0xff];
    o[2] = column[pixel & 0xff];
    o[3] = static_cast<unsigned char>(alpha);
  }
}

// libpng reports errors by longjmp; nothing is printed, the caller sees a failed write.
static void png_error_quiet(png_structp png, png_const_charp)
{
  png_longjmp(png, 1);
}

static void png_warning_quiet(png_structp, png_const_charp)
{
}

// Only plain data lives in this frame, so the longjmp of a libpng error skips no destructor.
static bool write_png_rows(FILE *file, const unsigned char *data, int width, int height, int stride,
                           unsigned char *row)
{
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_quiet, png_warning_quiet);
  if (png == nullptr)
    return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_compression_level(png, kPngCompressionLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int y = 0; y < height; y++) {
    unpremultiply_row(data + static_cast<size_t>(y) * stride, row, width);
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Why the surface cannot be written, or CAIRO_STATUS_SUCCESS: told before any file is made.
static cairo_status_t surface_fault(cairo_surface_t *surface)
{
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
    return cairo_surface_status(surface);
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32)
    return CAIRO_STATUS_INVALID_FORMAT;
  if (cairo_image_surface_get_width(surface) <= 0 || cairo_image_surface_get_height(surface) <= 0)
    return CAIRO_STATUS_INVALID_SIZE;
  return CAIRO_STATUS_SUCCESS;
}

// The rows of a surface that surface_fault passed into an open file, which it closes.
static cairo_status_t write_surface_png_file(cairo_surface_t *surface, FILE *file)
{
  cairo_surface_flush(surface);
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 4);
  bool written = write_png_rows(file, cairo_image_surface_get_data(surface), width, height,
                                cairo_image_surface_get_stride(surface), row.data());
  // A full disk, or a file-size limit, may only show when the buffered rest reaches it.
  if (fclose(file) != 0)
    written = false;
  return written ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

cairo_status_t write_surface_png(cairo_surface_t *surface, const char *path)
{
  if (cairo_status_t fault = surface_fault(surface); fault != CAIRO_STATUS_SUCCESS)
    return fault;
  FILE *file = fopen(path, "wb");
  if (file == nullptr)
    return CAIRO_STATUS_WRITE_ERROR;
  return write_surface_png_file(surface, file);
}

cairo_status_t write_overlay_png(cairo_surface_t *surface, const char *path)
{
  // The image overlay may read the file at any moment, and a second sender on
  // the same machine writes the same fixed files: a file written in place can
  // be seen half-written, which the overlay reports as a pipeline error. The
  // image is therefore written beside its place and renamed over it, which
  // replaces a symbolic link rather than following it. Anything else found
  // there (a FIFO, whose open would wait for a reader for ever, a device, a
  // directory) is not korvanta's to replace or to write into.
  if (cairo_status_t fault = surface_fault(surface); fault != CAIRO_STATUS_SUCCESS)
    return fault;
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return CAIRO_STATUS_WRITE_ERROR;

  // A fresh file of its own: whatever was left or planted under the staged
  // name goes first, and O_EXCL never opens anything but the new file.
  std::string staged = std::string(path) + "." + std::to_string(getpid()) + ".tmp";
  unlink(staged.c_str());
  int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0)
    return CAIRO_STATUS_WRITE_ERROR;
  FILE *file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    unlink(staged.c_str());
    return CAIRO_STATUS_WRITE_ERROR;
  }
  cairo_status_t status = write_surface_png_file(surface, file);
  if (status == CAIRO_STATUS_SUCCESS && rename(staged.c_str(), path) != 0)
    status = CAIRO_STATUS_WRITE_ERROR;
  if (status != CAIRO_STATUS_SUCCESS)
    unlink(staged.c_str());
  return status;
}
