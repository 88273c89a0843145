// Saturating UDP flood and its counting sink, to measure how faithfully an emulated link follows a capacity trace.
//
// udp_flood send IP PORT MBIT SECONDS
//   Sends 1472-byte datagrams (1500 bytes with the IPv4 and UDP headers, one
//   trace opportunity each) to IP:PORT at MBIT Mbit/s, paced every
//   millisecond, for SECONDS.
// udp_flood sink PORT SECONDS T0_MS OUT_CSV
//   Counts what arrives on 0.0.0.0:PORT until SECONDS after T0_MS
//   (CLOCK_REALTIME ms, the run's time zero) and writes OUT_CSV at the end:
//   t_ms,bytes per 10 ms of arrival time from T0_MS, the bytes with their
//   IPv4 and UDP headers, as the trace counts them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kPayload = 1472;
constexpr long long kHeaderBytes = 28;
constexpr long long kBinMs = 10;
constexpr int kSocketBuffer = 8 << 20;

long long mono_us()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

long long realtime_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Closes the socket on every return path.
struct Socket {
  int fd = -1;
  Socket() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket()
  {
    if (fd >= 0)
      close(fd);
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
};

int run_send(const char *ip, int port, double mbit, long long seconds)
{
  Socket s;
  if (s.fd < 0) {
    perror("socket");
    return 1;
  }
  setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip, &to.sin_addr) != 1) {
    fprintf(stderr, "bad address %s\n", ip);
    return 2;
  }
  std::vector<char> payload(kPayload, 0x47);
  double per_us = mbit * 1e6 / 8 / static_cast<double>(kPayload + kHeaderBytes) / 1e6;
  long long start = mono_us(), end = start + seconds * 1000000;
  long long sent = 0;
  for (long long now = start; now < end; now = mono_us()) {
    long long due = static_cast<long long>((now - start) * per_us);
    // a drop on the way counts as sent: the link is what is measured
    for (; sent < due; ++sent)
      sendto(s.fd, payload.data(), payload.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
    struct timespec pause {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}

int run_sink(int port, long long seconds, long long t0_ms, const char *out_path)
{
  Socket s;
  if (s.fd < 0) {
    perror("socket");
    return 1;
  }
  setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    perror("bind");
    return 1;
  }
  std::vector<long long> bins(static_cast<size_t>(seconds * 1000 / kBinMs + 1), 0);
  long long end_ms = t0_ms + seconds * 1000;
  char buf[2048];
  for (long long now = realtime_ms(); now < end_ms; now = realtime_ms()) {
    struct pollfd p {s.fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0)
      continue;
    for (int i = 0; i < 1000; ++i) {
      ssize_t got = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0)
        break;
      long long at = realtime_ms() - t0_ms;
      if (at >= 0 && at / kBinMs < static_cast<long long>(bins.size()))
        bins[static_cast<size_t>(at / kBinMs)] += got + kHeaderBytes;
    }
  }
  FILE *out = fopen(out_path, "w");
  if (out == nullptr) {
    perror(out_path);
    return 1;
  }
  fprintf(out, "t_ms,bytes\n");
  for (size_t k = 0; k < bins.size(); ++k)
    fprintf(out, "%lld,%lld\n", static_cast<long long>(k) * kBinMs, bins[k]);
  fclose(out);
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc == 6 && strcmp(argv[1], "send") == 0)
    return run_send(argv[2], atoi(argv[3]), atof(argv[4]), atoll(argv[5]));
  if (argc == 6 && strcmp(argv[1], "sink") == 0)
    return run_sink(atoi(argv[2]), atoll(argv[3]), atoll(argv[4]), argv[5]);
  fprintf(stderr, "usage: %s send IP PORT MBIT SECONDS\n       %s sink PORT SECONDS T0_MS OUT_CSV\n", argv[0], argv[0]);
  return 2;
}
