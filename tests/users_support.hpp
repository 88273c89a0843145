// Helpers shared by the tests of what users get: receivers and stream probes.
#pragma once

#include <string>
#include <vector>

#include "test_support.hpp"

// One stream of a received file as ffprobe decoded it.
struct ProbedStream {
  std::string codec_type; // "video", "audio"
  std::string codec_name; // "h264", "aac"
  long decoded_frames = 0;
  double start_time = 0; // seconds
};

// Names of the files in dir that end with suffix, sorted.
std::vector<std::string> files_with_suffix(const std::string &dir, const std::string &suffix);

// Decodes every frame of a media file with ffprobe.
std::vector<ProbedStream> probe_streams(const std::string &path);

// Frames decoded from the first stream of the type; 0 when there is none.
long decoded_frames(const std::vector<ProbedStream> &streams, const std::string &codec_type,
                    const std::string &codec_name);

// The SRT listeners the stream is checked against; each writes what it
// receives into out_path. uri_query is added to the listener's srt:// URI
// (e.g. "&passphrase=...").
enum class Receiver { SrtLiveTransmit, Ffmpeg, GstSrtsrc };
const char *receiver_name(Receiver receiver);
std::string receiver_program(Receiver receiver);
Child start_receiver(Receiver receiver, int port, const std::string &out_path, const std::string &uri_query = "");

// Starts korvanta in a mount namespace of its own with an empty /run where
// the system allows it (root with CAP_SYS_ADMIN): the overlay images have
// fixed names in /run, and runs side by side would read each other's
// half-written files. Elsewhere it starts korvanta directly.
Child start_korvanta_private_run(const std::vector<std::string> &args);

// A korvanta run of a few seconds against a receiver on loopback.
struct StreamRun {
  RunResult sender;
  RunResult receiver;
  bool connected = false;
  std::vector<ProbedStream> streams;
};
StreamRun stream_to_receiver(const std::string &pipeline_file, Receiver receiver, int stream_ms,
                             const std::string &out_path, const std::vector<std::string> &options = {},
                             const std::string &uri_query = "");

// The first stream of the type, or nullptr.
const ProbedStream *find_stream(const std::vector<ProbedStream> &streams, const std::string &codec_type);
