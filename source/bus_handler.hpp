// The bus handler: end of stream and errors on the pipeline's bus end the run.
#pragma once

#include <string>

#include <gst/gst.h>

// The handler of the bus "message" signal, on the main loop: an end of
// stream or an error that comes before the shutdown ends the run with its
// lines; one after it is a consequence of the shutdown and stays silent.
void cb_pipeline(GstBus *bus, GstMessage *message, gpointer user_data);

// The line that follows "gstreamer error from ...": the error's message and,
// when there is one, its debug text, with line breaks and other control
// characters turned into spaces so that it stays one line.
std::string error_details_line(const char *message, const char *debug);
