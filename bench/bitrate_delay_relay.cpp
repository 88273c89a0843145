// Benchmark UDP relay that holds every datagram for a fixed time in each direction.
//
// bitrate_delay_relay LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT DELAY_MS SECONDS
//                     [TRACE T0_MS QUEUE [LOG_CSV]]
//   The kernel here has no netem, so the base delay of the emulated link is
//   added in user space: datagrams from the caller side go to TARGET after
//   DELAY_MS, answers from TARGET go back to the caller that spoke last after
//   DELAY_MS. Order is kept in each direction. Ends by itself after SECONDS.
//
//   With TRACE the caller's direction is also the bottleneck of a recorded
//   link: TRACE holds one line per opportunity to send 1500 bytes, its time
//   in ms from T0_MS (CLOCK_REALTIME; earlier times are negative). Datagrams
//   wait in a drop-tail queue of QUEUE ("packets:N" or "bytes:N", counted
//   with their IP and UDP headers) and each opportunity serves 1500 bytes of
//   it in order; a datagram leaves when its last byte is served, so a
//   saturating sender gets exactly the trace's bytes whatever its datagram
//   size. An opportunity with nothing waiting is lost. Before the first
//   opportunity and after the last nothing leaves. LOG_CSV gets one line per
//   100 ms from T0_MS: t_s,queued_kbytes,dropped_total,served_kbytes.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <ctime>
#include <deque>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxDatagram = 2048;
constexpr int kSocketBuffer = 8 << 20;
// what one opportunity of the trace format carries
constexpr long long kOpportunityBytes = 1500;
// what the link carries besides the UDP payload: the IPv4 and UDP headers
constexpr long long kHeaderBytes = 28;
constexpr long long kLogIntervalUs = 100000;

long long mono_us()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

long long realtime_us()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

struct Held {
  long long due_us; // when it leaves the relay; for the bottleneck, when it arrived
  std::vector<char> data;
};

// The trace-driven bottleneck of the caller's direction.
struct Bottleneck {
  std::vector<long long> opportunity_us; // monotonic, in order
  size_t next = 0;                       // the first opportunity not yet used
  std::deque<Held> waiting;              // due_us is the arrival time
  long long head_served = 0;             // bytes of the first datagram already sent
  long long queued_bytes = 0;            // with headers
  bool limit_in_packets = true;
  long long limit = 0;
  long long dropped = 0;
  long long served_bytes = 0;
};

long long wire_bytes(const Held &h) { return static_cast<long long>(h.data.size()) + kHeaderBytes; }

// Reads the trace's opportunities, ms from T0, as monotonic microseconds.
bool load_trace(const char *path, long long t0_mono_us, std::vector<long long> &out)
{
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    perror(path);
    return false;
  }
  long long ms = 0, last = LLONG_MIN;
  bool ok = true;
  while (fscanf(f, "%lld", &ms) == 1) {
    if (ms < last) {
      fprintf(stderr, "%s: times out of order at %lld\n", path, ms);
      ok = false;
      break;
    }
    last = ms;
    out.push_back(t0_mono_us + ms * 1000);
  }
  if (ok && !feof(f)) {
    fprintf(stderr, "%s: a line that is not a time in ms\n", path);
    ok = false;
  }
  fclose(f);
  return ok && !out.empty();
}

bool parse_queue(const char *text, Bottleneck &b)
{
  long long n = 0;
  if (sscanf(text, "packets:%lld", &n) == 1 && n > 0) {
    b.limit_in_packets = true;
  } else if (sscanf(text, "bytes:%lld", &n) == 1 && n > 0) {
    b.limit_in_packets = false;
  } else {
    fprintf(stderr, "queue must be packets:N or bytes:N, not %s\n", text);
    return false;
  }
  b.limit = n;
  return true;
}

void enqueue(Bottleneck &b, Held h)
{
  long long size = wire_bytes(h);
  bool full = b.limit_in_packets ? static_cast<long long>(b.waiting.size()) >= b.limit
                                 : b.queued_bytes + size > b.limit;
  if (full) {
    b.dropped++;
    return;
  }
  b.queued_bytes += size;
  b.waiting.push_back(std::move(h));
}

// Uses every opportunity up to now, in order. An opportunity serves only
// what had arrived by its time, so a late wake-up changes no departure time.
void serve(Bottleneck &b, long long now, long long delay_us, std::deque<Held> &out)
{
  for (; b.next < b.opportunity_us.size() && b.opportunity_us[b.next] <= now; ++b.next) {
    long long at = b.opportunity_us[b.next];
    long long credit = kOpportunityBytes;
    while (credit > 0 && !b.waiting.empty() && b.waiting.front().due_us <= at) {
      Held &head = b.waiting.front();
      long long left = wire_bytes(head) - b.head_served;
      long long used = std::min(credit, left);
      credit -= used;
      b.head_served += used;
      b.served_bytes += used;
      if (used < left)
        break;
      b.queued_bytes -= wire_bytes(head);
      b.head_served = 0;
      head.due_us = at + delay_us;
      out.push_back(std::move(head));
      b.waiting.pop_front();
    }
  }
}

// When serve() has something to do next: the next opportunity, if anything waits.
long long next_service(const Bottleneck &b)
{
  if (b.waiting.empty() || b.next >= b.opportunity_us.size())
    return LLONG_MAX;
  return std::max(b.opportunity_us[b.next], b.waiting.front().due_us);
}

int udp_socket()
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    exit(1);
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  return fd;
}

sockaddr_in make_addr(const char *ip, const char *port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(port)));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    fprintf(stderr, "bad address %s\n", ip);
    exit(2);
  }
  return a;
}

// Reads every waiting datagram of fd into q, due delay_us from now, or into
// the bottleneck when there is one.
void take_in(int fd, std::deque<Held> &q, long long delay_us, sockaddr_in *from, Bottleneck *link)
{
  char buf[kMaxDatagram];
  for (int i = 0; i < 1000; ++i) {
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
    if (got < 0)
      return;
    if (from)
      *from = src;
    if (link)
      enqueue(*link, {mono_us(), std::vector<char>(buf, buf + got)});
    else
      q.push_back({mono_us() + delay_us, std::vector<char>(buf, buf + got)});
  }
}

void send_due(int fd, std::deque<Held> &q, const sockaddr_in &to, long long now)
{
  while (!q.empty() && q.front().due_us <= now) {
    sendto(fd, q.front().data.data(), q.front().data.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    q.pop_front();
  }
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 7 && argc != 10 && argc != 11) {
    fprintf(stderr,
            "usage: %s LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT DELAY_MS SECONDS [TRACE T0_MS QUEUE [LOG_CSV]]\n",
            argv[0]);
    return 2;
  }
  sockaddr_in listen_addr = make_addr(argv[1], argv[2]);
  sockaddr_in target = make_addr(argv[3], argv[4]);
  long long delay_us = atoll(argv[5]) * 1000;
  long long end_us = mono_us() + atoll(argv[6]) * 1000000LL;

  Bottleneck link;
  Bottleneck *shaped = nullptr;
  FILE *log = nullptr;
  long long t0_mono = 0, next_log = LLONG_MAX;
  if (argc > 7) {
    t0_mono = mono_us() + (atoll(argv[8]) * 1000 - realtime_us());
    if (!load_trace(argv[7], t0_mono, link.opportunity_us) || !parse_queue(argv[9], link))
      return 2;
    shaped = &link;
    if (argc > 10) {
      log = fopen(argv[10], "w");
      if (log == nullptr) {
        perror(argv[10]);
        return 1;
      }
      fprintf(log, "t_s,queued_kbytes,dropped_total,served_kbytes\n");
      next_log = t0_mono + kLogIntervalUs;
    }
  }

  int front = udp_socket();
  if (bind(front, reinterpret_cast<sockaddr *>(&listen_addr), sizeof listen_addr) != 0) {
    perror("bind");
    return 1;
  }
  int back = udp_socket();

  std::deque<Held> to_target, to_caller;
  sockaddr_in caller{};
  bool have_caller = false;

  for (;;) {
    long long now = mono_us();
    if (now >= end_us)
      break;
    long long next = end_us;
    if (!to_target.empty())
      next = std::min(next, to_target.front().due_us);
    if (!to_caller.empty())
      next = std::min(next, to_caller.front().due_us);
    if (shaped)
      next = std::min({next, next_service(*shaped), next_log});
    long long wait = next > now ? next - now : 0;
    struct timespec ts {static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
    struct pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    ppoll(fds, 2, &ts, nullptr);

    if (fds[0].revents & POLLIN) {
      take_in(front, to_target, delay_us, &caller, shaped);
      have_caller = true;
    }
    if (fds[1].revents & POLLIN)
      take_in(back, to_caller, delay_us, nullptr, nullptr);
    now = mono_us();
    if (shaped)
      serve(*shaped, now, delay_us, to_target);
    for (; log && now >= next_log; next_log += kLogIntervalUs)
      fprintf(log, "%.1f,%.1f,%lld,%.1f\n", (next_log - t0_mono) / 1e6, link.queued_bytes / 1000.0, link.dropped,
              link.served_bytes / 1000.0);
    if (log)
      fflush(log);
    send_due(back, to_target, target, now);
    if (have_caller)
      send_due(front, to_caller, caller, now);
    else
      to_caller.clear();
  }
  if (log)
    fclose(log);
  close(front);
  close(back);
  return 0;
}
