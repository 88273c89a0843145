// Looking up the elements of the pipeline by the names the launch description gave them.
#pragma once

#include <gst/gst.h>

// The element named name in pipeline, with a reference for the caller;
// nullptr when there is none or when the launch text did not yield a bin.
GstElement *find_element(GstElement *pipeline, const char *name);
