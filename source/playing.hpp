// Setting the pipeline to PLAYING under the start-up watchdog, and running the main loop until the run stops.
#pragma once

#include <gst/gst.h>

// Sets the pipeline to PLAYING within kStateChangeBoundSeconds and watches
// the rest: a state change that failed ends the run once the main loop has
// had the chance to report the bus's own error first ("Setting the pipeline
// to PLAYING failed, exiting"); a pipeline that prerolls (not live) and is
// still on its way kPlayingBoundMs later ends it with "The pipeline did not
// reach PLAYING within 10 s, exiting". Both through stop_because. Main
// thread, loop created, not running.
void start_playing(GstElement *pipeline);

// Runs the main loop until stop(); a stop() that came before the loop ran
// (from a streaming thread, right after PLAYING) is not lost.
void run_loop_until_stopped(GMainLoop *main_loop);
