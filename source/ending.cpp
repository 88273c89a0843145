// The run's ending: request_end decides how a run ends, and its line is written on the main loop, which then quits.
#include "ending.hpp"

#include <cstdio>

// shutdown started: see ending.hpp
std::atomic<int> quit{0};
GMainLoop *loop = nullptr;
// The ending's word, for the status file: written on the main loop with the
// ending's line, read by the status writer after the loop; global beside quit.
static std::atomic<const char *> ending_word{nullptr};
// The orderly end's window as the connection last set it (ms), 0 for none:
// written by the housekeeping tick, read by request_end on any thread.
static std::atomic<uint64_t> orderly_end_window{0};

void set_orderly_end_window(uint64_t ms)
{
  orderly_end_window.store(ms, std::memory_order_relaxed);
  set_signal_wait(teardown_wait_ms(Ending::orderly, ms));
}

EndingTerms ending_terms(EndCause cause)
{
  switch (cause) {
  case EndCause::signal:
    return {"signal", Ending::orderly};
  case EndCause::end_of_stream:
    return {"end_of_stream", Ending::orderly};
  case EndCause::pipeline_error:
    return {"pipeline_error", Ending::orderly};
  case EndCause::stall:
    return {"stall", Ending::orderly};
  case EndCause::playing_failed:
    return {"playing_failed", Ending::orderly};
  case EndCause::send_failed:
    return {"send_failed", Ending::peer_lost};
  case EndCause::connection_timed_out:
    return {"connection_timed_out", Ending::peer_lost};
  }
  return {"signal", Ending::orderly};
}

// The claimed ending on the main loop: its cause and the lines that name it
// (empty for none).
struct EndRequest {
  EndCause cause = EndCause::signal;
  std::string lines;
};

// The main loop's part of the ending that request_end decided: its word
// for the status file, its lines, the loop's end.
static void end_on_main_loop(const EndRequest &request)
{
  ending_word.store(ending_terms(request.cause).word);
  // A write that fails is dropped.
  fputs(request.lines.c_str(), stderr);
  g_main_loop_quit(loop);
}

static gboolean cb_end_request(gpointer user_data)
{
  end_on_main_loop(*static_cast<EndRequest *>(user_data));
  return G_SOURCE_REMOVE;
}

static void delete_end_request(gpointer user_data)
{
  delete static_cast<EndRequest *>(user_data);
}

bool request_end(EndCause cause, std::string lines)
{
  // Claim first, arm second, write last: two causes on two threads (a
  // failed send on the streaming thread, the end of stream on the main
  // loop) cannot both get past the claim, so one line names the cause.
  if (quit.exchange(1))
    return false;
  arm_forced_exit(teardown_wait_ms(ending_terms(cause).wait, orderly_end_window.load(std::memory_order_relaxed)));
  GMainContext *context = g_main_context_default();
  EndRequest request{cause, std::move(lines)};
  if (g_main_context_is_owner(context)) {
    end_on_main_loop(request);
    return true;
  }
  // Ahead of the bus: the error that the refused buffer makes the appsink
  // post must not be handled first. A loop that is not running yet takes
  // the message once it runs.
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(source, cb_end_request, new EndRequest(std::move(request)), delete_end_request);
  g_source_attach(source, context);
  g_source_unref(source);
  return true;
}

void stop()
{
  request_end(EndCause::signal);
}

const char *stop_cause()
{
  return ending_word.load();
}
