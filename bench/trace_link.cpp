// The bottleneck of a trace-driven link, for the benchmark relay.
#include "trace_link.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

long long wire_bytes(const Datagram &d) { return static_cast<long long>(d.data.size()) + kHeaderBytes; }

} // namespace

// A refused text leaves b as it was, since both fields are set only after every check.
bool parse_queue_limit(const char *text, Bottleneck &b)
{
  std::string s(text);
  bool packets = s.rfind("packets:", 0) == 0;
  bool bytes = s.rfind("bytes:", 0) == 0;
  if (!packets && !bytes)
    return false;
  const char *digits = text + (packets ? 8 : 6);
  char *end = nullptr;
  errno = 0;
  long long n = strtoll(digits, &end, 10);
  // Refuses an empty number, trailing characters, a value too large for long long, and zero or
  // less.
  if (end == digits || *end != '\0' || errno != 0 || n <= 0)
    return false;
  b.limit_in_packets = packets;
  b.limit = n;
  return true;
}

bool read_opportunities(FILE *in, long long t0_us, std::vector<long long> &out, std::string &error)
{
  char line[64];
  long long last = LLONG_MIN;
  for (long n = 1; fgets(line, sizeof line, in) != nullptr; ++n) {
    char *end = nullptr;
    errno = 0;
    long long ms = strtoll(line, &end, 10);
    if (end == line || (*end != '\n' && *end != '\0') || errno != 0) {
      error = "line " + std::to_string(n) + " is not a time in ms";
      return false;
    }
    // Equal times pass, and each line adds its own opportunity: two lines of 5 let 3000 bytes
    // through at 5 ms.
    if (ms < last) {
      error = "line " + std::to_string(n) + ": times out of order";
      return false;
    }
    last = ms;
    out.push_back(t0_us + ms * 1000);
  }
  if (out.empty()) {
    error = "no opportunity";
    return false;
  }
  return true;
}

bool enqueue(Bottleneck &b, Datagram d)
{
  long long size = wire_bytes(d);
  // The head counts in full, in packets or bytes, until its last byte is served; a datagram that
  // exactly reaches the byte limit still fits.
  bool full = b.limit_in_packets ? static_cast<long long>(b.waiting.size()) >= b.limit
                                 : b.queued_bytes + size > b.limit;
  if (full) {
    b.dropped++;
    return false;
  }
  b.queued_bytes += size;
  b.waiting.push_back(std::move(d));
  return true;
}

// An opportunity serves only what had arrived by its time, so a late
// wake-up changes no departure time.
void serve(Bottleneck &b, long long now_us, std::deque<Datagram> &out)
{
  for (; b.next < b.opportunity_us.size() && b.opportunity_us[b.next] <= now_us; ++b.next) {
    long long at = b.opportunity_us[b.next];
    long long credit = kOpportunityBytes;
    while (credit > 0 && !b.waiting.empty() && b.waiting.front().at_us <= at) {
      Datagram &head = b.waiting.front();
      // With 1316-byte payloads (1344 on the wire), one opportunity sends the first datagram and
      // 156 bytes of the second; head_served carries those over, so the next has 1188 left to
      // send.
      long long left = wire_bytes(head) - b.head_served;
      long long used = std::min(credit, left);
      credit -= used;
      b.head_served += used;
      b.served_bytes += used;
      if (used < left)
        break;
      // Must come before the move below, which takes the data that wire_bytes measures.
      b.queued_bytes -= wire_bytes(head);
      b.head_served = 0;
      head.at_us = at;
      out.push_back(std::move(head));
      b.waiting.pop_front();
    }
  }
}

long long next_service_us(const Bottleneck &b)
{
  if (b.waiting.empty() || b.next >= b.opportunity_us.size())
    return LLONG_MAX;
  // If the opportunity precedes the arrival, serve() at the arrival time only skips it: with
  // opportunities at 1000 and 5000 and an arrival at 3000, this gives 3000, then 5000.
  return std::max(b.opportunity_us[b.next], b.waiting.front().at_us);
}
