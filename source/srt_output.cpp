// SRT output: the one caller connection and the packet sender.
#include "srt_output.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <source_location>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "c_resources.hpp"
#include "checks.hpp"
#include "clock.hpp"
#include "ending.hpp"
#include "srt_messages.hpp"
#include "startup_watch.hpp"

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

void set_bool_flag(SRTSOCKET s, SRT_SOCKOPT opt, bool value, std::source_location where)
{
  int ret = srt_setsockflag(s, opt, &value, sizeof value);
  assert_ret_zero(ret, where);
}

void close_sock(SrtLink &link)
{
  srt_close(link.sock);
  link.sock = -1;
}

struct EpollReleaser {
  int eid;
  ~EpollReleaser()
  {
    if (eid >= 0)
      srt_epoll_release(eid);
  }
};

// Creates sock and sets its options, in their order. 0, or
// kConnectNoSocket when no socket could be created. A refused option is
// reported at the caller's place in connect_srt: the stream ID was checked
// at start-up and the passphrase file's rules are libsrt's, so a working
// library takes every one.
int open_configured_socket(SrtLink &link, const char *streamid, std::source_location where)
{
  int &sock = link.sock;
  const SrtPassphrase &srt_passphrase = link.srt_passphrase;
  sock = srt_create_socket();
  if (sock == SRT_INVALID_SOCK) {
    sock = -1;
    int sys_errno = 0;
    int code = srt_getlasterror(&sys_errno);
    if (srt_error_is_resource(code, sys_errno)) {
      link.resource_errno = sys_errno;
      return kConnectNoResource;
    }
    return kConnectNoSocket;
  }

  // A zero maximum makes libsrt pace relative to the measured input rate,
  // with the 20 % overhead on top.
  int64_t maxbw = 0;
  int ret = srt_setsockflag(sock, SRTO_MAXBW, &maxbw, sizeof maxbw);
  assert_ret_zero(ret, where);
  set_int_flag(sock, SRTO_OHEADBW, 20, where);
  set_int_flag(sock, SRTO_LATENCY, link.srt_latency, where);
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
  // A blocking connect sends the handshake once a second; one that does not
  // block sends it every 250 ms, so that a listener that comes up during an
  // attempt is found within a quarter second. connect_address() makes the
  // socket blocking again once it is connected.
  set_bool_flag(sock, SRTO_RCVSYN, false, where);
  set_int_flag(sock, SRTO_CONNTIMEO, kConnectTimeoutMs, where);
  return 0;
}

// A failure without a reject reason may be libsrt's want of a resource (its
// receiving thread under a task limit, its UDP socket under the open-file
// limit): the errno it saw is kept for the retry line.
void note_resource_failure(SrtLink &link, int reason)
{
  if (reason != SRT_REJ_UNKNOWN)
    return;
  int sys_errno = 0;
  int code = srt_getlasterror(&sys_errno);
  if (srt_error_is_resource(code, sys_errno))
    link.resource_errno = sys_errno;
}

// libsrt ends a connect that does not block by itself, after the
// connection timeout (SRTO_CONNTIMEO): this bound only keeps a library that
// never reported from holding the start-up for ever.
constexpr int64_t kConnectWaitBoundMs = kConnectTimeoutMs + 5000;

// Connects the link's socket to one address and waits for the outcome.
// True when it connected; then the socket blocks in sending and receiving
// as libsrt's default has it. Otherwise reason is why: libsrt's reject
// reason, which for a timeout is SRT_REJ_TIMEOUT.
bool connect_address(SrtLink &link, const addrinfo *a, int &reason, std::source_location where)
{
  const int sock = link.sock;
  reason = SRT_REJ_UNKNOWN;
  if (srt_connect(sock, a->ai_addr, static_cast<int>(a->ai_addrlen)) == SRT_ERROR) {
    reason = srt_getrejectreason(sock);
    note_resource_failure(link, reason);
    return false;
  }
  EpollReleaser poller{srt_epoll_create()};
  int events = SRT_EPOLL_OUT | SRT_EPOLL_ERR;
  if (poller.eid < 0 || srt_epoll_add_usock(poller.eid, sock, &events) != 0) {
    note_resource_failure(link, reason);
    return false;
  }
  uint64_t deadline = getms() + kConnectWaitBoundMs;
  while (srt_getsockstate(sock) == SRTS_CONNECTING) {
    uint64_t now = getms();
    if (now >= deadline) {
      reason = SRT_REJ_TIMEOUT;
      return false;
    }
    SRT_EPOLL_EVENT ready;
    srt_epoll_uwait(poller.eid, &ready, 1, static_cast<int64_t>(deadline - now));
  }
  if (srt_getsockstate(sock) != SRTS_CONNECTED) {
    reason = srt_getrejectreason(sock);
    return false;
  }
  set_bool_flag(sock, SRTO_RCVSYN, true, where);
  return true;
}

} // namespace

bool srt_error_is_resource(int code, int sys_errno)
{
  if (code == SRT_ERESOURCE || code == SRT_ETHREAD || code == SRT_ENOBUF || code == SRT_ESYSOBJ)
    return true;
  return code != SRT_SUCCESS && (sys_errno == EAGAIN || sys_errno == EMFILE || sys_errno == ENFILE ||
                                 sys_errno == ENOMEM || sys_errno == ENOBUFS);
}

std::string resource_failure_reason(int sys_errno)
{
  if (sys_errno == 0)
    return "libsrt lacks a system resource";
  return std::string("libsrt lacks a system resource: ") + strerror(sys_errno);
}

int connect_srt(SrtLink &link, const char *host, const char *port, const char *streamid, int *refused_latency,
                int *resource_errno)
{
  link.resource_errno = -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0)
    return kConnectResolveFailed;
  AddrInfoPtr addrs(found);

  // The errno of a want of a resource goes out with that result.
  auto failed = [&](int ret) {
    if (ret == kConnectNoResource && resource_errno != nullptr)
      *resource_errno = link.resource_errno;
    return ret;
  };
  if (int ret = open_configured_socket(link, streamid, std::source_location::current()); ret != 0)
    return failed(ret);

  if (addrs == nullptr) {
    close_sock(link);
    return kConnectNoAddress;
  }

  // The addresses are tried in the resolver's order. libsrt takes no second
  // connect on a socket whose connect failed without blocking, so each
  // address after the first gets a fresh socket with the same options.
  std::source_location here = std::source_location::current();
  int result = kConnectNoReason;
  for (addrinfo *a = addrs.get(); a != nullptr; a = a->ai_next) {
    if (a != addrs.get()) {
      renew_startup_step(kConnectAttemptBoundSeconds);
      close_sock(link);
      if (int ret = open_configured_socket(link, streamid, here); ret != 0)
        return failed(ret);
    }
    int reason = SRT_REJ_UNKNOWN;
    if (!connect_address(link, a, reason, here)) {
      // SRT_REJ_UNKNOWN is 0, which would read as connected.
      result = reason == SRT_REJ_UNKNOWN ? kConnectNoReason : reason;
      if (reason == SRT_REJ_UNKNOWN && link.resource_errno >= 0)
        result = kConnectNoResource;
      continue;
    }
    int latency = 0;
    int len = sizeof latency;
    int ret = srt_getsockflag(link.sock, SRTO_PEERLATENCY, &latency, &len);
    assert_ret_zero(ret, here);
    if (latency >= link.srt_latency) {
      link.srt_latency = latency;
      result = kConnected;
      break;
    }
    if (refused_latency != nullptr)
      *refused_latency = latency;
    result = kConnectNotAListener;
  }
  if (result != kConnected) {
    close_sock(link);
    return failed(result);
  }

  fprintf(stderr, "SRT connected to %s:%s. Negotiated latency: %d ms\n", host, port, link.srt_latency);
  return kConnected;
}

std::string connect_failure_reason(int result, bool with_passphrase)
{
  switch (result) {
  case kConnectResolveFailed: return "failed to resolve address";
  case kConnectNoSocket: return "failed to open the SRT socket";
  case SRT_REJ_TIMEOUT: return "connection timed out";
  case SRT_REJ_BADSECRET: return "wrong passphrase";
  // libsrt gives the same reason for both sides of the mismatch.
  case SRT_REJ_UNSECURE:
    return with_passphrase ? "the listener does not use a passphrase" : "the listener requires a passphrase";
  default: break;
  }
  if (const char *text = srt_reject_reason_text(result))
    return text;
  // A listener's own code means something to whoever runs the listener, and
  // any other number to whoever reads libsrt's table: shown rather than lost.
  if (result >= SRT_REJC_PREDEFINED)
    return "rejected by the listener, code " + std::to_string(result);
  if (result > 0)
    return "unknown reason " + std::to_string(result);
  return "unknown";
}

void connect_srt_until_connected(SrtLink &link, const char *host, const char *port, const char *streamid,
                                 void (*before_attempt)(void *), void *context)
{
  SrtPassphrase &srt_passphrase = link.srt_passphrase;
  for (;;) {
    if (before_attempt != nullptr)
      before_attempt(context);
    int refused_latency = 0;
    int resource_errno = 0;
    guard_startup_step("An SRT connection attempt", kConnectAttemptBoundSeconds);
    int ret = connect_srt(link, host, port, streamid, &refused_latency, &resource_errno);
    end_startup_step();
    if (ret == kConnected) {
      // There is never a second connection, so korvanta's own copy goes.
      // The secret is not gone from the process for that: libsrt keeps
      // copies in its heap (socket options, key material) for the whole
      // run, which is why -k also makes the process non-dumpable.
      explicit_bzero(srt_passphrase.text, sizeof srt_passphrase.text);
      return;
    }
    std::string reason = ret == kConnectNotAListener
                             ? "the peer is no SRT listener (negotiated latency " + std::to_string(refused_latency) +
                                   " ms)"
                         : ret == kConnectNoResource ? resource_failure_reason(resource_errno)
                                                     : connect_failure_reason(ret, srt_passphrase.length > 0);
    fprintf(stderr, "Failed to establish an SRT connection: %s. Retrying...\n", reason.c_str());
    if (ret != SRT_REJ_TIMEOUT)
      usleep(kConnectRetryPauseUs);
  }
}

bool pack_payloads(PayloadAssembly &a, int pkt_size, const uint8_t *data, int size, PayloadSender send,
                   void *context)
{
  int left = size;
  const uint8_t *next = data;
  // At least one pass, so that a payload left full by a failed send goes
  // out again before anything else, even for an empty buffer.
  do {
    // A whole payload that lies in the buffer goes to the library from
    // there: libsrt copies it anyway, so staging it would be a third copy.
    // Only a refused one is staged, to go out first next time.
    if (a.pkt_len == 0 && left >= pkt_size) {
      if (send(context, reinterpret_cast<const char *>(next), pkt_size) != pkt_size) {
        memcpy(a.pkt, next, static_cast<size_t>(pkt_size));
        a.pkt_len = pkt_size;
        return false;
      }
      next += pkt_size;
      left -= pkt_size;
      continue;
    }
    int n = pkt_size - a.pkt_len < left ? pkt_size - a.pkt_len : left;
    if (n > 0) {
      memcpy(a.pkt + a.pkt_len, next, static_cast<size_t>(n));
      a.pkt_len += n;
      next += n;
    }
    if (a.pkt_len == pkt_size) {
      if (send(context, a.pkt, pkt_size) != pkt_size)
        return false;
      a.pkt_len = 0;
    }
    left -= n;
  } while (left > 0);
  return true;
}

int send_counted(void *context, const char *payload, int len)
{
  auto *data = static_cast<SenderData *>(context);
  data->send_began_ms.store(getms(), std::memory_order_relaxed);
  int ret = data->link_send != nullptr ? data->link_send(payload, len) : srt_send(data->link->sock, payload, len);
  data->send_began_ms.store(0, std::memory_order_relaxed);
  if (ret == len) {
    uint64_t now = getms();
    data->payloads_taken.fetch_add(1, std::memory_order_relaxed);
    data->last_taken_ms.store(now, std::memory_order_relaxed);
    uint64_t index = now / kTakenBucketMs;
    TakenBucket &bucket = data->taken_buckets[index % kTakenBuckets];
    if (bucket.index != index)
      bucket = {index, 0};
    ++bucket.payloads;
  }
  return ret;
}

const char *send_failure_line(uint64_t now, uint64_t last_ack_ms)
{
  if (last_ack_ms != 0 && now > last_ack_ms && now - last_ack_ms >= kPeerSilentMs)
    return "The SRT connection timed out, exiting\n";
  return "The SRT connection failed, exiting\n";
}

GstFlowReturn new_buf_cb(GstAppSink *appsink, gpointer user_data)
{
  auto &data = *static_cast<SenderData *>(user_data);
  GstSample *sample = gst_app_sink_pull_sample(appsink);
  if (sample == nullptr)
    return GST_FLOW_ERROR;

  bool sent = true;
  {
    std::lock_guard<std::mutex> held(data.lock);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    // Once shutdown began, samples are released unsent: the receiver's stream
    // ends where the shutdown began, not somewhere during the teardown wait.
    if (!quit.load() && buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      sent = pack_payloads(data.assembly, data.link->srt_pkt_size, map.data, static_cast<int>(map.size), send_counted, &data);
      gst_buffer_unmap(buffer, &map);
    }
  }
  gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
  if (sent)
    return GST_FLOW_OK;
  // Reported without the lock: a write to a standard error that nobody
  // reads may block, and the teardown must still get at the assembly. After
  // shutdown began a failure is expected (teardown closes the socket), and
  // request_end then writes nothing.
  const char *line = send_failure_line(getms(), data.last_ack_change_ms.load(std::memory_order_relaxed));
  request_end(line == send_failure_line(0, 0) ? EndCause::send_failed : EndCause::connection_timed_out, line);
  return GST_FLOW_ERROR;
}

void install_packet_sender(GstElement *appsink, SenderData &data, const SrtLink &link)
{
  data.link = &link;
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = new_buf_cb;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, &data, nullptr);
}

int64_t peer_ack_count(int64_t acks_received, int64_t acks_sent)
{
  // A reflected acknowledgement arrives after korvanta sent it, so an echo
  // never gets ahead of korvanta's own total.
  return acks_received > acks_sent ? acks_received - acks_sent : 0;
}

bool ack_timed_out(AckWatch &state, int64_t count, int64_t sent, uint64_t now)
{
  if (count != state.prev_ack_count) {
    state.prev_ack_count = count;
    state.prev_ack_ts = now;
    state.armed = true;
    return false;
  }
  if (!state.armed) {
    // Until data went out there is nothing to acknowledge: a source that
    // takes its time is no lost receiver.
    if (sent == 0)
      return false;
    state.prev_ack_ts = now;
    state.armed = true;
    return false;
  }
  return now - state.prev_ack_ts > kAckTimeoutMs;
}
