// Setting the pipeline to PLAYING under the start-up watchdog.
#pragma once

#include <gst/gst.h>

// Sets the pipeline to PLAYING within kStateChangeBoundSeconds and watches
// the rest: a state change that failed ends the run once the main loop has
// had the chance to report the bus's own error first ("Setting the pipeline
// to PLAYING failed, exiting"); a pipeline that prerolls (not live) and is
// still on its way kPlayingBoundMs later ends it with "The pipeline did not
// reach PLAYING within 10 s, exiting". Both through request_end. Main
// thread, loop created, not running.
void start_playing(GstElement *pipeline);
