// PNG files of the overlay images.
#pragma once

#include <cairo.h>

// Writes an ARGB32 image surface as an 8-bit RGBA PNG with the same pixels as
// cairo_surface_write_to_png, but at a fast compression level without row filters:
// at overlay sizes deflate and the filter search dominate the cost of cairo's own writer.
// CAIRO_STATUS_SUCCESS once the file is completely written and closed; an error otherwise.
cairo_status_t write_surface_png(cairo_surface_t *surface, const char *path);

// The writer of the overlay layouts: write_surface_png into a file beside path, renamed over it
// once complete, so that the image overlay never reads a half-written image. A symbolic link at
// path is replaced, not followed; anything else there that is not a regular file (a FIFO, a
// device, a directory) is left alone and the write fails, as does one that the file-size limit
// cuts short. Nothing of it can block.
cairo_status_t write_overlay_png(cairo_surface_t *surface, const char *path);
