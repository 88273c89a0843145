// Benchmark SRT listener: logs received rate, loss, drops and delivery latency every 100 ms.
//
// bitrate_receiver PORT OUT_CSV SECONDS T0_MS [LATENCY_MS [ORIGIN_CSV]]
//   Listens on 0.0.0.0:PORT, takes one caller, and writes one CSV line per
//   100 ms until SECONDS after T0_MS (CLOCK_REALTIME milliseconds, shared by
//   every process of a run so that their columns line up):
//   t_s,mbps,mbps_played,loss_total,drop_total,latency_ms,rtt_ms,drop_bytes_total
//   mbps is what arrived from the network in the interval (retransmissions
//   included), mbps_played what SRT handed to the application, which comes
//   one SRT latency later; latency_ms is the end-to-end latency of what was
//   delivered in the interval: SRT's play-out delay (the negotiated latency,
//   counted from the packet's origin time at the sender) plus how late after
//   its play time SRT handed the packet over. drop_bytes_total is libsrt's
//   count of the bytes dropped as too late (of packets never received, at
//   the mean payload size): senders that pack a packet differently compare
//   by it, not by drop_total.
//   ORIGIN_CSV, written at the end: t_s,mbps_by_origin, the delivered bytes
//   of each 100 ms by the time the sender handed them to SRT (the time SRT
//   delivered them less the negotiated latency): what the sender's encoder
//   put out, less what was dropped as too late.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <srt/srt.h>

namespace {

long long realtime_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 5) {
    fprintf(stderr, "usage: %s PORT OUT_CSV SECONDS T0_MS [LATENCY_MS [ORIGIN_CSV]]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  const char *out_path = argv[2];
  long long end_ms = atoll(argv[4]) + atoll(argv[3]) * 1000LL;
  long long t0 = atoll(argv[4]);
  int latency = argc > 5 ? atoi(argv[5]) : 2000;
  const char *origin_path = argc > 6 ? argv[6] : nullptr;
  // 100 ms bins of delivered bytes by origin time, over the whole run
  std::vector<long long> by_origin(static_cast<size_t>(atoll(argv[3]) * 10 + 1), 0);

  FILE *out = fopen(out_path, "w");
  if (out == nullptr) {
    perror(out_path);
    return 1;
  }
  fprintf(out, "t_s,mbps,mbps_played,loss_total,drop_total,latency_ms,rtt_ms,drop_bytes_total\n");

  srt_startup();
  srt_setloglevel(3); // errors only: late-packet drops are counted, not narrated
  SRTSOCKET listener = srt_create_socket();
  int yes = 1;
  srt_setsockflag(listener, SRTO_LATENCY, &latency, sizeof latency);
  srt_setsockflag(listener, SRTO_REUSEADDR, &yes, sizeof yes);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (srt_bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || srt_listen(listener, 1) != 0) {
    fprintf(stderr, "listen: %s\n", srt_getlasterror_str());
    return 1;
  }

  int eid = srt_epoll_create();
  int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(eid, listener, &events);

  SRTSOCKET peer = SRT_INVALID_SOCK;
  char buf[1500];
  long long next_report = t0 + 100;
  long long bytes = 0;
  double latency_sum = 0;
  long latency_n = 0;
  int last_loss = 0, last_drop = 0;
  unsigned long long last_drop_bytes = 0;
  double last_rtt = 0;
  double arrived_mbps = 0;
  int tsbpd_delay = latency;
  int play_delay = latency; // the negotiated receiver latency once connected

  while (realtime_ms() < end_ms) {
    if (peer == SRT_INVALID_SOCK) {
      SRTSOCKET ready[1];
      int n = 1;
      if (srt_epoll_wait(eid, ready, &n, nullptr, nullptr, 20, nullptr, nullptr, nullptr, nullptr) > 0) {
        peer = srt_accept(listener, nullptr, nullptr);
        if (peer != SRT_INVALID_SOCK) {
          int timeout = 20;
          srt_setsockflag(peer, SRTO_RCVTIMEO, &timeout, sizeof timeout);
          int len = sizeof play_delay;
          srt_getsockflag(peer, SRTO_RCVLATENCY, &play_delay, &len);
        }
      }
    } else {
      SRT_MSGCTRL ctrl = srt_msgctrl_default;
      int got = srt_recvmsg2(peer, buf, sizeof buf, &ctrl);
      if (got > 0) {
        bytes += got;
        if (ctrl.srctime > 0) {
          latency_sum += (srt_time_now() - ctrl.srctime) / 1000.0;
          latency_n++;
        }
        // TSBPD hands a packet over at its origin time plus the latency, and
        // one that would come later is dropped, so the origin is known
        // without trusting the clock domain of srctime
        long long origin_ms = realtime_ms() - play_delay - t0;
        if (origin_ms >= 0 && origin_ms / 100 < static_cast<long long>(by_origin.size()))
          by_origin[static_cast<size_t>(origin_ms / 100)] += got;
      } else if (srt_getsockstate(peer) != SRTS_CONNECTED) {
        // the sender is gone; the totals stay as they were
        srt_close(peer);
        peer = SRT_INVALID_SOCK;
      }
    }

    long long now = realtime_ms();
    while (now >= next_report && next_report <= end_ms) {
      if (peer != SRT_INVALID_SOCK) {
        SRT_TRACEBSTATS st;
        if (srt_bstats(peer, &st, 1) == 0) {
          arrived_mbps = st.byteRecv * 8 / 0.1 / 1e6;
          last_loss = st.pktRcvLossTotal;
          last_drop = st.pktRcvDropTotal;
          last_drop_bytes = st.byteRcvDropTotal;
          last_rtt = st.msRTT;
          tsbpd_delay = st.msRcvTsbPdDelay;
        }
      } else {
        arrived_mbps = 0;
      }
      fprintf(out, "%.1f,%.3f,%.3f,%d,%d,%.1f,%.1f,%llu\n", (next_report - t0) / 1000.0, arrived_mbps,
              bytes * 8 / 0.1 / 1e6, last_loss, last_drop, latency_n ? tsbpd_delay + latency_sum / latency_n : 0.0,
              last_rtt, last_drop_bytes);
      fflush(out);
      bytes = 0;
      latency_sum = 0;
      latency_n = 0;
      next_report += 100;
    }
  }

  if (peer != SRT_INVALID_SOCK)
    srt_close(peer);
  srt_close(listener);
  srt_epoll_release(eid);
  srt_cleanup();
  fclose(out);

  if (origin_path != nullptr) {
    FILE *origin = fopen(origin_path, "w");
    if (origin == nullptr) {
      perror(origin_path);
      return 1;
    }
    fprintf(origin, "t_s,mbps_by_origin\n");
    // bin k covers [k, k + 1) x 100 ms; labelled by its end, as the rate lines are
    for (size_t k = 0; k < by_origin.size(); ++k)
      fprintf(origin, "%.1f,%.3f\n", (k + 1) / 10.0, by_origin[k] * 8 / 0.1 / 1e6);
    fclose(origin);
  }
  return 0;
}
