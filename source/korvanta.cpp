// korvanta: runs a GStreamer pipeline from a file and sends what reaches its appsink over SRT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gst/gst.h>

#include "destination.hpp"
#include "group_housekeeping.hpp"
#include "housekeeping.hpp"
#include "lifecycle.hpp"
#include "options.hpp"
#include "orderly_end.hpp"
#include "overlay.hpp"
#include "pipeline_shape.hpp"
#include "playing.hpp"
#include "run.hpp"
#include "run_limits.hpp"
#include "srt_messages.hpp"
#include "srt_streamid.hpp"
#include "startup_watch.hpp"
#include "text_util.hpp"
#include "version.hpp"

constexpr const char *kVersion = kKorvantaVersionText;

// The element named appsink, when it is an application sink. One of another
// kind takes no callbacks and would make a run that sends nothing, so it
// counts as missing, with a line that says so.
static GstElement *find_appsink(GstElement *pipeline)
{
  GstElement *element = find_element(pipeline, "appsink");
  if (element != nullptr && !GST_IS_APP_SINK(element)) {
    fprintf(stderr, "The element named appsink is not an appsink, no SRT output\n");
    gst_object_unref(element);
    return nullptr;
  }
  return element;
}

static gboolean cb_stop_signal(gpointer)
{
  stop();
  return G_SOURCE_CONTINUE;
}

// The pipeline of the launch description, with its bus handler; writes the
// parser's line and returns nullptr when it was refused. One that can never
// run ends the process here with its line.
static GstElement *build_pipeline(const std::string &description)
{
  GError *error = nullptr;
  guard_startup_step("Building the pipeline", kBuildBoundSeconds);
  GstElement *parsed = gst_parse_launch(description.c_str(), &error);
  GstElement *pipeline = adopt_parsed(parsed, error);
  end_startup_step();
  if (pipeline == nullptr) {
    g_print("Failed to parse launch: %s\n", journal_text(error ? error->message : "(no message)").c_str());
    g_clear_error(&error);
    return nullptr;
  }
  // A pipeline that was built although part of the description was refused
  // (a missing element or plug-in, a link that could not be made) would end
  // with an unrelated error line; the parser's message says why.
  if (error != nullptr)
    fprintf(stderr, "Pipeline built with an error: %s\n", journal_text(error->message).c_str());
  g_clear_error(&error);
  // One that can never run would wait for ever without a line.
  if (std::string fault = pipeline_never_runs(pipeline); !fault.empty()) {
    fputs(fault.c_str(), stderr);
    end_process(1);
  }

  GstBus *bus = gst_element_get_bus(pipeline);
  gst_bus_add_signal_watch(bus);
  g_signal_connect(bus, "message", G_CALLBACK(cb_pipeline), nullptr);
  gst_object_unref(bus);
  return pipeline;
}

// The status file says "connecting" before each attempt: the attempts hold
// the main thread, so no timer runs until the connection stands.
static void cb_before_attempt(void *user_data)
{
  write_status_without_link(*static_cast<Run *>(user_data), RunState::connecting);
}

// The SRT output for the appsink: the destination checks, the sender, the
// connection and the two timers. Every refusal comes before srt_startup():
// an exit() after it runs the library's destructors, which a second libsrt
// that a plug-in brings in (gst-libav) turns into a crash.
static void start_srt_output(Run &run, GstElement *appsink, const Options &o, const char *streamid)
{
  // A group's members were checked with the options.
  const bool group = group_requested(o.group);
  if (const char *fault = group ? nullptr : destination_address_fault(o.host)) {
    fprintf(stderr, "The destination address \"%s\" %s\n\n", journal_text(o.host).c_str(), fault);
    exit_syntax();
  }
  if (!group && !destination_port_valid(o.port)) {
    fprintf(stderr, "The destination port must be a number from 1 to 65535 or a UDP service name\n\n");
    exit_syntax();
  }
  // Retrying cannot make the library take a stream ID it refuses, so the
  // user hears about it now rather than through endless "unknown" lines.
  if (streamid != nullptr && !streamid_length_valid(streamid)) {
    fprintf(stderr, "The SRT stream ID must be at most %zu bytes\n\n", kMaxStreamIdLength);
    exit_syntax();
  }
  install_packet_sender(appsink, run.sender_data, run.link);
  watch_appsink_delivery(run.stall, appsink);
  run.stall.send_began_ms = &run.sender_data.send_began_ms;
  route_srt_log();
  srt_startup();
  if (group) {
    setup_group(run.group, o.group);
    connect_group_until_connected(run.link, run.group, streamid, cb_before_attempt, &run);
    run.link.sock = run.group.id;
    run.link.group = &run.group;
  } else {
    connect_srt_until_connected(run.link, unbracket_host(o.host).c_str(), o.port, streamid, cb_before_attempt, &run);
  }
  // Said now, while it can still be mended at the listener, not only at the end.
  fputs(long_latency_line(run.link.srt_latency).c_str(), stderr);
  connection_started(run, getms());
  g_timeout_add(kHousekeepingIntervalMs, group ? group_housekeeping : connection_housekeeping, &run);
  write_connected_status(run);
  g_timeout_add(kStatusFileIntervalMs, status_tick, &run);
}

// The options that the run's record holds from the start.
static void take_options(Run &run, const Options &o)
{
  run.link.srt_latency = o.srt_latency;
  run.link.srt_pkt_size = o.srt_pkt_size;
  run.bitrate.bitrate_filename = o.bitrate_filename;
  run.bitrate.bitrate_algorithm = o.bitrate_algorithm;
  run.timestamps.av_delay = o.av_delay;
  run.status_file.path = o.status_filename;
}

// The files that -b, -k and -S name, read once after the pipeline was
// accepted (a SIGHUP reads only the bitrate file again); returns the stream
// ID, which may live in streamid_from_file.
static const char *load_start_files(Run &run, const Options &o, std::string &streamid_from_file)
{
  if (run.bitrate.bitrate_filename != nullptr)
    load_bitrate_settings(run.bitrate);
  if (o.passphrase_filename != nullptr) {
    // libsrt keeps copies of the passphrase for the whole run, out of
    // korvanta's reach: a core dump must not write them to disk.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    load_passphrase_file(o.passphrase_filename, run.link.srt_passphrase);
  }
  if (o.streamid_filename == nullptr)
    return o.streamid;
  load_streamid_file(o.streamid_filename, streamid_from_file);
  return streamid_from_file.c_str();
}

// SIGHUP kept pending from the first line of main until its reload is
// attached: a "systemctl reload" during GStreamer's initialisation or the
// pipeline's build would otherwise end the process by the default action.
// Threads started meanwhile keep it blocked; the main thread takes it.
static void defer_sighup(int how)
{
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(how, &hup, nullptr);
}

// The bitrate's start: the maximum, the SIGHUP reload and the encoder's
// first value. A refused encoder ends like every run, through end_process().
static void start_bitrate_control(Run &run)
{
  run.bitrate.cur_bitrate = run.bitrate.max_bitrate;
  fprintf(stderr, "Max bitrate: %d\n", run.bitrate.max_bitrate);
  attach_bitrate_reload(run.bitrate);
  // A SIGHUP that came during the start-up is served once the main loop runs.
  defer_sighup(SIG_UNBLOCK);
  if (!setup_encoder(run.bitrate, run.gst_pipeline))
    end_process(1);
}

// The main loop with its signals and the stall check, the pipeline playing,
// until stop() quits it.
static void run_main_loop(Run &run)
{
  loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, cb_stop_signal, nullptr);
  g_unix_signal_add(SIGINT, cb_stop_signal, nullptr);
  arm_forced_exit_at_signal(SIGTERM);
  arm_forced_exit_at_signal(SIGINT);
  run.stall.pipeline = run.gst_pipeline;
  // The check first runs one interval after the pipeline is set to PLAYING.
  run.stall.playing_since = getms();
  g_timeout_add(kStallCheckIntervalMs, stall_check, &run.stall);

  start_playing(run.gst_pipeline);
  run_loop_until_stopped(loop);
}

int main(int argc, char **argv)
{
  defer_sighup(SIG_BLOCK);
  // A standard error whose reader went away (korvanta ... 2>&1 | head) must
  // not end the run: a line that cannot be written is dropped.
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f) must fail like a full disk,
  // with its line, rather than end the run without one.
  signal(SIGXFSZ, SIG_IGN);
  install_alarm_handler();

  OptionsResult parsed = parse_options(argc, argv);
  if (parsed.outcome == OptionsOutcome::version) {
    printf("%s\n", kVersion);
    exit(0);
  }
  if (parsed.outcome == OptionsOutcome::usage) {
    fputs(parsed.message.c_str(), stderr);
    exit_syntax();
  }
  const Options &o = parsed.options;
#ifndef KORVANTA_BONDING
  // Debian's libsrt has the group calls as stubs that fail: refused now,
  // rather than as connection attempts that can never work.
  if (group_requested(o.group)) {
    fputs("Socket groups (-g, -m) need a libsrt built with groups; this korvanta was built without them\n", stderr);
    exit(1);
  }
#endif
  // Short of descriptors or tasks, GLib aborts and libsrt retries for ever
  // without a word of why: a machine that cannot give them is refused now.
  if (std::string fault = check_run_limits(); !fault.empty()) {
    // No bound is armed yet: a journal that stopped reading must not hold
    // a process that is only ending.
    write_without_blocking(STDERR_FILENO, fault.data(), fault.size());
    return 1;
  }
  watch_glib_resource_faults();
  // The run's record lives until the process ends: main ends in end_process().
  Run run;
  take_options(run, o);

  PipelineFile file;
  if (int status = read_pipeline_file(o.pipeline_path, file); status != 0)
    return status;
  fputs(pipeline_echo(file.text).c_str(), stderr);

  guard_startup_step("Initialising GStreamer", kInitBoundSeconds);
  gst_init(&argc, &argv);
  end_startup_step();
  run.gst_pipeline = build_pipeline(file.text);
  if (run.gst_pipeline == nullptr)
    return -1;

  std::string streamid_from_file;
  const char *streamid = load_start_files(run, o, streamid_from_file);
  start_bitrate_control(run);

  run.overlay_state.overlay = find_element(run.gst_pipeline, "overlay");
  choose_net_overlay_images(run.overlay_state);
  update_overlay(run.overlay_state, OverlayFigures{}, getms());
  if (run.bitrate.encoder == nullptr)
    overlay_without_encoder(run.overlay_state);

  attach_delay(run.timestamps, run.gst_pipeline);
  attach_ptsfixup(run.timestamps, run.gst_pipeline);

  GstElement *appsink = find_appsink(run.gst_pipeline);
  if (appsink != nullptr) {
    start_srt_output(run, appsink, o, streamid);
  } else if (run.status_file.path != nullptr) {
    // Without a connection the file still tells a reader that the run is on.
    write_status_without_link(run, RunState::streaming);
    g_timeout_add(kStatusFileIntervalMs, status_tick, &run);
  }

  run_main_loop(run);

  // teardown, inside the forced-exit window that stop() armed
  if (run.link.sock >= 0)
    finish_sending(run.sender_data, teardown_wait_deadline(), run.drop_watch);
  write_final_status(run);
  if (run.link.sock >= 0)
    srt_close(run.link.sock);
  gst_element_set_state(run.gst_pipeline, GST_STATE_NULL);
  remove_unique_net_overlay_images(run.overlay_state);
  // libsrt's worker threads outlive srt_close().
  if (appsink != nullptr)
    srt_cleanup();
  end_process(0);
}
