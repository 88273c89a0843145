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
//   link (trace_link.hpp): TRACE holds one line per opportunity to send 1500
//   bytes, its time in ms from T0_MS (CLOCK_REALTIME; earlier times are
//   negative). Datagrams wait in a drop-tail queue of QUEUE ("packets:N" or
//   "bytes:N", counted with their IP and UDP headers) and each opportunity
//   serves 1500 bytes of it in order; a datagram leaves when its last byte
//   is served, so a saturating sender gets exactly the trace's bytes
//   whatever its datagram size. An opportunity with nothing waiting is lost.
//   Before the first opportunity and after the last nothing leaves. LOG_CSV
//   gets one line per 100 ms from T0_MS:
//   t_s,queued_kbytes,dropped_total,served_kbytes.
#include "trace_link.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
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
constexpr long long kLogIntervalUs = 100000;

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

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
void take_in(int fd, std::deque<Datagram> &q, long long delay_us, sockaddr_in *from, Bottleneck *link)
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

void send_due(int fd, std::deque<Datagram> &q, const sockaddr_in &to, long long now)
{
  while (!q.empty() && q.front().at_us <= now) {
    sendto(fd, q.front().data.data(), q.front().data.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    q.pop_front();
  }
}

// The trace's opportunities as monotonic microseconds from t0_mono.
bool load_trace(const char *path, long long t0_mono, Bottleneck &b)
{
  FilePtr f(fopen(path, "r"));
  if (!f) {
    perror(path);
    return false;
  }
  std::string error;
  if (!read_opportunities(f.get(), t0_mono, b.opportunity_us, error)) {
    fprintf(stderr, "%s: %s\n", path, error.c_str());
    return false;
  }
  return true;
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
  FilePtr log;
  long long t0_mono = 0, next_log = LLONG_MAX;
  if (argc > 7) {
    // the run's time zero is CLOCK_REALTIME; the relay waits by the monotonic clock
    t0_mono = mono_us() + (atoll(argv[8]) * 1000 - realtime_us());
    if (!load_trace(argv[7], t0_mono, link))
      return 2;
    if (!parse_queue_limit(argv[9], link)) {
      fprintf(stderr, "queue must be packets:N or bytes:N, not %s\n", argv[9]);
      return 2;
    }
    shaped = &link;
    if (argc > 10) {
      log.reset(fopen(argv[10], "w"));
      if (!log) {
        perror(argv[10]);
        return 1;
      }
      fprintf(log.get(), "t_s,queued_kbytes,dropped_total,served_kbytes\n");
      next_log = t0_mono + kLogIntervalUs;
    }
  }

  int front = udp_socket();
  if (bind(front, reinterpret_cast<sockaddr *>(&listen_addr), sizeof listen_addr) != 0) {
    perror("bind");
    return 1;
  }
  int back = udp_socket();

  std::deque<Datagram> to_target, to_caller;
  sockaddr_in caller{};
  bool have_caller = false;

  for (;;) {
    long long now = mono_us();
    if (now >= end_us)
      break;
    long long next = end_us;
    if (!to_target.empty())
      next = std::min(next, to_target.front().at_us);
    if (!to_caller.empty())
      next = std::min(next, to_caller.front().at_us);
    if (shaped)
      next = std::min({next, next_service_us(*shaped), next_log});
    long long wait = next > now ? next - now : 0;
    struct timespec ts {static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
    struct pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    ppoll(fds, 2, &ts, nullptr);

    // what the opportunities up to now let go has left before what is read
    // now arrives, so that the queue's room is counted as it was
    std::deque<Datagram> left_link;
    if (shaped)
      serve(*shaped, mono_us(), left_link);
    if (fds[0].revents & POLLIN) {
      take_in(front, to_target, delay_us, &caller, shaped);
      have_caller = true;
    }
    if (fds[1].revents & POLLIN)
      take_in(back, to_caller, delay_us, nullptr, nullptr);
    now = mono_us();
    if (shaped) {
      serve(*shaped, now, left_link);
      // what left the bottleneck then goes the link's delay
      for (; !left_link.empty(); left_link.pop_front()) {
        left_link.front().at_us += delay_us;
        to_target.push_back(std::move(left_link.front()));
      }
    }
    // written as it goes: the run ends the relay with a signal
    for (; log && now >= next_log; next_log += kLogIntervalUs) {
      fprintf(log.get(), "%.1f,%.1f,%lld,%.1f\n", (next_log - t0_mono) / 1e6, link.queued_bytes / 1000.0,
              link.dropped, link.served_bytes / 1000.0);
      fflush(log.get());
    }
    send_due(back, to_target, target, now);
    if (have_caller)
      send_due(front, to_caller, caller, now);
    else
      to_caller.clear();
  }
  close(front);
  close(back);
  return 0;
}
