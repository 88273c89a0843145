// The receiver's SRT listener: socket groups and single callers, one at a time, with their member lines.
#include "group_listener.hpp"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <srt/access_control.h>

#include "srt_messages.hpp"
#include "text_util.hpp"

namespace {

// The address of the handshake that libsrt's receive thread is working on,
// set by the listen callback and read by the log handler on that same
// thread: libsrt refuses a wrong passphrase after the callback has run,
// and only its log line says so.
thread_local std::string handshake_peer;
// The last refusal of encryption and when it was, on the same thread.
thread_local std::string refused_peer;
thread_local std::chrono::steady_clock::time_point refused_at;
constexpr std::chrono::seconds kRefusalRepeatWindow{5};
// More members than a sender has uplinks; a group beyond it keeps its last lines.
constexpr size_t kMaxLookedAtMembers = 32;

// libsrt's words for the refusals of encryption, and what the receiver says instead.
struct EncryptionRefusal {
  const char *libsrt_words;
  const char *reason;
};
constexpr EncryptionRefusal kEncryptionRefusals[] = {
    {"KMREQ result abnornal - rejecting per enforced encryption", "the passphrase does not match"},
    {"Agent declares encryption, but Peer does not - rejecting", "it sends without a passphrase"},
    {"Peer declares encryption, but agent does not - rejecting", "it sends encrypted, and this receiver has no passphrase"},
};

void cb_receiver_log(void *, int, const char *, int, const char *, const char *message)
{
  std::string_view text = message != nullptr ? message : "";
  for (const EncryptionRefusal &refusal : kEncryptionRefusals) {
    if (text.find(refusal.libsrt_words) == std::string_view::npos)
      continue;
    // A caller repeats its refused handshake; its refusal has one line.
    const auto now = std::chrono::steady_clock::now();
    if (handshake_peer == refused_peer && now - refused_at < kRefusalRepeatWindow)
      return;
    refused_peer = handshake_peer;
    refused_at = now;
    std::string line = "Refused a caller from " + (handshake_peer.empty() ? std::string("?") : handshake_peer) +
                       ": " + refusal.reason + "\n";
    fputs(line.c_str(), stderr);
    return;
  }
  fputs(srt_log_line(message).c_str(), stderr);
}

// Runs on libsrt's receive thread for each caller's handshake (each member
// of a group has its own), before the connection exists.
int cb_listen(void *opaque, SRTSOCKET ns, int hsversion, const sockaddr *peer, const char *streamid)
{
  const CallerCheck &check = *static_cast<const CallerCheck *>(opaque);
  handshake_peer = peer_text(peer);
  if (!check.streamid_required)
    return 0;
  // A caller of the old handshake (version 4) cannot offer a stream ID.
  if (hsversion < 5 || streamid == nullptr || check.streamid != streamid) {
    srt_setrejectreason(ns, SRT_REJX_FORBIDDEN);
    std::string line = "Refused a caller from " + handshake_peer + ": the stream ID does not match\n";
    fputs(line.c_str(), stderr);
    return -1;
  }
  return 0;
}

void set_int(SRTSOCKET s, SRT_SOCKOPT opt, int value)
{
  srt_setsockflag(s, opt, &value, sizeof value);
}

// The group's connected members; false when libsrt could not say (a group
// of more members than the array holds among the causes), and the last
// look stands.
bool current_members(SRTSOCKET group, std::vector<ReceiverMember> &members)
{
  SRT_SOCKGROUPDATA data[kMaxLookedAtMembers];
  size_t n = kMaxLookedAtMembers;
  if (srt_group_data(group, data, &n) < 0 || n > kMaxLookedAtMembers)
    return false;
  members.clear();
  for (size_t i = 0; i < n; ++i) {
    if (data[i].sockstate != SRTS_CONNECTED)
      continue;
    members.push_back({data[i].id, peer_text(reinterpret_cast<const sockaddr *>(&data[i].peeraddr))});
  }
  return true;
}

void follow_members(Receiver &r, std::chrono::steady_clock::time_point now)
{
  Reception &c = r.current;
  if (!c.group || now < c.next_member_check)
    return;
  c.next_member_check = now + r.tuning.member_check_interval;
  std::vector<ReceiverMember> members;
  if (!current_members(c.id, members))
    return;
  MemberChanges changes = member_changes(c.members, members);
  for (const ReceiverMember &m : changes.left)
    fprintf(stderr, "Member @%d of group @%d left\n", m.id, c.id);
  for (const ReceiverMember &m : changes.joined)
    fprintf(stderr, "Member @%d of group @%d joined from %s\n", m.id, c.id, m.peer.c_str());
  c.members = std::move(members);
}

void end_reception(Receiver &r)
{
  Reception &c = r.current;
  if (c.id == SRT_INVALID_SOCK)
    return;
  srt_epoll_remove_usock(r.epoll, c.id);
  if (c.group) {
    for (const ReceiverMember &m : c.members)
      fprintf(stderr, "Member @%d of group @%d left\n", m.id, c.id);
    fprintf(stderr, "Group @%d ended after %llu bytes\n", c.id, static_cast<unsigned long long>(c.bytes));
  } else {
    fprintf(stderr, "Caller @%d from %s ended after %llu bytes\n", c.id, c.peer.c_str(),
            static_cast<unsigned long long>(c.bytes));
  }
  srt_close(c.id);
  ++r.groups_ended;
  c = Reception{};
}

bool read_payloads(Receiver &r, DeliverFn deliver, void *user);

// True when the connection being received has broken (all of a group's
// members gone), whether or not its epoll event was read yet.
bool reception_broken(const Reception &c)
{
  const SRT_SOCKSTATUS state = srt_getsockstate(c.id);
  return state == SRTS_BROKEN || state == SRTS_CLOSED || state == SRTS_NONEXIST;
}

// One accept per readiness: the epoll reports the listener again while
// callers wait, and a non-blocking accept without one makes libsrt log.
void accept_caller(Receiver &r, DeliverFn deliver, void *user, std::chrono::steady_clock::time_point now)
{
  sockaddr_storage peer{};
  int peer_len = sizeof peer;
  SRTSOCKET s = srt_accept(r.listener, reinterpret_cast<sockaddr *>(&peer), &peer_len);
  if (s == SRT_INVALID_SOCK)
    return;
  const std::string from = peer_text(reinterpret_cast<const sockaddr *>(&peer));
  const bool group = (s & SRTGROUP_MASK) != 0;
  // A sender that comes back at once after its own end (a restart, a new
  // group) is often here before the old connection's end was read: libsrt
  // handled the old one's shutdown first, so its state tells.
  if (r.current.id != SRT_INVALID_SOCK && reception_broken(r.current)) {
    read_payloads(r, deliver, user);
    end_reception(r);
  }
  if (r.current.id != SRT_INVALID_SOCK) {
    // One connection at a time: a second one is closed at once, and its
    // caller sees its connection break.
    fprintf(stderr, "Refused a %s from %s: a connection is being received\n", group ? "group" : "caller",
            from.c_str());
    srt_close(s);
    return;
  }
  set_int(s, SRTO_RCVSYN, 0);
  const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(r.epoll, s, &events);
  Reception &c = r.current;
  c.id = s;
  c.group = group;
  c.peer = from;
  if (group)
    follow_members(r, now);
  else
    fprintf(stderr, "Caller @%d connected from %s\n", s, from.c_str());
}

// Reads what TSBPD hands out; false when the connection has ended.
bool read_payloads(Receiver &r, DeliverFn deliver, void *user)
{
  Reception &c = r.current;
  char buf[1500];
  for (int i = 0; i < r.tuning.max_reads_per_wakeup; ++i) {
    SRT_MSGCTRL mc = srt_msgctrl_default;
    int n = srt_recvmsg2(c.id, buf, sizeof buf, &mc);
    if (n > 0) {
      c.bytes += static_cast<uint64_t>(n);
      deliver(user, buf, n);
      continue;
    }
    if (n == SRT_ERROR && srt_getlasterror(nullptr) == SRT_EASYNCRCV)
      return true;
    return false;
  }
  return true;
}

} // namespace

std::string peer_text(const sockaddr *sa)
{
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa == nullptr)
    return "?";
  if (sa->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

MemberChanges member_changes(const std::vector<ReceiverMember> &before, const std::vector<ReceiverMember> &now)
{
  MemberChanges changes;
  auto has = [](const std::vector<ReceiverMember> &list, SRTSOCKET id) {
    for (const ReceiverMember &m : list)
      if (m.id == id)
        return true;
    return false;
  };
  for (const ReceiverMember &m : before)
    if (!has(now, m.id))
      changes.left.push_back(m);
  for (const ReceiverMember &m : now)
    if (!has(before, m.id))
      changes.joined.push_back(m);
  return changes;
}

bool open_group_listener(Receiver &r, const char *address, int port, int latency_ms, const SrtPassphrase &passphrase,
                         std::string &error)
{
  srt_setloglevel(LOG_ERR);
  srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                  SRT_LOGF_DISABLE_EOL);
  srt_setloghandler(nullptr, cb_receiver_log);

  SRTSOCKET s = srt_create_socket();
  if (s == SRT_INVALID_SOCK) {
    error = srt_getlasterror_str();
    return false;
  }
  set_int(s, SRTO_GROUPCONNECT, 1);
  set_int(s, SRTO_RCVSYN, 0);
  set_int(s, SRTO_LATENCY, latency_ms);
  if (passphrase.length > 0) {
    srt_setsockflag(s, SRTO_PASSPHRASE, passphrase.text, passphrase.length);
    if (passphrase.key_length != 0)
      set_int(s, SRTO_PBKEYLEN, passphrase.key_length);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (srt_listen_callback(s, cb_listen, &r.check) == SRT_ERROR ||
      srt_bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == SRT_ERROR ||
      srt_listen(s, r.tuning.backlog) == SRT_ERROR) {
    error = srt_getlasterror_str();
    srt_close(s);
    return false;
  }
  r.listener = s;
  r.epoll = srt_epoll_create();
  const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(r.epoll, s, &events);
  return true;
}

bool group_listener_step(Receiver &r, DeliverFn deliver, void *user, std::chrono::steady_clock::time_point now)
{
  SRT_EPOLL_EVENT events[4];
  int n = srt_epoll_uwait(r.epoll, events, 4, r.tuning.epoll_wait_ms);
  bool ended = false;
  for (int i = 0; i < n && i < 4; ++i) {
    if (events[i].fd == r.listener) {
      if ((events[i].events & SRT_EPOLL_ERR) != 0)
        return false;
      accept_caller(r, deliver, user, now);
    } else if (events[i].fd == r.current.id) {
      if (!read_payloads(r, deliver, user) || (events[i].events & SRT_EPOLL_ERR) != 0)
        ended = true;
    }
  }
  if (!ended && r.current.id != SRT_INVALID_SOCK && reception_broken(r.current))
    ended = !read_payloads(r, deliver, user);
  if (ended)
    end_reception(r);
  else
    follow_members(r, now);
  return true;
}

void close_group_listener(Receiver &r)
{
  end_reception(r);
  if (r.listener != SRT_INVALID_SOCK)
    srt_close(r.listener);
  r.listener = SRT_INVALID_SOCK;
  if (r.epoll >= 0)
    srt_epoll_release(r.epoll);
  r.epoll = -1;
}
