// Setting the pipeline to PLAYING under the start-up watchdog.
#include "playing.hpp"

#include "ending.hpp"
#include "startup_watch.hpp"

static gboolean cb_state_change_failed(gpointer)
{
  // The bus handler ran first for the error that explains the failure, if
  // there was one; its lines then named the cause and this stays silent.
  request_end(EndCause::playing_failed, "Setting the pipeline to PLAYING failed, exiting\n");
  return G_SOURCE_REMOVE;
}

static gboolean cb_playing_check(gpointer user_data)
{
  auto *pipeline = static_cast<GstElement *>(user_data);
  GstState state = GST_STATE_VOID_PENDING;
  GstStateChangeReturn ret = gst_element_get_state(pipeline, &state, nullptr, 0);
  if (ret == GST_STATE_CHANGE_FAILURE)
    request_end(EndCause::playing_failed, "Setting the pipeline to PLAYING failed, exiting\n");
  else if (ret == GST_STATE_CHANGE_ASYNC)
    request_end(EndCause::playing_failed, "The pipeline did not reach PLAYING within 10 s, exiting\n");
  return G_SOURCE_REMOVE;
}

static_assert(kPlayingBoundMs == 10000, "the line above names the bound");

void start_playing(GstElement *pipeline)
{
  // Through PAUSED, which tells a live pipeline (no preroll) from one that
  // prerolls. A live one waits in PLAYING for its first buffer as long as
  // the source takes; that wait is the stall check's (the first buffer's
  // grace), and without SRT output it may wait for ever.
  guard_startup_step("Setting the pipeline to PLAYING", kStateChangeBoundSeconds);
  GstStateChangeReturn paused = gst_element_set_state(pipeline, GST_STATE_PAUSED);
  GstStateChangeReturn ret =
      paused == GST_STATE_CHANGE_FAILURE ? paused : gst_element_set_state(pipeline, GST_STATE_PLAYING);
  end_startup_step();
  if (ret == GST_STATE_CHANGE_FAILURE)
    g_idle_add(cb_state_change_failed, nullptr);
  else if (ret == GST_STATE_CHANGE_ASYNC && paused != GST_STATE_CHANGE_NO_PREROLL)
    g_timeout_add(static_cast<guint>(kPlayingBoundMs), cb_playing_check, pipeline);
}
