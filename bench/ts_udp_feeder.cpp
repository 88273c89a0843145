// Bench input: sends a transport stream file as evenly spaced 1316-byte UDP datagrams at a fixed bitrate.
//
// ts_udp_feeder FILE ADDR PORT BITS_PER_SECOND
//   Sends FILE once, from its first byte, in datagrams of 1316 bytes (seven
//   TS packets; a shorter last one if the file ends within one) to the
//   numeric IPv4 ADDR:PORT, one every 1316 * 8 / BITS_PER_SECOND seconds on
//   an absolute schedule, so that a late wake-up is caught up at once and the
//   average rate stays exact. Prints "sent BYTES bytes in DATAGRAMS
//   datagrams, SECONDS s, late by at most MS ms" to standard output at the
//   end: BYTES is what a receiver that loses nothing gets.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kDatagramBytes = 1316;
constexpr long long kNsPerSecond = 1000000000LL;

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct FdCloser {
  int fd = -1;
  ~FdCloser()
  {
    if (fd >= 0)
      close(fd);
  }
};

long long monotonic_ns()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * kNsPerSecond + ts.tv_nsec;
}

void sleep_until_ns(long long deadline)
{
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(deadline % kNsPerSecond);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 5) {
    fprintf(stderr, "usage: %s FILE ADDR PORT BITS_PER_SECOND\n", argv[0]);
    return 2;
  }
  long long bits_per_second = atoll(argv[4]);
  int port = atoi(argv[3]);
  if (bits_per_second <= 0 || port <= 0 || port > 65535) {
    fprintf(stderr, "ts_udp_feeder: bad port or bitrate\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) {
    fprintf(stderr, "ts_udp_feeder: %s is not a numeric IPv4 address\n", argv[2]);
    return 2;
  }
  FilePtr in(fopen(argv[1], "rb"));
  if (!in) {
    fprintf(stderr, "ts_udp_feeder: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  FdCloser sock{socket(AF_INET, SOCK_DGRAM, 0)};
  if (sock.fd < 0) {
    perror("ts_udp_feeder: socket");
    return 1;
  }

  const long long interval_ns = static_cast<long long>(kDatagramBytes) * 8 * kNsPerSecond / bits_per_second;
  unsigned char datagram[kDatagramBytes];
  long long sent_bytes = 0;
  long long datagrams = 0;
  long long worst_late_ns = 0;
  const long long start = monotonic_ns();
  for (;;) {
    size_t n = fread(datagram, 1, sizeof datagram, in.get());
    if (n == 0)
      break;
    long long due = start + datagrams * interval_ns;
    long long now = monotonic_ns();
    if (now < due)
      sleep_until_ns(due);
    else if (now - due > worst_late_ns)
      worst_late_ns = now - due;
    // A receiver that is not reading yet makes the kernel refuse with
    // ECONNREFUSED on a later send; the datagram is gone either way, and the
    // bench's byte check is what tells.
    ssize_t r = sendto(sock.fd, datagram, n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (r < 0 && errno != ECONNREFUSED) {
      perror("ts_udp_feeder: sendto");
      return 1;
    }
    sent_bytes += static_cast<long long>(n);
    ++datagrams;
  }
  if (ferror(in.get())) {
    fprintf(stderr, "ts_udp_feeder: reading %s failed\n", argv[1]);
    return 1;
  }
  printf("sent %lld bytes in %lld datagrams, %.3f s, late by at most %.1f ms\n", sent_bytes, datagrams,
         static_cast<double>(monotonic_ns() - start) / kNsPerSecond, static_cast<double>(worst_late_ns) / 1e6);
  return 0;
}
