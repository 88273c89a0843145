// Handing the received stream on to the user's local server: UDP datagrams or an SRT caller.
#include "hand_on.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "text_util.hpp"

namespace {

sockaddr_in target_address(const HandOnTarget &t)
{
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(t.port));
  inet_pton(AF_INET, t.address.c_str(), &sa.sin_addr);
  return sa;
}

void drop_srt(HandOn &h)
{
  if (h.srt != SRT_INVALID_SOCK)
    srt_close(h.srt);
  h.srt = SRT_INVALID_SOCK;
  h.srt_connected = false;
}

void tell_srt_down(HandOn &h, const char *why)
{
  if (h.srt_down_told)
    return;
  h.srt_down_told = true;
  fprintf(stderr, "Handing on to %s failed: %s. Retrying...\n", h.target_text.c_str(), why);
}

// A connect that does not block: the main loop goes on receiving (and
// dropping what it cannot hand on) while the local listener is away.
void start_srt_attempt(HandOn &h, std::chrono::steady_clock::time_point now)
{
  h.next_attempt = now + h.tuning.retry_interval;
  SRTSOCKET s = srt_create_socket();
  if (s == SRT_INVALID_SOCK) {
    tell_srt_down(h, "no SRT socket");
    return;
  }
  const int no = 0;
  srt_setsockflag(s, SRTO_RCVSYN, &no, sizeof no);
  srt_setsockflag(s, SRTO_SNDSYN, &no, sizeof no);
  srt_setsockflag(s, SRTO_PAYLOADSIZE, &h.tuning.srt_payload_size, sizeof h.tuning.srt_payload_size);
  srt_setsockflag(s, SRTO_LATENCY, &h.tuning.srt_latency_ms, sizeof h.tuning.srt_latency_ms);
  sockaddr_in sa = target_address(h.target);
  if (srt_connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == SRT_ERROR) {
    srt_close(s);
    tell_srt_down(h, "the connect failed at once");
    return;
  }
  h.srt = s;
}

// Follows the SRT caller's state; true when it can take a payload now.
bool srt_ready(HandOn &h, std::chrono::steady_clock::time_point now)
{
  if (h.srt == SRT_INVALID_SOCK) {
    if (now >= h.next_attempt)
      start_srt_attempt(h, now);
    return false;
  }
  SRT_SOCKSTATUS state = srt_getsockstate(h.srt);
  if (state == SRTS_CONNECTED) {
    if (!h.srt_connected) {
      h.srt_connected = true;
      h.srt_down_told = false;
      fprintf(stderr, "Handing on to %s\n", h.target_text.c_str());
    }
    return true;
  }
  if (state == SRTS_CONNECTING || state == SRTS_OPENED || state == SRTS_INIT)
    return false;
  const bool was_connected = h.srt_connected;
  const int reason = srt_getrejectreason(h.srt);
  drop_srt(h);
  if (was_connected)
    tell_srt_down(h, "the local listener closed the connection");
  else if (reason == SRT_REJ_TIMEOUT)
    tell_srt_down(h, "no listener answers");
  else
    tell_srt_down(h, srt_rejectreason_str(reason));
  return false;
}

} // namespace

bool open_hand_on(HandOn &h, const HandOnTarget &target, const char *target_text, std::string &error)
{
  h.target = target;
  h.target_text = journal_text(target_text);
  if (target.kind == HandOnKind::udp) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::string("no UDP socket: ") + strerror(errno);
      return false;
    }
    h.udp.fd = fd;
    sockaddr_in sa = target_address(target);
    // Connected, so that sends cost no lookup and a refusal by the local
    // host (nobody listening yet) comes back as an error of a later send.
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      error = std::string("cannot address it: ") + strerror(errno);
      return false;
    }
    return true;
  }
  start_srt_attempt(h, std::chrono::steady_clock::now());
  return true;
}

void hand_on_payload(HandOn &h, const char *data, int length, std::chrono::steady_clock::time_point now)
{
  if (h.target.kind == HandOnKind::udp) {
    // A player that is not running yet refuses datagrams; that is no fault
    // of the receiver's, and the next one goes out all the same.
    if (send(h.udp.fd, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL) == length)
      h.handed_on_bytes += static_cast<uint64_t>(length);
    else
      ++h.dropped_payloads;
    return;
  }
  if (!srt_ready(h, now)) {
    ++h.dropped_payloads;
    return;
  }
  SRT_MSGCTRL mc = srt_msgctrl_default;
  if (srt_sendmsg2(h.srt, data, length, &mc) == length)
    h.handed_on_bytes += static_cast<uint64_t>(length);
  else
    ++h.dropped_payloads;
}

void hand_on_tick(HandOn &h, std::chrono::steady_clock::time_point now)
{
  if (h.target.kind == HandOnKind::srt)
    srt_ready(h, now);
}

void close_hand_on(HandOn &h)
{
  drop_srt(h);
  if (h.udp.fd >= 0)
    close(h.udp.release());
}
