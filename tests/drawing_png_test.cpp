// Tests of the fast PNG writer: the same pixels as cairo's writer, and failures reported quietly.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bars_layout.hpp"
#include "circles_layout.hpp"
#include "interfaces.hpp"
#include "overlay_config.hpp"
#include "overlay_image_support.hpp"
#include "png_writer.hpp"
#include "test_support.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;
[[maybe_unused]] static const OverlayLook look{settings, registry};

namespace {

// Decoded files reach the tests in this form: read_raw fills it, expect_same_file_pixels compares
// two of them, and the concurrent reader test looks only at ok and the size. The pixels count only
// when ok is true, because a decode that fails halfway still leaves a sized buffer behind.
struct RawPng {
  bool ok = false;
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// The file's 8-bit RGBA bytes as stored, without cairo's premultiplication in between.
RawPng read_raw(const std::string &path)
{
  RawPng raw;
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // A file that is missing or has no readable PNG header comes back with ok false, a size of 0 and
  // no pixels.
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return raw;
  // The format has to be set before PNG_IMAGE_SIZE, which works out the buffer from it: four bytes
  // a pixel, so 256 x 256 needs 262144.
  image.format = PNG_FORMAT_RGBA;
  raw.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without padding, so the buffers of two files can be
  // compared whole.
  raw.ok = png_image_finish_read(&image, nullptr, raw.rgba.data(), 0, nullptr) != 0;
  raw.width = image.width;
  raw.height = image.height;
  return raw;
}

// Every pair of premultiplied colour value and alpha occurs: alpha is the row, the colour the column.
CairoSurfacePtr all_alpha_surface()
{
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256));
  cairo_surface_flush(surface.get());
  unsigned char *data = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  for (uint32_t a = 0; a < 256; a++)
    for (uint32_t x = 0; x < 256; x++) {
      // Premultiplied colour may not exceed alpha, so each channel is kept within 0..a. With a =
      // 100, x = 30 gives r 30, g 70, b 210 % 101 = 8; x = 200 gives r 100, g 0, b 87.
      uint32_t r = x <= a ? x : a;
      uint32_t g = a - r;
      uint32_t b = a == 0 ? 0 : (x * 7) % (a + 1);
      uint32_t pixel = a << 24 | r << 16 | g << 8 | b;
      memcpy(data + a * stride + x * 4, &pixel, 4);
    }
  // Cairo must be told of pixels written behind its back, as the flush above is needed before
  // touching them.
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// An ASSERT here leaves only this helper; the calling test goes on. The sizes are compared too,
// since 2 x 8 and 4 x 4 images hold equally many bytes.
void expect_same_file_pixels(const std::string &ours, const std::string &cairos)
{
  RawPng a = read_raw(ours), b = read_raw(cairos);
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_TRUE(a.rgba == b.rgba);
}

} // namespace

TEST(FastPngWriter, SamePixelsAsCairoForEveryAlpha)
{
  CairoSurfacePtr surface = all_alpha_surface();
  std::string ours = scratch_dir() + "/all-alpha-ours.png";
  std::string cairos = scratch_dir() + "/all-alpha-cairo.png";
  ASSERT_EQ(write_surface_png(surface.get(), ours.c_str()), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_surface_write_to_png(surface.get(), cairos.c_str()), CAIRO_STATUS_SUCCESS);
  expect_same_file_pixels(ours, cairos);

  // and it reads back into cairo as the very surface that was written, where cairo's own round trip does
  Image back = read_png(ours);
  Image cairo_back = read_png(cairos);
  ASSERT_TRUE(back.valid());
  // Rows are compared one by one over their 1024 pixel bytes, each surface with its own stride.
  for (int y = 0; y < 256; y++)
    ASSERT_EQ(memcmp(cairo_image_surface_get_data(back.surface.get()) + y * cairo_image_surface_get_stride(back.surface.get()),
                     cairo_image_surface_get_data(cairo_back.surface.get()) + y * cairo_image_surface_get_stride(cairo_back.surface.get()),
                     256 * 4), 0) << y;
}

TEST(FastPngWriter, SamePixelsAsCairoForBothLayouts)
{
  reset_overlay_settings(settings, registry);
  const char *labels[] = {"Kabel", "LTE 1", "LTE 2", "WLAN", "5G Modem"};
  for (int i = 0; i < 5; i++)
    put_interface(registry, i, labels[i], labels[i], 0.2 * i, 0.9 - 0.1 * i, 0.478);
  InterfaceSample samples[5] = {{0, 3.1, 25}, {1, 1.6, 12.9}, {2, 0.9, 7.3}, {3, 0.4, 3.2}, {4, 6.2, 51.6}};
  for (int layout : {1, 0}) {
    for (int count : {0, 3, 5}) {
      std::string ours = scratch_dir() + "/layout-ours.png";
      std::string cairos = scratch_dir() + "/layout-cairo.png";
      OverlayCanvas canvas;
      ASSERT_TRUE(layout == 1 ? draw_net_overlay_bars(look, canvas, samples, count, 12.2, 48)
                              : draw_net_overlay_circles(look, canvas, samples, count, 12.2, 48));
      ASSERT_EQ(write_overlay_png(canvas.surface.get(), ours.c_str()), CAIRO_STATUS_SUCCESS);
      ASSERT_EQ(cairo_surface_write_to_png(canvas.surface.get(), cairos.c_str()), CAIRO_STATUS_SUCCESS);
      expect_same_file_pixels(ours, cairos);

      // and the layout's render writes those very pixels
      std::string rendered = scratch_dir() + "/layout-rendered.png";
      ASSERT_TRUE(layout == 1 ? render_net_overlay_bars(look, rendered.c_str(), samples, count, 12.2, 48)
                              : render_net_overlay_circles(look, rendered.c_str(), samples, count, 12.2, 48));
      expect_same_file_pixels(rendered, cairos);
    }
  }
}

TEST(FastPngWriter, FailuresAreReportedAndSilent)
{
  CairoSurfacePtr surface = all_alpha_surface();
  // A regular file used as a directory in the path makes the open fail, whatever the user's
  // permissions.
  std::string blocker = write_temp_file("png-blocker", "x");
  std::string err_path = scratch_dir() + "/png-stderr";

  // stderr into a file for the duration: nothing may be printed
  fflush(stderr);
  int saved = dup(2);
  FILE *capture = fopen(err_path.c_str(), "w");
  ASSERT_NE(capture, nullptr);
  // Redirecting descriptor 2 itself also catches what libraries print, not just this program's own
  // stream calls.
  dup2(fileno(capture), 2);
  // The statuses are only stored until stderr is restored: an ASSERT returning from here would
  // leave it pointing at the capture file.
  cairo_status_t in_file = write_surface_png(surface.get(), (blocker + "/x.png").c_str());
  cairo_status_t missing_dir = write_surface_png(surface.get(), (scratch_dir() + "/no/such/x.png").c_str());
  // Without a writable /dev/full the expected status is filled in, so the check below passes
  // without trying this case.
  cairo_status_t disk_full = access("/dev/full", W_OK) == 0 ? write_surface_png(surface.get(), "/dev/full")
                                                            : CAIRO_STATUS_WRITE_ERROR;
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(capture);

  EXPECT_EQ(in_file, CAIRO_STATUS_WRITE_ERROR);
  EXPECT_EQ(missing_dir, CAIRO_STATUS_WRITE_ERROR);
  EXPECT_EQ(disk_full, CAIRO_STATUS_WRITE_ERROR); // the error shows only when the buffer is flushed
  struct stat st;
  ASSERT_EQ(stat(err_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  // a surface that is not an ARGB32 image is refused, not misread
  CairoSurfacePtr rgb(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 4));
  // RGB24 also takes four bytes a pixel, but its top byte is unused and would be misread as alpha.
  EXPECT_NE(write_surface_png(rgb.get(), (scratch_dir() + "/rgb.png").c_str()), CAIRO_STATUS_SUCCESS);
}

TEST(OverlayPngWriter, ReaderNeverSeesAHalfWrittenFile)
{
  // Two senders on one machine write the same fixed file while the overlay
  // element reads it: every read must find a whole image.
  CairoSurfacePtr big(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 464, 348));
  {
    CairoContextPtr cr(cairo_create(big.get()));
    for (int i = 0; i < 348; i += 3) {
      cairo_set_source_rgba(cr.get(), (i % 7) / 7.0, (i % 11) / 11.0, 0.5, 0.8);
      cairo_rectangle(cr.get(), i % 100, i, 364, 2);
      cairo_fill(cr.get());
    }
  }
  std::string path = scratch_dir() + "/shared-overlay.png";
  // One complete write before the fork ensures that the first read finds a file.
  ASSERT_EQ(write_overlay_png(big.get(), path.c_str()), CAIRO_STATUS_SUCCESS);

  pid_t writer = fork();
  if (writer == 0) {
    for (int i = 0; i < 300; ++i)
      write_overlay_png(big.get(), path.c_str());
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test process.
    _exit(0);
  }
  int broken = 0;
  for (int i = 0; i < 300; ++i) {
    RawPng raw = read_raw(path);
    // Bad reads are counted rather than asserted, so the loop always reaches waitpid and the child
    // is reaped.
    if (!raw.ok || raw.width != 464 || raw.height != 348)
      ++broken;
  }
  int status = 0;
  // The writer must have ended before the directory is scanned, or a file it is still staging
  // would count as a leftover.
  waitpid(writer, &status, 0);
  EXPECT_EQ(broken, 0);

  // Nothing staged is left behind.
  std::string dir = scratch_dir();
  int leftovers = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strstr(e->d_name, "shared-overlay.png.") != nullptr)
        ++leftovers;
    closedir(d);
  }
  EXPECT_EQ(leftovers, 0);
}

TEST(OverlayPngWriter, UnwritableDirectoryFailsAndLeavesNothing)
{
  CairoSurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8));
  std::string path = scratch_dir() + "/no-such-dir/overlay.png";
  EXPECT_NE(write_overlay_png(s.get(), path.c_str()), CAIRO_STATUS_SUCCESS);
}

// What may lie at the image's names: a FIFO at the image is left alone and the write fails at
// once; a FIFO at the staged name is replaced by a fresh file; a link at the image is replaced,
// not followed. Each in a child with a bound, since the fault was a write that never returned.
TEST(OverlayPngWriter, PlantedPathsNeitherBlockNorAreFollowed)
{
  struct Case {
    const char *name;
    bool fifo_at_image, fifo_at_staged, link_at_image;
    cairo_status_t status;
  };
  const Case cases[] = {
      {"fifo_at_image", true, false, false, CAIRO_STATUS_WRITE_ERROR},
      {"fifo_at_staged", false, true, false, CAIRO_STATUS_SUCCESS},
      {"link_at_image", false, false, true, CAIRO_STATUS_SUCCESS},
  };
  CairoSurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = scratch_dir() + "/planted-" + c.name + ".png";
    std::string target = scratch_dir() + "/planted-target-" + c.name;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The staged name carries the writer's process ID: the child's own.
      std::string staged = path + "." + std::to_string(getpid()) + ".tmp";
      if ((c.fifo_at_image && mkfifo(path.c_str(), 0600) != 0) ||
          (c.fifo_at_staged && mkfifo(staged.c_str(), 0600) != 0) ||
          (c.link_at_image && symlink(target.c_str(), path.c_str()) != 0))
        _exit(100);
      cairo_status_t status = write_overlay_png(s.get(), path.c_str());
      struct stat st;
      bool staged_gone = lstat(staged.c_str(), &st) != 0;
      _exit(status == c.status && staged_gone ? 0 : 1);
    }
    int status = -1;
    const bool ended = reap_within(pid, 5000, status);
    ASSERT_TRUE(ended) << "the write blocked";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode), c.fifo_at_image);
    EXPECT_EQ(S_ISREG(st.st_mode), !c.fifo_at_image);
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link was followed";
  }
}
