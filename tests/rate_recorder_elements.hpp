// Test-only encoders that take their rate the hardware encoders' ways: "bpsrecorder" (bps, bps-min, bps-max) and "ctrlsrecorder" (extra-controls).
#pragma once

#include <gst/gst.h>

// Makes both elements available inside the calling process.
gboolean rate_recorders_register_static();
