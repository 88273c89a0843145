// Test-only element "bitraterecorder" with a "bitrate" property that logs each write.
#pragma once

#include <gst/gst.h>

// Makes "bitraterecorder" available inside the calling process.
gboolean bitrate_recorder_register_static();
