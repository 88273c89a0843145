// Helpers shared by the tests of what users get: receivers and stream probes.
#include "users_support.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string> files_with_suffix(const std::string &dir, const std::string &suffix)
{
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.size() > suffix.size() && name.ends_with(suffix))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<ProbedStream> probe_streams(const std::string &path)
{
  RunResult r = run_program({"ffprobe", "-v", "quiet", "-count_frames", "-show_entries",
                             "stream=codec_type,codec_name,nb_read_frames,start_time", "-of", "default=nw=1", path},
                            30000);
  std::vector<ProbedStream> streams;
  std::stringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") {
      streams.emplace_back();
      streams.back().codec_name = value;
    } else if (!streams.empty() && key == "codec_type") {
      streams.back().codec_type = value;
    } else if (!streams.empty() && key == "nb_read_frames") {
      streams.back().decoded_frames = strtol(value.c_str(), nullptr, 10);
    } else if (!streams.empty() && key == "start_time") {
      streams.back().start_time = strtod(value.c_str(), nullptr);
    }
  }
  return streams;
}

const ProbedStream *find_stream(const std::vector<ProbedStream> &streams, const std::string &codec_type)
{
  for (const auto &s : streams)
    if (s.codec_type == codec_type)
      return &s;
  return nullptr;
}

long decoded_frames(const std::vector<ProbedStream> &streams, const std::string &codec_type,
                    const std::string &codec_name)
{
  for (const auto &s : streams)
    if (s.codec_type == codec_type)
      return s.codec_name == codec_name ? s.decoded_frames : 0;
  return 0;
}

const char *receiver_name(Receiver receiver)
{
  switch (receiver) {
  case Receiver::SrtLiveTransmit:
    return "srt_live_transmit";
  case Receiver::Ffmpeg:
    return "ffmpeg";
  case Receiver::GstSrtsrc:
    return "gstreamer_srtsrc";
  }
  return "?";
}

std::string receiver_program(Receiver receiver)
{
  switch (receiver) {
  case Receiver::SrtLiveTransmit:
    return "srt-live-transmit";
  case Receiver::Ffmpeg:
    return "ffmpeg";
  case Receiver::GstSrtsrc:
    return "gst-launch-1.0";
  }
  return "";
}

Child start_receiver(Receiver receiver, int port, const std::string &out_path, const std::string &uri_query)
{
  std::string uri = "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener" + uri_query;
  switch (receiver) {
  case Receiver::SrtLiveTransmit:
    // It writes files only to standard output; exec keeps the signal target.
    return start_program({"sh", "-c", "exec srt-live-transmit -q \"$1\" file://con > \"$2\"", "sh", uri, out_path});
  case Receiver::Ffmpeg:
    return start_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", uri, "-c", "copy",
                          "-f", "mpegts", out_path});
  case Receiver::GstSrtsrc:
    return start_program({"gst-launch-1.0", "-q", "-e", "srtsrc", "uri=" + uri, "!", "filesink",
                          "location=" + out_path});
  }
  return Child{};
}

static bool private_run_available()
{
  static int available = -1;
  if (available < 0) {
    RunResult r = run_program({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                               "mount -t tmpfs tmpfs /run"},
                              10000);
    available = r.status == 0;
  }
  return available;
}

Child start_korvanta_private_run(const std::vector<std::string> &args)
{
  if (!private_run_available())
    return start_korvanta(args);
  // unshare and sh both exec, so the child's pid is korvanta's and signals reach it.
  std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                "mount -t tmpfs tmpfs /run && exec \"$0\" \"$@\"", korvanta_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return start_program(argv);
}

StreamRun stream_to_receiver(const std::string &pipeline_file, Receiver receiver, int stream_ms,
                             const std::string &out_path, const std::vector<std::string> &options,
                             const std::string &uri_query)
{
  StreamRun run;
  // The port was free when it was picked; if another process took it since,
  // the receiver fails to bind and ends at once, and a new port is tried.
  int port = -1;
  Child rx;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = free_udp_port();
    rx = start_receiver(receiver, port, out_path, uri_query);
    keep_running(rx, 300);
    // Looks without reaping, so that finish() still collects its status.
    siginfo_t info{};
    if (waitid(P_PID, rx.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
      break;
    finish(rx, 1000);
  }
  // korvanta retries the connection every 500 ms, so the listener may come up
  // late. A short latency, or the receiver would still hold the last two
  // seconds (the default latency) in its buffer when the sender ends.
  std::vector<std::string> args{pipeline_file, "127.0.0.1", std::to_string(port), "-l", "200"};
  args.insert(args.end(), options.begin(), options.end());
  Child tx = start_korvanta_private_run(args);
  run.connected = wait_for_stderr(tx, "SRT connected to", 10000);
  if (run.connected)
    keep_running(tx, stream_ms);
  run.sender = stop_child(tx, SIGINT, 8000);
  // Receivers notice the end of the connection by themselves; the signal is
  // for those that wait for the next caller.
  keep_running(rx, 1000);
  run.receiver = stop_child(rx, SIGINT, 5000);
  run.streams = probe_streams(out_path);
  return run;
}
