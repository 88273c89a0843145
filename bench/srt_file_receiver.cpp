// Bench receiver: one SRT listener with libsrt's default settings that writes every message it is handed to a file.
//
// srt_file_receiver PORT OUT_FILE [PASSPHRASE]
//   Listens on 127.0.0.1:PORT (decrypting with PASSPHRASE when given), writes "listening" to standard error, takes
//   one caller ("connected"), and appends each message that SRT hands out
//   (TSBPD on, so what a default receiver plays) to OUT_FILE with one
//   write(2), so that the file's size is the delivered byte count at every
//   moment. Ends when the caller closes or breaks the connection, or on
//   SIGINT or SIGTERM, with "received BYTES bytes in MESSAGES messages, lost
//   PACKETS, dropped PACKETS" (libsrt's receiver totals: lost as first seen,
//   dropped as too late to play) on standard error.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <srt/srt.h>

namespace {

// Set by the SIGINT and SIGTERM handler, read by the receive loop.
std::atomic<bool> stop_requested{false};

void on_stop_signal(int) { stop_requested = true; }

// Short enough that a stop request is seen at once, long enough not to spin.
constexpr int kReceiveTimeoutMs = 200;
constexpr int kMaxMessageBytes = 1500;

struct SrtSocket {
  SRTSOCKET s = SRT_INVALID_SOCK;
  ~SrtSocket()
  {
    if (s != SRT_INVALID_SOCK)
      srt_close(s);
  }
};

struct Fd {
  int fd = -1;
  ~Fd()
  {
    if (fd >= 0)
      close(fd);
  }
};

bool write_all(int fd, const char *data, size_t n)
{
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int serve(int port, const char *out_path, const char *passphrase)
{
  Fd out{open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) {
    fprintf(stderr, "srt_file_receiver: %s: %s\n", out_path, strerror(errno));
    return 1;
  }
  SrtSocket listener{srt_create_socket()};
  if (listener.s != SRT_INVALID_SOCK && passphrase != nullptr &&
      srt_setsockflag(listener.s, SRTO_PASSPHRASE, passphrase, static_cast<int>(strlen(passphrase))) != 0) {
    fprintf(stderr, "srt_file_receiver: passphrase refused: %s\n", srt_getlasterror_str());
    return 1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (listener.s == SRT_INVALID_SOCK || srt_bind(listener.s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      srt_listen(listener.s, 1) != 0) {
    fprintf(stderr, "srt_file_receiver: cannot listen on port %d: %s\n", port, srt_getlasterror_str());
    return 1;
  }
  fprintf(stderr, "listening\n");

  // Accept with a timeout, so that a stop request before any caller ends the run.
  int eid = srt_epoll_create();
  int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(eid, listener.s, &events);
  SrtSocket peer;
  while (!stop_requested && peer.s == SRT_INVALID_SOCK) {
    SRTSOCKET ready[1];
    int nready = 1;
    if (srt_epoll_wait(eid, ready, &nready, nullptr, nullptr, kReceiveTimeoutMs, nullptr, nullptr, nullptr, nullptr) > 0) {
      sockaddr_storage from{};
      int from_len = sizeof from;
      peer.s = srt_accept(listener.s, reinterpret_cast<sockaddr *>(&from), &from_len);
    }
  }
  srt_epoll_release(eid);
  if (peer.s == SRT_INVALID_SOCK)
    return stop_requested ? 0 : 1;
  fprintf(stderr, "connected\n");
  srt_setsockflag(peer.s, SRTO_RCVTIMEO, &kReceiveTimeoutMs, sizeof kReceiveTimeoutMs);

  long long bytes = 0;
  long long messages = 0;
  char message[kMaxMessageBytes];
  int status = 0;
  while (!stop_requested) {
    int n = srt_recvmsg(peer.s, message, sizeof message);
    if (n == SRT_ERROR) {
      if (srt_getlasterror(nullptr) == SRT_EASYNCRCV)
        continue;
      break; // the caller closed or the link broke
    }
    if (!write_all(out.fd, message, static_cast<size_t>(n))) {
      fprintf(stderr, "srt_file_receiver: writing %s: %s\n", out_path, strerror(errno));
      status = 1;
      break;
    }
    bytes += n;
    ++messages;
  }
  SRT_TRACEBSTATS stats{};
  srt_bstats(peer.s, &stats, 0);
  fprintf(stderr, "received %lld bytes in %lld messages, lost %d, dropped %d\n", bytes, messages, stats.pktRcvLossTotal,
          stats.pktRcvDropTotal);
  return status;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s PORT OUT_FILE [PASSPHRASE]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "srt_file_receiver: bad port %s\n", argv[1]);
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  srt_startup();
  int status = serve(port, argv[2], argc == 4 ? argv[3] : nullptr);
  srt_cleanup();
  return status;
}
