// Status file: the run's state as one JSON object, written once a second and at the end for the board's own tools.
#include "status_file.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "c_resources.hpp"
#include "text_util.hpp"

namespace {

// A JSON string: quotes, backslashes and control characters escaped; the
// names come from the overlay configuration and the system.
void append_string(std::string &out, const char *text)
{
  out += '"';
  for (const char *p = text; *p != '\0'; ++p) {
    // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and pass
    // the test for control characters. Bytes from 0x80 up go out unchanged.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The last character decides the comma: right after '{' there is none. No value can mislead it, as
// even the text "{" ends in its closing quote. out must not be empty, since back() needs a
// character.
void append_key(std::string &out, const char *key)
{
  if (out.back() != '{')
    out += ',';
  append_string(out, key);
  out += ':';
}

// A null pointer becomes JSON null, which a reader can tell from an empty string.
void add_text(std::string &out, const char *key, const char *text)
{
  append_key(out, key);
  if (text == nullptr)
    out += "null";
  else
    append_string(out, text);
}

// With exists false the key stays and its value is null, so that an unknown figure is not taken
// for 0.
void add_integer(std::string &out, const char *key, long long value, bool exists = true)
{
  append_key(out, key);
  out += exists ? std::to_string(value) : "null";
}

// Three decimals: a millisecond's thousandth, a bit/s's thousandth.
void add_number(std::string &out, const char *key, double value, bool exists = true)
{
  append_key(out, key);
  // JSON has no NaN or infinity; printed as "nan" or "inf", one of them would make the whole
  // object unparsable.
  if (!exists || !std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[64];
  snprintf(text, sizeof text, "%.3f", value);
  out += text;
}

} // namespace

const char *run_state_name(RunState state)
{
  switch (state) {
  case RunState::connecting:
    return "connecting";
  case RunState::streaming:
    return "streaming";
  case RunState::ending:
    break;
  }
  return "ending";
}

// Figures that need a link stay as null keys without one, while the overlay and group keys are
// left out altogether when they do not apply.
std::string format_status_json(const StatusReport &r)
{
  const StatusFigures &f = r.figures;
  const bool link = r.has_link;
  std::string out = "{";
  add_integer(out, "version", kStatusFileVersion);
  add_text(out, "state", run_state_name(r.state));
  add_text(out, "ending_cause", r.state == RunState::ending ? r.ending_cause : nullptr);
  add_integer(out, "latency_ms", r.latency_ms, r.latency_ms >= 0);
  add_integer(out, "bitrate_bps", f.encoder_bps, f.has_encoder);
  add_integer(out, "min_bitrate_bps", f.min_bitrate);
  add_integer(out, "max_bitrate_bps", f.max_bitrate);
  add_text(out, "controller", r.controller);
  add_text(out, "rule", r.rule);
  add_number(out, "rtt_ms", f.rtt_ms, link);
  add_number(out, "unsent_ms", f.unsent_ms, link);
  add_integer(out, "send_buffer_packets", f.send_buffer_packets, link);
  add_integer(out, "in_flight_packets", r.in_flight_packets, link);
  add_integer(out, "sent_bytes", static_cast<long long>(f.bytes_sent), link);
  add_integer(out, "resent_packets", r.resent_packets, link);
  add_integer(out, "dropped_packets", f.dropped, link);
  // A negative rate stands for none yet and gives null; a rate of 0 is written as 0.000.
  add_number(out, "send_rate_bps", r.send_rate_bps, link && r.send_rate_bps >= 0);
  if (r.image_overlay) {
    add_number(out, "overlay_total_rate_bps", r.total_rate_bps);
    append_key(out, "overlay_interfaces");
    out += '[';
    for (const StatusInterface &i : r.interfaces) {
      // The same comma rule as in append_key, for array elements: each one ends in '}', so only
      // the first finds '[' before it.
      if (out.back() != '[')
        out += ',';
      out += '{';
      add_text(out, "name", i.name.c_str());
      add_text(out, "label", i.label.c_str());
      add_number(out, "rate_bps", i.rate_bps);
      add_number(out, "share_percent", i.share_percent);
      out += '}';
    }
    out += ']';
  }
  if (r.group_type != nullptr) {
    add_text(out, "group_type", r.group_type);
    append_key(out, "group_members");
    out += '[';
    for (const StatusMember &m : r.members) {
      if (out.back() != '[')
        out += ',';
      out += '{';
      add_integer(out, "number", m.number);
      add_text(out, "destination", m.destination.c_str());
      add_text(out, "via", m.via.c_str());
      add_text(out, "state", m.state);
      add_integer(out, "weight", m.weight);
      // Two flags per member: measured covers the round trip and bandwidth, has_totals the
      // counters, so either group can be null alone.
      add_number(out, "rtt_ms", m.rtt_ms, m.measured);
      add_number(out, "bandwidth_bps", m.bandwidth_bps, m.measured);
      add_integer(out, "send_buffer_packets", m.send_buffer_packets, m.has_totals);
      add_integer(out, "in_flight_packets", m.in_flight_packets, m.has_totals);
      add_integer(out, "sent_bytes", m.sent_bytes, m.has_totals);
      add_integer(out, "resent_packets", m.resent_packets, m.has_totals);
      add_integer(out, "dropped_packets", m.dropped_packets, m.has_totals);
      out += '}';
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

// The text goes to a temporary file that is then renamed over the real one, so a reader opens
// either the previous object or the new one, never half of one.
bool write_status_file(StatusFile &file, const std::string &text)
{
  if (file.path == nullptr)
    return false;
  if (file.temp_path.empty())
    file.temp_path = std::string(file.path) + ".tmp";
  // No fsync: the readers are on the same machine, and a flush a second
  // would wear an SD card for a file that is rewritten a second later.
  const char *temp = file.temp_path.c_str();
  bool written = false;
  {
    // O_NOFOLLOW makes the open fail on a symbolic link instead of truncating its target; a plain
    // file left by an earlier run is reused.
    OwnedFd fd(open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.fd >= 0) {
      size_t done = 0;
      // A write may take only a part: of 900 bytes with 600 taken, the next call starts at 600
      // with 300 left.
      while (done < text.size()) {
        ssize_t n = write(fd.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        done += static_cast<size_t>(n);
      }
      written = done == text.size();
      // A successful close must not hide the errno of a failed write, while a failed close leaves
      // its own for the message below.
      int saved = errno;
      if (close(fd.release()) != 0)
        written = false;
      else
        errno = saved;
    }
  }
  if (written && rename(temp, file.path) == 0) {
    file.failure_reported = false;
    return true;
  }
  // Fetched before unlink, which may change errno.
  const char *reason = strerror(errno);
  unlink(temp);
  // One line per series of failures, since a lasting one would repeat at every write; the next
  // success clears the flag.
  if (!file.failure_reported) {
    file.failure_reported = true;
    fprintf(stderr, "Failed to write the status file %s: %s; the run goes on\n", journal_text(file.path).c_str(),
            reason);
  }
  return false;
}
