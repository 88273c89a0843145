// SRT output: the one caller connection, the packet sender, the housekeeping tick.
#include "srt_output.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <source_location>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "bitrate_control.hpp"
#include "c_resources.hpp"
#include "checks.hpp"
#include "lifecycle.hpp"
#include "srt_passphrase.hpp"

// connection
int sock = -1;
int srt_latency = kDefaultSrtLatency;
int srt_pkt_size = kSrtPktSize;

// The library's own limit on the stream ID (MAX_SID_LENGTH in libsrt).
constexpr int kMaxStreamIdLength = 512;

namespace {

// A fixed option that a working libsrt refuses is an internal error.
void assert_ret_zero(int ret, std::source_location where = std::source_location::current())
{
  check_condition(ret == 0, "ret == 0", where);
}

void set_int_flag(SRTSOCKET s, SRT_SOCKOPT opt, int32_t value, std::source_location where)
{
  int ret = srt_setsockflag(s, opt, &value, sizeof value);
  assert_ret_zero(ret, where);
}

void close_sock()
{
  srt_close(sock);
  sock = -1;
}

// Creates sock and sets its options, in their order. 0, or
// kConnectNoSocket when no socket could be created. A refused option is
// reported at the caller's place in connect_srt: the stream ID was checked
// at start-up and the passphrase file's rules are libsrt's, so a working
// library takes every one.
int open_configured_socket(const char *streamid, std::source_location where)
{
  sock = srt_create_socket();
  if (sock == SRT_INVALID_SOCK) {
    sock = -1;
    return kConnectNoSocket;
  }

  // A zero maximum makes libsrt pace relative to the measured input rate,
  // with the 20 % overhead on top.
  int64_t maxbw = 0;
  int ret = srt_setsockflag(sock, SRTO_MAXBW, &maxbw, sizeof maxbw);
  assert_ret_zero(ret, where);
  set_int_flag(sock, SRTO_OHEADBW, 20, where);
  set_int_flag(sock, SRTO_LATENCY, srt_latency, where);
  if (streamid != nullptr) {
    ret = srt_setsockflag(sock, SRTO_STREAMID, streamid, static_cast<int>(strlen(streamid)));
    assert_ret_zero(ret, where);
  }
  // Reduced retransmission: a lost packet goes again at most once per RTT.
  set_int_flag(sock, SRTO_RETRANSMITALGO, 1, where);
  // libsrt's enforced encryption (on by default) makes a listener with the
  // other setting reject the connection rather than pass clear text.
  if (srt_passphrase.length > 0) {
    ret = srt_setsockflag(sock, SRTO_PASSPHRASE, srt_passphrase.text, srt_passphrase.length);
    assert_ret_zero(ret, where);
    if (srt_passphrase.key_length != 0)
      set_int_flag(sock, SRTO_PBKEYLEN, srt_passphrase.key_length, where);
  }
  return 0;
}

} // namespace

int connect_srt(const char *host, const char *port, const char *streamid)
{
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0)
    return kConnectResolveFailed;
  AddrInfoPtr addrs(found);

  if (int ret = open_configured_socket(streamid, std::source_location::current()); ret != 0)
    return ret;

  if (addrs == nullptr) {
    close_sock();
    return kConnectNoAddress;
  }

  // The addresses are tried in the resolver's order on one socket. libsrt
  // binds a socket to the family of its first connect and refuses any other
  // family on it afterwards, so a change of family (an IPv6 address that
  // failed, then an IPv4 one) gets a fresh socket with the same options.
  bool connected = false;
  int reason = SRT_REJ_UNKNOWN;
  int family = addrs->ai_family;
  for (addrinfo *a = addrs.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family != family) {
      close_sock();
      if (int ret = open_configured_socket(streamid, std::source_location::current()); ret != 0)
        return ret;
      family = a->ai_family;
    }
    if (srt_connect(sock, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      connected = true;
      break;
    }
    reason = srt_getrejectreason(sock);
  }
  if (!connected) {
    close_sock();
    // SRT_REJ_UNKNOWN is 0, which would read as connected.
    return reason == SRT_REJ_UNKNOWN ? kConnectNoReason : reason;
  }

  int latency = 0;
  int len = sizeof latency;
  int ret = srt_getsockflag(sock, SRTO_PEERLATENCY, &latency, &len);
  assert_ret_zero(ret);
  srt_latency = latency;

  fprintf(stderr, "SRT connected to %s:%s. Negotiated latency: %d ms\n", host, port, srt_latency);
  return kConnected;
}

const char *connect_failure_reason(int result, bool with_passphrase)
{
  switch (result) {
  case kConnectResolveFailed: return "failed to resolve address";
  case kConnectNoSocket: return "failed to open the SRT socket";
  case SRT_REJ_TIMEOUT: return "connection timed out";
  case SRT_REJX_FORBIDDEN: return "invalid streamid";
  case SRT_REJX_CONFLICT: return "streamid already in use";
  case SRT_REJ_BADSECRET: return "wrong passphrase";
  // libsrt gives the same reason for both sides of the mismatch.
  case SRT_REJ_UNSECURE:
    return with_passphrase ? "the listener does not use a passphrase" : "the listener requires a passphrase";
  default: return "unknown";
  }
}

bool srt_streamid_accepted(const char *streamid)
{
  SRTSOCKET probe = srt_create_socket();
  if (probe == SRT_INVALID_SOCK)
    return true; // nothing to judge by; the attempts report the broken library
  bool ok = srt_setsockflag(probe, SRTO_STREAMID, streamid, static_cast<int>(strlen(streamid))) == 0;
  srt_close(probe);
  return ok;
}

void connect_srt_until_connected(const char *host, const char *port, const char *streamid)
{
  // Retrying cannot make the library take a stream ID it refused once, so
  // the user hears about it now rather than through endless "unknown" lines.
  if (streamid != nullptr && !srt_streamid_accepted(streamid)) {
    fprintf(stderr, "The SRT stream ID must be at most %d bytes\n\n", kMaxStreamIdLength);
    exit_syntax();
  }
  for (;;) {
    int ret = connect_srt(host, port, streamid);
    if (ret == kConnected) {
      // There is never a second connection and libsrt keeps its own copy,
      // so the secret need not stay in this process's memory.
      explicit_bzero(srt_passphrase.text, sizeof srt_passphrase.text);
      return;
    }
    fprintf(stderr, "Failed to establish an SRT connection: %s. Retrying...\n",
            connect_failure_reason(ret, srt_passphrase.length > 0));
    usleep(kConnectRetryPauseUs);
  }
}

// packet sender: the appsink streaming thread packs; the teardown sends the
// rest. The lock keeps the two apart: a sample is packed whole or not at all
// once shutdown began, and the teardown sees the assembly only between samples.
static PayloadAssembly assembly;
static std::mutex assembly_lock;
// payloads that srt_send took, and when it last took one (getms, 0 for
// never), for the teardown to tell when the receiver has handed all out
static std::atomic<int64_t> payloads_taken{0};
static std::atomic<uint64_t> last_payload_taken_ms{0};

int64_t payloads_taken_total()
{
  return payloads_taken.load(std::memory_order_relaxed);
}

bool pack_payloads(PayloadAssembly &a, int pkt_size, const uint8_t *data, int size, PayloadSender send)
{
  int left = size;
  const uint8_t *next = data;
  // At least one pass, so that a payload left full by a failed send goes
  // out again before anything else, even for an empty buffer.
  do {
    int n = pkt_size - a.pkt_len < left ? pkt_size - a.pkt_len : left;
    if (n > 0) {
      memcpy(a.pkt + a.pkt_len, next, static_cast<size_t>(n));
      a.pkt_len += n;
      next += n;
    }
    if (a.pkt_len == pkt_size) {
      if (send(a.pkt, pkt_size) != pkt_size)
        return false;
      a.pkt_len = 0;
    }
    left -= n;
  } while (left > 0);
  return true;
}

static int send_on_sock(const char *payload, int len)
{
  int ret = srt_send(sock, payload, len);
  if (ret == len) {
    payloads_taken.fetch_add(1, std::memory_order_relaxed);
    last_payload_taken_ms.store(getms(), std::memory_order_relaxed);
  }
  return ret;
}

GstFlowReturn new_buf_cb(GstAppSink *appsink, gpointer)
{
  GstSample *sample = gst_app_sink_pull_sample(appsink);
  if (sample == nullptr)
    return GST_FLOW_ERROR;

  GstFlowReturn result = GST_FLOW_OK;
  std::lock_guard<std::mutex> held(assembly_lock);
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  // Once shutdown began, samples are released unsent: the receiver's stream
  // ends where the shutdown began, not somewhere during the teardown wait.
  if (!quit.load() && buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    bool sent = pack_payloads(assembly, srt_pkt_size, map.data, static_cast<int>(map.size), send_on_sock);
    gst_buffer_unmap(buffer, &map);
    if (!sent) {
      result = GST_FLOW_ERROR;
      // After shutdown began a failure is expected (teardown closes the
      // socket); stop_because then writes nothing.
      stop_because("The SRT connection failed, exiting\n");
    }
  }
  gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
  return result;
}

bool send_final_payload(uint64_t deadline_ms)
{
  // The streaming thread may be stuck in a send to a dead peer; then the
  // rest is not worth more than the deadline. Polled with try_lock, since
  // ThreadSanitizer does not see a lock that try_lock_for took.
  std::unique_lock<std::mutex> held(assembly_lock, std::try_to_lock);
  while (!held.owns_lock() && getms() < deadline_ms) {
    usleep(kDeliveryPollMs * 1000);
    held.try_lock();
  }
  if (!held.owns_lock() || assembly.pkt_len == 0)
    return false;
  int len = assembly.pkt_len;
  assembly.pkt_len = 0;
  return send_on_sock(assembly.pkt, len) == len;
}

void install_packet_sender(GstElement *appsink)
{
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = new_buf_cb;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, nullptr, nullptr);
}

bool ack_timed_out(AckWatch &state, int64_t count, uint64_t now)
{
  if (count != state.prev_ack_count) {
    state.prev_ack_count = count;
    state.prev_ack_ts = now;
    return false;
  }
  return count != 0 && now - state.prev_ack_ts > kAckTimeoutMs;
}

// housekeeping: main loop only
static AckWatch ack_watch;

gboolean connection_housekeeping(gpointer)
{
  uint64_t now = getms();
  SRT_TRACEBSTATS stats;
  if (srt_bstats(sock, &stats, 1) != 0)
    return TRUE;

  if (ack_timed_out(ack_watch, stats.pktRecvACKTotal, now))
    stop_because("The SRT connection timed out, exiting\n");
  if (encoder != nullptr)
    update_bitrate(stats, now);
  return TRUE;
}

bool delivery_pending(DeliveryWait &wait, const DeliveryView &view, uint64_t now, uint64_t deadline)
{
  if (!view.connected || now >= deadline)
    return false;
  if (!wait.all_acknowledged) {
    if (view.unacknowledged > 0)
      return true;
    wait.all_acknowledged = true;
    // Nothing was ever sent, so the receiver holds nothing.
    if (view.last_taken_ms == 0)
      return false;
    // The receiver hands the last payload out hold_ms after it was taken,
    // or on arrival when it came later than that; it had arrived by the
    // acknowledgement. Its clock runs behind by the one-way delay of the
    // handshake and its thread may wake late: one RTT and a margin cover both.
    uint64_t handed_out = view.last_taken_ms + static_cast<uint64_t>(view.hold_ms > 0 ? view.hold_ms : 0);
    wait.until = std::max(handed_out, now) + static_cast<uint64_t>(view.rtt_ms > 0 ? view.rtt_ms + 0.5 : 0) +
                 kDeliveryMarginMs;
  }
  return now < wait.until;
}

static DeliveryView view_of_connection()
{
  DeliveryView view;
  SRT_TRACEBSTATS stats;
  if (srt_getsockstate(sock) != SRTS_CONNECTED || srt_bstats(sock, &stats, 0) != 0)
    return view;
  view.connected = true;
  // Not pktSndBuf: libsrt keeps a payload there for a while after the
  // receiver acknowledged it. What was sent and not acknowledged is in
  // flight; what was taken and not sent yet waits for the pacing; what the
  // sender dropped as too late will never be acknowledged.
  int64_t unsent = payloads_taken.load(std::memory_order_relaxed) - stats.pktSentUniqueTotal - stats.pktSndDropTotal;
  view.unacknowledged = stats.pktFlightSize + static_cast<int>(unsent > 0 ? unsent : 0);
  // The sender's view of the receiver's delivery delay: 0 against a receiver
  // that hands payloads out on arrival, unlike the negotiated latency.
  view.hold_ms = stats.msSndTsbPdDelay;
  view.rtt_ms = stats.msRTT;
  view.last_taken_ms = last_payload_taken_ms.load(std::memory_order_relaxed);
  return view;
}

void wait_for_delivery(uint64_t deadline_ms)
{
  // A live receiver discards what it still holds when the caller closes, so
  // the close waits until it has handed everything out.
  DeliveryWait wait;
  while (delivery_pending(wait, view_of_connection(), getms(), deadline_ms))
    usleep(kDeliveryPollMs * 1000);
}
