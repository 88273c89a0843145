// korvanta: runs a GStreamer pipeline from a file and sends what reaches its appsink over SRT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <sys/prctl.h>

#include <glib-unix.h>
#include <gst/gst.h>

#include "bitrate_control.hpp"
#include "destination.hpp"
#include "lifecycle.hpp"
#include "orderly_end.hpp"
#include "overlay.hpp"
#include "srt_output.hpp"
#include "status_line.hpp"
#include "srt_passphrase.hpp"
#include "srt_streamid.hpp"
#include "timestamps.hpp"

constexpr const char *kVersion = "5d0a7e2-tarnvix-network-overlay-1.2.0";
constexpr int kMinLatency = 100;
constexpr int kMaxLatency = 10000;

// The element named appsink, when it is an application sink. One of another
// kind takes no callbacks and would make a run that sends nothing, so it
// counts as missing, with a line that says so.
static GstElement *find_appsink()
{
  GstElement *element = find_element("appsink");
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

int main(int argc, char **argv)
{
  const char *streamid = nullptr;
  const char *streamid_filename = nullptr;
  std::string streamid_from_file;
  const char *passphrase_filename = nullptr;

  // A standard error whose reader went away (korvanta ... 2>&1 | head) must
  // not end the run: a line that cannot be written is dropped.
  signal(SIGPIPE, SIG_IGN);

  srt_latency = kDefaultSrtLatency;

  int opt;
  while ((opt = getopt(argc, argv, "d:b:s:l:rvk:S:a:")) != -1) {
    switch (opt) {
    case 'v':
      printf("%s\n", kVersion);
      exit(0);
    case 'd': {
      // The range test sees strtol's own value: narrowed to int first,
      // 4294967296 would wrap to 0 and pass.
      long delay = strtol(optarg, nullptr, 10);
      if (delay < -kMaxAvDelay || delay > kMaxAvDelay) {
        fprintf(stderr, "Maximum sound delay +/- %d\n\n", kMaxAvDelay);
        exit_syntax();
      }
      av_delay = static_cast<int>(delay);
      break;
    }
    case 's':
      // -s and -S set the same stream ID: the last one given wins.
      streamid = optarg;
      streamid_filename = nullptr;
      break;
    case 'S':
      // A stream ID often carries a publishing key, which the process list
      // would show for -s.
      streamid_filename = optarg;
      streamid = nullptr;
      break;
    case 'l': {
      long latency = strtol(optarg, nullptr, 10);
      if (latency < kMinLatency || latency > kMaxLatency) {
        fprintf(stderr, "The SRT latency must be between %d and %d ms\n\n", kMinLatency, kMaxLatency);
        exit_syntax();
      }
      srt_latency = static_cast<int>(latency);
      break;
    }
    case 'r':
      srt_pkt_size = kSrtPktSizeReduced;
      break;
    case 'b':
      bitrate_filename = optarg;
      break;
    case 'a':
      if (!parse_bitrate_algorithm(optarg, bitrate_algorithm))
        exit_syntax();
      break;
    case 'k':
      // Only the file's name: a passphrase on the command line would show
      // in the process list.
      passphrase_filename = optarg;
      break;
    default:
      exit_syntax();
    }
  }
  if (argc - optind != 3)
    exit_syntax();

  const char *pipeline_path = argv[optind];
  const char *host = argv[optind + 1];
  const char *port = argv[optind + 2];

  PipelineFile file;
  if (int status = read_pipeline_file(pipeline_path, file); status != 0)
    return status;
  fputs(pipeline_echo(file.text).c_str(), stderr);

  gst_init(&argc, &argv);

  GError *error = nullptr;
  gst_pipeline = gst_parse_launch(file.text.c_str(), &error);
  // A description with a missing element can come back as a lone leftover
  // element along with the error; it has no bus and would never run, so it
  // counts as rejected. A lone element without an error is run in a pipeline.
  if (gst_pipeline != nullptr && !GST_IS_BIN(gst_pipeline)) {
    if (error != nullptr) {
      gst_object_unref(gst_pipeline);
      gst_pipeline = nullptr;
    } else {
      GstElement *single = gst_pipeline;
      gst_pipeline = gst_pipeline_new(nullptr);
      gst_bin_add(GST_BIN(gst_pipeline), single);
    }
  }
  if (gst_pipeline == nullptr) {
    g_print("Failed to parse launch: %s\n", error ? error->message : "(no message)");
    g_clear_error(&error);
    return -1;
  }
  // A pipeline that was built although part of the description was refused
  // (a missing element or plug-in, a link that could not be made) would end
  // with an unrelated error line; the parser's message says why.
  if (error != nullptr)
    fprintf(stderr, "Pipeline built with an error: %s\n", error->message);
  g_clear_error(&error);

  GstBus *bus = gst_element_get_bus(gst_pipeline);
  gst_bus_add_signal_watch(bus);
  g_signal_connect(bus, "message", G_CALLBACK(cb_pipeline), nullptr);
  gst_object_unref(bus);

  if (bitrate_filename != nullptr)
    load_bitrate_settings();
  // Read once, like the bitrate file after the pipeline was accepted; a
  // SIGHUP does not read it again.
  if (passphrase_filename != nullptr) {
    // libsrt keeps copies of the passphrase for the whole run, out of
    // korvanta's reach: a core dump must not write them to disk.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    load_passphrase_file(passphrase_filename);
  }
  if (streamid_filename != nullptr) {
    load_streamid_file(streamid_filename, streamid_from_file);
    streamid = streamid_from_file.c_str();
  }
  cur_bitrate = max_bitrate;
  fprintf(stderr, "Max bitrate: %d\n", max_bitrate);
  attach_bitrate_reload();
  // A refusal here ends like every run, through end_process().
  if (!setup_encoder())
    end_process(1);

  overlay = find_element("overlay");
  choose_net_overlay_images();
  update_overlay(0, 0, 0, 0, 0, 0, 0, 0, 0.0);

  attach_delay();
  attach_ptsfixup();

  bool srt_started = false;
  if (GstElement *appsink = find_appsink()) {
    // Every refusal comes before srt_startup(): an exit() after it runs the
    // library's destructors, which a second libsrt that a plug-in brings in
    // (gst-libav) turns into a crash.
    if (const char *fault = destination_address_fault(host)) {
      fprintf(stderr, "The destination address \"%s\" %s\n\n", host, fault);
      exit_syntax();
    }
    if (!destination_port_valid(port)) {
      fprintf(stderr, "The destination port must be a number from 1 to 65535 or a UDP service name\n\n");
      exit_syntax();
    }
    // Retrying cannot make the library take a stream ID it refuses, so the
    // user hears about it now rather than through endless "unknown" lines.
    if (streamid != nullptr && !streamid_length_valid(streamid)) {
      fprintf(stderr, "The SRT stream ID must be at most %zu bytes\n\n", kMaxStreamIdLength);
      exit_syntax();
    }
    install_packet_sender(appsink);
    watch_appsink_delivery(appsink);
    srt_started = true;
    srt_startup();
    connect_srt_until_connected(unbracket_host(host).c_str(), port, streamid);
    g_timeout_add(kHousekeepingIntervalMs, connection_housekeeping, nullptr);
    g_timeout_add(kStatusLineIntervalMs, status_line_tick, nullptr);
  }

  loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, cb_stop_signal, nullptr);
  g_unix_signal_add(SIGINT, cb_stop_signal, nullptr);
  arm_forced_exit_at_signal(SIGTERM);
  arm_forced_exit_at_signal(SIGINT);
  signal(SIGALRM, cb_sigalarm);
  g_timeout_add(kStallCheckIntervalMs, stall_check, nullptr);

  gst_element_set_state(gst_pipeline, GST_STATE_PLAYING);
  g_main_loop_run(loop);

  // teardown, inside the forced-exit window that stop() armed
  if (sock >= 0) {
    finish_sending(sender_data, teardown_wait_deadline());
    srt_close(sock);
  }
  gst_element_set_state(gst_pipeline, GST_STATE_NULL);
  // libsrt's worker threads outlive srt_close().
  if (srt_started)
    srt_cleanup();
  end_process(0);
}
