// Status file: the run's state as one JSON object, written once a second and at the end for the board's own tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "status_line.hpp"

constexpr unsigned kStatusFileIntervalMs = 1000;
// The format's version, the "version" key: a reader checks it before the
// other keys. A key added keeps the version; one renamed, removed or
// changed in meaning moves it on.
constexpr int kStatusFileVersion = 1;

enum class RunState { connecting, streaming, ending };

// "connecting", "streaming" or "ending".
const char *run_state_name(RunState state);

// One image overlay interface as its last render sampled it.
struct StatusInterface {
  std::string name;
  std::string label;
  double rate_bps = 0;
  double share_percent = 0;
};

// One member of a socket group. Its figures exist once its connection
// stood (has_totals); its RTT and bandwidth only while it runs (measured):
// an idle backup member's are libsrt's placeholders.
struct StatusMember {
  int number = 0;          // from 1, in the order of -m
  std::string destination; // ADDR:PORT as given
  std::string via;
  const char *state = "down"; // "running", "idle", "connecting" or "down"
  int weight = 0;
  bool has_totals = false;
  bool measured = false;
  double rtt_ms = 0;
  double bandwidth_bps = 0;
  int64_t send_buffer_packets = 0;
  int64_t in_flight_packets = 0;
  int64_t sent_bytes = 0;
  int64_t resent_packets = 0;
  int64_t dropped_packets = 0;
};

// Everything one status file shows. The link's figures exist only once
// there is a connection (has_link); the encoder's only with an encoder.
struct StatusReport {
  RunState state = RunState::connecting;
  const char *ending_cause = nullptr; // with RunState::ending: the stop's cause word
  int latency_ms = -1;                // negotiated; -1 before the connection
  bool has_link = false;
  StatusFigures figures;              // the status line's figures
  const char *controller = nullptr;   // "buffer" or "delivery", nullptr without an encoder
  const char *rule = nullptr;         // the controller's last rule, nullptr before its first step
  int64_t in_flight_packets = 0;
  int64_t resent_packets = 0;         // since the connection started
  double send_rate_bps = -1;          // stream bytes over the last interval; -1 for none yet
  bool image_overlay = false;         // an image overlay has rendered: interfaces and total hold
  double total_rate_bps = 0;
  std::vector<StatusInterface> interfaces;
  const char *group_type = nullptr;   // "broadcast" or "backup" over a socket group; nullptr for one socket
  std::vector<StatusMember> members;  // the group's members, with group_type
};

// The object, on one line with its line end: keys in snake_case, units in
// the key names, numbers as numbers, null where a figure does not exist
// (and for a number that is not finite).
std::string format_status_json(const StatusReport &report);

// Where the file goes and what its writer remembers between writes. Main
// thread only.
struct StatusFile {
  const char *path = nullptr;  // -j, or none
  std::string temp_path;       // path with ".tmp": the same folder, so the rename is atomic
  bool failure_reported = false;
  unsigned ticks = 0;          // status ticks so far; every tenth also writes the status line
  uint64_t prev_bytes = 0;     // the stream bytes and the time of the previous tick, for the send rate
  uint64_t prev_ms = 0;
};

// Writes text to file.temp_path and renames it over file.path, so a reader
// finds either the whole previous object or the whole new one. A failure
// writes one line ("Failed to write the status file PATH: REASON; the run
// goes on"), again only after a write that worked, and returns false; every
// later write tries again.
bool write_status_file(StatusFile &file, const std::string &text);
