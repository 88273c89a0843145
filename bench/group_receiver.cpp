// Benchmark SRT listener for socket groups and single callers: what TSBPD handed out by origin time, and what never came in time.
//
// group_receiver PORT SECONDS T0_MS LATENCY_MS OUT_PREFIX
//   Listens on 0.0.0.0:PORT with SRTO_GROUPCONNECT, takes one caller (a
//   group or a single socket) at a time until SECONDS after T0_MS
//   (CLOCK_REALTIME ms, shared by every process of a run) and writes
//   OUT_PREFIX.csv at the end: t_s,played_bytes,late_payloads, each 100 ms
//   bin by the payloads' origin time (when the sender handed them to SRT:
//   the time TSBPD handed them out less the negotiated latency), and
//   late_payloads the payloads that never came in time, counted by the gaps
//   in the sequence numbers TSBPD hands out (a group's own, the same on
//   every member), each binned where the gap's neighbours were.
//   A payload not past the newest handed out (a copy, or out of order) counts
//   as neither. OUT_PREFIX.txt gets the totals: played payloads, late
//   payloads, those behind, callers.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <srt/srt.h>

namespace {

long long realtime_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// SRT's sequence numbers are 31 bits and wrap.
constexpr int kSeqSpan = 0x7fffffff;

int seq_gap(int from, int to)
{
  long long d = static_cast<long long>(to) - from;
  if (d < -kSeqSpan / 2)
    d += static_cast<long long>(kSeqSpan) + 1;
  return static_cast<int>(d);
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 6) {
    fprintf(stderr, "usage: %s PORT SECONDS T0_MS LATENCY_MS OUT_PREFIX\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const long long seconds = atoll(argv[2]);
  const long long t0 = atoll(argv[3]);
  int latency = atoi(argv[4]);
  const std::string prefix = argv[5];
  const long long end_ms = t0 + seconds * 1000;
  std::vector<long long> played(static_cast<size_t>(seconds * 10 + 1), 0);
  std::vector<long long> late(played.size(), 0);

  srt_startup();
  srt_setloglevel(3);
  SRTSOCKET listener = srt_create_socket();
  int yes = 1;
  srt_setsockflag(listener, SRTO_LATENCY, &latency, sizeof latency);
  srt_setsockflag(listener, SRTO_REUSEADDR, &yes, sizeof yes);
  if (srt_setsockflag(listener, SRTO_GROUPCONNECT, &yes, sizeof yes) != 0) {
    fprintf(stderr, "group_receiver: this libsrt takes no groups: %s\n", srt_getlasterror_str());
    return 1;
  }
  struct sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (srt_bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || srt_listen(listener, 4) != 0) {
    fprintf(stderr, "group_receiver: listen: %s\n", srt_getlasterror_str());
    return 1;
  }
  int eid = srt_epoll_create();
  int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(eid, listener, &events);

  SRTSOCKET peer = SRT_INVALID_SOCK;
  int play_delay = latency;
  int last_seq = -1;
  long long played_total = 0, late_total = 0, behind_total = 0;
  int callers = 0;
  char buf[1500];
  while (realtime_ms() < end_ms) {
    if (peer == SRT_INVALID_SOCK) {
      SRTSOCKET ready[1];
      int n = 1;
      if (srt_epoll_wait(eid, ready, &n, nullptr, nullptr, 20, nullptr, nullptr, nullptr, nullptr) > 0) {
        peer = srt_accept(listener, nullptr, nullptr);
        if (peer != SRT_INVALID_SOCK) {
          ++callers;
          int timeout = 20;
          srt_setsockflag(peer, SRTO_RCVTIMEO, &timeout, sizeof timeout);
          int len = sizeof play_delay;
          // a group answers for its members' latency, which is the listener's here
          if (srt_getsockflag(peer, SRTO_RCVLATENCY, &play_delay, &len) != 0)
            play_delay = latency;
          last_seq = -1;
        }
      }
      continue;
    }
    SRT_MSGCTRL ctrl = srt_msgctrl_default;
    const int got = srt_recvmsg2(peer, buf, sizeof buf, &ctrl);
    if (got > 0) {
      // one not past the newest handed out is a copy or out of order: it
      // neither counts as played again nor moves the count of gaps back
      const int gap = last_seq >= 0 ? seq_gap(last_seq, ctrl.pktseq) - 1 : 0;
      if (gap < 0) {
        ++behind_total;
        continue;
      }
      last_seq = ctrl.pktseq;
      const long long origin_ms = realtime_ms() - play_delay - t0;
      const size_t bin = origin_ms >= 0 ? static_cast<size_t>(origin_ms / 100) : 0;
      if (origin_ms < 0 || bin >= played.size())
        continue;
      played[bin] += got;
      ++played_total;
      late[bin] += gap;
      late_total += gap;
    } else if (srt_getsockstate(peer) != SRTS_CONNECTED) {
      srt_close(peer);
      peer = SRT_INVALID_SOCK;
    }
  }
  if (peer != SRT_INVALID_SOCK)
    srt_close(peer);
  srt_close(listener);
  srt_epoll_release(eid);
  srt_cleanup();

  FILE *csv = fopen((prefix + ".csv").c_str(), "w");
  FILE *txt = fopen((prefix + ".txt").c_str(), "w");
  if (csv == nullptr || txt == nullptr) {
    perror(prefix.c_str());
    return 1;
  }
  fprintf(csv, "t_s,played_bytes,late_payloads\n");
  for (size_t k = 0; k < played.size(); ++k)
    fprintf(csv, "%.1f,%lld,%lld\n", static_cast<double>(k) / 10, played[k], late[k]);
  fprintf(txt, "played %lld\nlate %lld\nbehind %lld\ncallers %d\n", played_total, late_total, behind_total, callers);
  fclose(csv);
  fclose(txt);
  return 0;
}
