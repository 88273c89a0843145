// Group endings under load: a broadcast group of two members closes while its
// peer's TSBPD threads are handing payloads out, over and over, in one process.
//
//   srt_group_teardown_stress [ITERATIONS [DEADLINE_MS]]
//
// The peer's TSBPD thread lets go of its receive lock while it tells the group
// a payload is ready; a shutdown that arrives in that window wakes nobody, and
// the receive thread then waits for ever to join it (libsrt 1.5.1 without the
// fix in patches/libsrt). Every iteration must end within DEADLINE_MS: a
// watchdog thread ends the process with status 3 and a line naming the
// iteration and the time spent when one does not. Status 0: all iterations
// ended; 1: a setup step failed; 2: usage.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <srt/srt.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPayloadSize = 1316;
constexpr int kLatencyMs = 20;
// Long enough for the TSBPD threads to be busy handing out when the end comes.
constexpr int kSendMs = 60;

// Written by main before each iteration, read by the watchdog thread.
std::atomic<int> current_iteration{0};
std::atomic<long long> iteration_started_ns{0};
std::atomic<bool> finished{false};

long long now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void watchdog(int deadline_ms, long long run_started_ns)
{
  while (!finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long long started = iteration_started_ns.load();
    if (started != 0 && now_ns() - started > static_cast<long long>(deadline_ms) * 1000000) {
      char line[160];
      const int n = snprintf(line, sizeof line, "hung at iteration %d after %.1f s of the run\n",
                             current_iteration.load(), (now_ns() - run_started_ns) / 1e9);
      (void)!write(2, line, n);
      _exit(3);
    }
  }
}

sockaddr_in loopback(int port)
{
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

void set_int(SRTSOCKET s, SRT_SOCKOPT opt, int value)
{
  srt_setsockflag(s, opt, &value, sizeof value);
}

bool one_iteration(SRTSOCKET listener, int port)
{
  const SRTSOCKET group = srt_create_group(SRT_GTYPE_BROADCAST);
  if (group == SRT_INVALID_SOCK) {
    fprintf(stderr, "srt_create_group: %s\n", srt_getlasterror_str());
    return false;
  }
  set_int(group, SRTO_LATENCY, kLatencyMs);
  const sockaddr_in target = loopback(port);
  SRT_SOCKGROUPCONFIG members[2] = {
      srt_prepare_endpoint(nullptr, reinterpret_cast<const sockaddr *>(&target), sizeof target),
      srt_prepare_endpoint(nullptr, reinterpret_cast<const sockaddr *>(&target), sizeof target)};
  if (srt_connect_group(group, members, 2) == SRT_ERROR) {
    fprintf(stderr, "srt_connect_group: %s\n", srt_getlasterror_str());
    srt_close(group);
    return false;
  }
  sockaddr_storage peer{};
  int peer_len = sizeof peer;
  const SRTSOCKET accepted = srt_accept(listener, reinterpret_cast<sockaddr *>(&peer), &peer_len);
  if (accepted == SRT_INVALID_SOCK) {
    fprintf(stderr, "srt_accept: %s\n", srt_getlasterror_str());
    srt_close(group);
    return false;
  }

  // The reader takes what TSBPD hands out until the group breaks, contending
  // for the group's lock with the TSBPD threads as a real receiver does.
  std::thread reader([accepted] {
    char buf[1500];
    for (int i = 0; i < 1000000; ++i) {
      SRT_MSGCTRL mc = srt_msgctrl_default;
      if (srt_recvmsg2(accepted, buf, sizeof buf, &mc) < 0)
        break;
    }
  });

  // A receiver watches its members (joins, leaves, figures) through the
  // group's lock too; the busier that lock, the longer TSBPD waits for it
  // with its receive lock let go.
  std::atomic<bool> watching{true};
  std::thread watcher([accepted, &watching] {
    SRT_SOCKGROUPDATA data[4];
    for (int i = 0; watching.load() && i < 10000000; ++i) {
      size_t n = 4;
      if (srt_group_data(accepted, data, &n) < 0)
        break;
    }
  });

  char payload[kPayloadSize];
  memset(payload, 0x5a, sizeof payload);
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kSendMs);
  for (int i = 0; Clock::now() < end && i < 100000; ++i) {
    SRT_MSGCTRL mc = srt_msgctrl_default;
    if (srt_sendmsg2(group, payload, sizeof payload, &mc) < 0)
      break;
    if (i % 8 == 7)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The end arrives while payloads are still due for handing out.
  srt_close(group);
  reader.join();
  watching.store(false);
  watcher.join();
  srt_close(accepted);
  return true;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc > 3) {
    fprintf(stderr, "usage: %s [ITERATIONS [DEADLINE_MS]]\n", argv[0]);
    return 2;
  }
  const int iterations = argc > 1 ? atoi(argv[1]) : 100;
  const int deadline_ms = argc > 2 ? atoi(argv[2]) : 10000;
  if (iterations <= 0 || deadline_ms <= 0) {
    fprintf(stderr, "usage: %s [ITERATIONS [DEADLINE_MS]]\n", argv[0]);
    return 2;
  }
  srt_startup();
  srt_setloglevel(LOG_CRIT);

  const SRTSOCKET listener = srt_create_socket();
  set_int(listener, SRTO_GROUPCONNECT, 1);
  set_int(listener, SRTO_LATENCY, kLatencyMs);
  sockaddr_in bind_to = loopback(0);
  if (srt_bind(listener, reinterpret_cast<sockaddr *>(&bind_to), sizeof bind_to) == SRT_ERROR ||
      srt_listen(listener, 4) == SRT_ERROR) {
    fprintf(stderr, "listener: %s\n", srt_getlasterror_str());
    return 1;
  }
  sockaddr_in bound{};
  int bound_len = sizeof bound;
  srt_getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &bound_len);
  const int port = ntohs(bound.sin_port);

  const long long run_started = now_ns();
  std::thread dog(watchdog, deadline_ms, run_started);
  int status = 0;
  for (int i = 1; i <= iterations; ++i) {
    current_iteration.store(i);
    iteration_started_ns.store(now_ns());
    if (!one_iteration(listener, port)) {
      status = 1;
      break;
    }
  }
  // The library's own teardown joins the same threads: still under the watchdog.
  iteration_started_ns.store(now_ns());
  srt_close(listener);
  srt_cleanup();
  finished.store(true);
  dog.join();
  if (status == 0)
    printf("%d group endings in %.1f s\n", iterations, (now_ns() - run_started) / 1e9);
  return status;
}
