// Benchmark UDP relay that holds every datagram for a fixed time in each direction.
//
// bitrate_delay_relay LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT DELAY_MS SECONDS
//   The kernel here has no netem, so the base delay of the emulated link is
//   added in user space: datagrams from the caller side go to TARGET after
//   DELAY_MS, answers from TARGET go back to the caller that spoke last after
//   DELAY_MS. Order is kept in each direction. Ends by itself after SECONDS.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

long long mono_us()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

struct Held {
  long long due_us;
  std::vector<char> data;
};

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

// Reads every waiting datagram of fd into q, due delay_us from now.
void take_in(int fd, std::deque<Held> &q, long long delay_us, sockaddr_in *from)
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
  if (argc != 7) {
    fprintf(stderr, "usage: %s LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT DELAY_MS SECONDS\n", argv[0]);
    return 2;
  }
  sockaddr_in listen_addr = make_addr(argv[1], argv[2]);
  sockaddr_in target = make_addr(argv[3], argv[4]);
  long long delay_us = atoll(argv[5]) * 1000;
  long long end_us = mono_us() + atoll(argv[6]) * 1000000LL;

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
    long long wait = next > now ? next - now : 0;
    struct timespec ts {static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
    struct pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    ppoll(fds, 2, &ts, nullptr);

    if (fds[0].revents & POLLIN) {
      take_in(front, to_target, delay_us, &caller);
      have_caller = true;
    }
    if (fds[1].revents & POLLIN)
      take_in(back, to_caller, delay_us, nullptr);
    now = mono_us();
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
