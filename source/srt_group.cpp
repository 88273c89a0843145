// SRT output over a socket group: the members' connections, their re-adding, and the figures each member reads.
#include "srt_group.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <source_location>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "c_resources.hpp"
#include "checks.hpp"
#include "destination.hpp"
#include "lifecycle.hpp"
#include "orderly_end.hpp"
#include "sender_drops.hpp"
#include "startup_watch.hpp"
#include "text_util.hpp"

namespace {

// A fixed option that a working libsrt refuses on a group is an internal error.
void set_group_flag(SRTSOCKET g, SRT_SOCKOPT opt, const void *value, int len,
                    std::source_location where = std::source_location::current())
{
  int ret = srt_setsockflag(g, opt, value, len);
  check_condition(ret == 0, "ret == 0", where);
}

void set_group_int(SRTSOCKET g, SRT_SOCKOPT opt, int32_t value,
                   std::source_location where = std::source_location::current())
{
  set_group_flag(g, opt, &value, sizeof value, where);
}

// libsrt's thread, when a member's connection or attempt broke: its reject
// reason is still there to read, which it no longer is once the socket
// left the group. The token is the member's index.
void cb_member_broken(void *opaque, SRTSOCKET sock, int errorcode, const sockaddr *, int token)
{
  if (errorcode == SRT_SUCCESS || token < 0 || token >= kMaxGroupMembers)
    return;
  auto &group = *static_cast<SrtGroup *>(opaque);
  int reason = srt_getrejectreason(sock);
  std::lock_guard<std::mutex> held(group.reasons_lock);
  group.failed_sock[token] = sock;
  group.failed_reason[token] = reason;
}

// The reject reason libsrt gave member index's socket sock, as the
// callback kept it, else as libsrt still has it.
int failure_reason(SrtGroup &group, int index, SRTSOCKET sock)
{
  {
    std::lock_guard<std::mutex> held(group.reasons_lock);
    if (group.failed_sock[index] == sock) {
      group.failed_sock[index] = SRT_INVALID_SOCK;
      return group.failed_reason[index];
    }
  }
  return srt_getrejectreason(sock);
}

// The group with the options that the one socket gets (srt_output.cpp):
// libsrt hands them to every member it connects, later ones included.
// False when no group could be created.
bool open_group(SrtGroup &group, const SrtLink &link, const char *streamid)
{
  group.id = srt_create_group(group.mode == GroupMode::backup ? SRT_GTYPE_BACKUP : SRT_GTYPE_BROADCAST);
  if (group.id == SRT_INVALID_SOCK)
    return false;
  int64_t maxbw = 0;
  set_group_flag(group.id, SRTO_MAXBW, &maxbw, sizeof maxbw);
  set_group_int(group.id, SRTO_OHEADBW, 20);
  set_group_int(group.id, SRTO_LATENCY, link.srt_latency);
  if (streamid != nullptr)
    set_group_flag(group.id, SRTO_STREAMID, streamid, static_cast<int>(strlen(streamid)));
  set_group_int(group.id, SRTO_RETRANSMITALGO, 1);
  const SrtPassphrase &p = link.srt_passphrase;
  if (p.length > 0) {
    set_group_flag(group.id, SRTO_PASSPHRASE, p.text, p.length);
    if (p.key_length != 0)
      set_group_int(group.id, SRTO_PBKEYLEN, p.key_length);
  }
  // Members connect in the background: a link that is down must not hold
  // the others, nor the stream once one stands.
  bool no = false;
  set_group_flag(group.id, SRTO_RCVSYN, &no, sizeof no);
  set_group_int(group.id, SRTO_CONNTIMEO, kMemberConnectTimeoutMs);
  if (group.mode == GroupMode::backup)
    set_group_int(group.id, SRTO_GROUPMINSTABLETIMEO, kBackupMinStableMs);
  check_condition(srt_connect_callback(group.id, cb_member_broken, &group) == 0, "srt_connect_callback == 0");
  return true;
}

// The first address of an interface in family, with port 0; false when it has none.
bool interface_address(const std::string &name, int family, sockaddr_storage &out)
{
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  bool found = false;
  for (ifaddrs *i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family || name != i->ifa_name)
      continue;
    size_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    memset(&out, 0, sizeof out);
    memcpy(&out, i->ifa_addr, len);
    found = true;
  }
  freeifaddrs(list);
  return found;
}

// Where a member goes and where it leaves from, ready for libsrt.
struct MemberEndpoints {
  sockaddr_storage destination{};
  socklen_t destination_len = 0;
  sockaddr_storage source{};
  bool by_interface = false; // VIA names an interface: the member is bound to it as well
};

// Resolves a member's destination and its VIA; the retry line's reason
// when it cannot be resolved, else empty.
std::string resolve_member(const GroupMemberOption &m, MemberEndpoints &e)
{
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(unbracket_host(m.host.c_str()).c_str(), m.port.c_str(), &hints, &found) != 0)
    return connect_failure_reason(kConnectResolveFailed, false);
  AddrInfoPtr addrs(found);
  if (addrs == nullptr || addrs->ai_addrlen > sizeof e.destination)
    return connect_failure_reason(kConnectNoAddress, false);
  memcpy(&e.destination, addrs->ai_addr, addrs->ai_addrlen);
  e.destination_len = addrs->ai_addrlen;
  const int family = addrs->ai_family;

  // A numeric local address first; anything else is an interface's name.
  addrinfo local_hints{};
  local_hints.ai_socktype = SOCK_DGRAM;
  local_hints.ai_flags = AI_NUMERICHOST;
  local_hints.ai_family = family;
  addrinfo *local = nullptr;
  if (getaddrinfo(unbracket_host(m.via.c_str()).c_str(), nullptr, &local_hints, &local) == 0) {
    AddrInfoPtr owned(local);
    if (owned != nullptr && owned->ai_addrlen <= sizeof e.source) {
      memcpy(&e.source, owned->ai_addr, owned->ai_addrlen);
      return "";
    }
  }
  if (m.via.size() >= IFNAMSIZ || !interface_address(m.via, family, e.source))
    return std::string("no local ") + (family == AF_INET ? "IPv4" : "IPv6") + " address or interface " +
           journal_text(m.via) + " to leave by";
  e.by_interface = true;
  return "";
}

struct ConfigDeleter {
  void operator()(SRT_SOCKOPT_CONFIG *c) const { srt_delete_config(c); }
};
using ConfigPtr = std::unique_ptr<SRT_SOCKOPT_CONFIG, ConfigDeleter>;

void write_line(const std::string &line)
{
  fputs(line.c_str(), stderr);
}

void attempt_failed(GroupMemberLink &m, const std::string &reason, bool timed_out, uint64_t now)
{
  write_line("Failed to connect SRT group member " + m.name + ": " + reason + ". Retrying...\n");
  // A timed-out attempt took the pause in, as for the one socket.
  m.next_attempt_ms = timed_out ? now : now + kMemberRetryPauseMs;
}

// Starts one attempt of member m without blocking; a failure to start is
// the attempt's failure, with its line.
void start_attempt(SrtGroup &group, int index, bool with_passphrase, uint64_t now)
{
  GroupMemberLink &m = group.members[index];
  MemberEndpoints e;
  if (std::string fault = resolve_member(m.option, e); !fault.empty()) {
    attempt_failed(m, fault, false, now);
    return;
  }
  SRT_SOCKGROUPCONFIG config =
      srt_prepare_endpoint(reinterpret_cast<const sockaddr *>(&e.source),
                           reinterpret_cast<const sockaddr *>(&e.destination), static_cast<int>(e.destination_len));
  config.weight = static_cast<uint16_t>(m.option.weight);
  config.token = index;
  ConfigPtr options;
  // Bound to the interface as well as to its address: with one routing
  // table the destination's route alone would decide the way out.
  // libsrt binds only IPv4 sockets to a device.
  if (e.by_interface && e.destination.ss_family == AF_INET) {
    options.reset(srt_create_config());
    if (options == nullptr ||
        srt_config_add(options.get(), SRTO_BINDTODEVICE, m.option.via.c_str(), static_cast<int>(m.option.via.size())) != 0) {
      attempt_failed(m, connect_failure_reason(kConnectNoSocket, with_passphrase), false, now);
      return;
    }
    config.config = options.get();
  }
  int ret = srt_connect_group(group.id, &config, 1);
  if (ret == SRT_ERROR || config.id == SRT_INVALID_SOCK || config.errorcode != SRT_SUCCESS) {
    int sys_errno = 0;
    int code = srt_getlasterror(&sys_errno);
    if (config.id != SRT_INVALID_SOCK)
      srt_close(config.id);
    attempt_failed(m,
                   srt_error_is_resource(code, sys_errno) ? resource_failure_reason(sys_errno)
                                                          : connect_failure_reason(kConnectNoSocket, with_passphrase),
                   false, now);
    return;
  }
  m.sock = config.id;
  m.state = SRT_GST_PENDING;
  m.acks_seen = 0;
  m.has_totals = false;
  m.maxbw_in_force = 0;
  m.inputbw_in_force = 0;
}

// The member state libsrt gives the socket, SRT_GST_BROKEN when it is no
// longer in the group.
SRT_MEMBERSTATUS member_state_of(const SRT_SOCKGROUPDATA *data, size_t count, SRTSOCKET sock)
{
  for (size_t i = 0; i < count; i++)
    if (data[i].id == sock)
      return data[i].memberstate;
  return SRT_GST_BROKEN;
}

// Reads the group's member table; the entries read.
size_t read_group_data(SRTSOCKET group, std::array<SRT_SOCKGROUPDATA, kMaxGroupMembers * 2> &data)
{
  size_t count = data.size();
  // The count of members written, or SRT_ERROR.
  if (srt_group_data(group, data.data(), &count) < 0)
    return 0;
  return std::min(count, data.size());
}

void close_member(GroupMemberLink &m)
{
  srt_close(m.sock);
  m.sock = SRT_INVALID_SOCK;
  m.connected = false;
  m.state = SRT_GST_BROKEN;
  m.has_totals = false;
}

// The member's connection stands: its latency is checked (as for the one
// socket, a peer that agreed to less is no listener) and its line written.
void member_connected(SrtGroup &group, GroupMemberLink &m, SrtLink &link, int requested_latency, uint64_t now)
{
  int latency = 0;
  int len = sizeof latency;
  if (srt_getsockflag(m.sock, SRTO_PEERLATENCY, &latency, &len) != 0 || latency < requested_latency) {
    close_member(m);
    attempt_failed(m, "the peer is no SRT listener (negotiated latency " + std::to_string(latency) + " ms)", false,
                   now);
    return;
  }
  m.connected = true;
  if (!group.stood) {
    // The first connection's latency is the group's: the later ones join
    // the receiver's group, which keeps its own.
    link.srt_latency = latency;
    group.stood = true;
  }
  write_line(std::string("SRT group member ") + m.name + (m.ever_connected ? " added again" : " connected") +
             ". Negotiated latency: " + std::to_string(latency) + " ms\n");
  m.ever_connected = true;
}

void member_broke(SrtGroup &group, int index, bool with_passphrase, uint64_t now)
{
  GroupMemberLink &m = group.members[index];
  bool was_connected = m.connected;
  int reason = failure_reason(group, index, m.sock);
  close_member(m);
  if (was_connected) {
    // Added again at once: its line comes with the attempt's outcome.
    write_line("SRT group member " + m.name + " broke; " + std::to_string(members_standing(group)) + " of " +
               std::to_string(group.count) + " members stand\n");
    m.next_attempt_ms = now;
    return;
  }
  // SRT_REJ_UNKNOWN is 0, which stands for connected among the results.
  attempt_failed(m, connect_failure_reason(reason == SRT_REJ_UNKNOWN ? kConnectNoReason : reason, with_passphrase),
                 reason == SRT_REJ_TIMEOUT, now);
}

// libsrt ends a member's attempt by itself after its timeout: this bound
// only keeps one that never reports from holding the member for ever.
constexpr uint64_t kMemberAttemptBoundMs = kMemberConnectTimeoutMs + 5000;

// The member's own figures; false when they cannot be read.
bool read_totals(GroupMemberLink &m)
{
  int bs = send_buffer_payloads(m.sock);
  if (bs < 0 || srt_bstats(m.sock, &m.totals, 0) != 0)
    return false;
  m.snd_data = bs;
  m.has_totals = true;
  return true;
}

// Of the standing members, the running one with the least unacknowledged
// (the link that delivers best), else the first standing one; -1 for none.
int choose_lead(const SrtGroup &group)
{
  int lead = -1;
  int64_t least = 0;
  bool lead_running = false;
  for (int i = 0; i < group.count; i++) {
    const GroupMemberLink &m = group.members[i];
    if (!m.connected || !m.has_totals)
      continue;
    bool running = m.state == SRT_GST_RUNNING;
    int64_t outstanding = payloads_outstanding(m.snd_data, m.totals);
    if (lead < 0 || (running && !lead_running) || (running == lead_running && outstanding < least)) {
      lead = i;
      least = outstanding;
      lead_running = running;
    }
  }
  return lead;
}

} // namespace

void setup_group(SrtGroup &group, const GroupOptions &options)
{
  group.mode = options.mode;
  group.count = static_cast<int>(std::min<size_t>(options.members.size(), kMaxGroupMembers));
  for (int i = 0; i < group.count; i++) {
    group.members[i].option = options.members[i];
    group.members[i].name = group_member_name(i, options.members[i]);
  }
}

bool group_stands(const SrtGroup &group)
{
  return members_standing(group) > 0;
}

int members_standing(const SrtGroup &group)
{
  int standing = 0;
  for (int i = 0; i < group.count; i++)
    standing += group.members[i].connected ? 1 : 0;
  return standing;
}

void look_at_members(SrtGroup &group, SrtLink &link, int64_t taken, uint64_t now)
{
  const bool with_passphrase = link.srt_passphrase.length > 0;
  std::array<SRT_SOCKGROUPDATA, kMaxGroupMembers * 2> data{};
  size_t in_group = read_group_data(group.id, data);
  for (int i = 0; i < group.count; i++) {
    GroupMemberLink &m = group.members[i];
    if (m.sock == SRT_INVALID_SOCK) {
      if (now >= m.next_attempt_ms) {
        start_attempt(group, i, with_passphrase, now);
        m.attempt_began_ms = now;
      }
      continue;
    }
    SRT_SOCKSTATUS st = srt_getsockstate(m.sock);
    if (st == SRTS_CONNECTED) {
      if (!m.connected)
        member_connected(group, m, link, group.requested_latency, now);
      if (!m.connected)
        continue;
      SRT_MEMBERSTATUS before = m.state;
      m.state = member_state_of(data.data(), in_group, m.sock);
      // A member that begins to send is a new link for the controller:
      // what the group took before is none of its queue.
      if (m.state == SRT_GST_RUNNING && before != SRT_GST_RUNNING)
        m.taken_at_start = taken;
      if (read_totals(m)) {
        int64_t acks = peer_ack_count(m.totals.pktRecvACKTotal, m.totals.pktSentACKTotal);
        if (acks > m.acks_seen)
          group.acks += acks - m.acks_seen;
        m.acks_seen = acks;
      }
      continue;
    }
    if (st >= SRTS_BROKEN) {
      member_broke(group, i, with_passphrase, now);
      continue;
    }
    if (now - m.attempt_began_ms > kMemberAttemptBoundMs) {
      close_member(m);
      attempt_failed(m, connect_failure_reason(SRT_REJ_TIMEOUT, with_passphrase), true, now);
    }
  }
  group.lead = choose_lead(group);
}

void connect_group_until_connected(SrtLink &link, SrtGroup &group, const char *streamid,
                                   void (*before_attempt)(void *), void *context)
{
  group.requested_latency = link.srt_latency;
  for (;;) {
    if (before_attempt != nullptr)
      before_attempt(context);
    guard_startup_step("An SRT connection attempt", kConnectAttemptBoundSeconds);
    bool opened = open_group(group, link, streamid);
    end_startup_step();
    if (opened)
      break;
    int sys_errno = 0;
    int code = srt_getlasterror(&sys_errno);
    std::string reason = srt_error_is_resource(code, sys_errno) ? resource_failure_reason(sys_errno)
                                                                 : connect_failure_reason(kConnectNoSocket, false);
    fprintf(stderr, "Failed to establish an SRT connection: %s. Retrying...\n", reason.c_str());
    usleep(kConnectRetryPauseUs);
  }
  guard_startup_step("An SRT connection attempt", kConnectAttemptBoundSeconds);
  while (!group_stands(group)) {
    uint64_t now = getms();
    bool new_attempts = false;
    for (int i = 0; i < group.count; i++)
      new_attempts = new_attempts || (group.members[i].sock == SRT_INVALID_SOCK && now >= group.members[i].next_attempt_ms);
    if (new_attempts && before_attempt != nullptr)
      before_attempt(context);
    look_at_members(group, link, 0, now);
    if (group_stands(group))
      break;
    renew_startup_step(kConnectAttemptBoundSeconds);
    usleep(kGroupStartPollMs * 1000);
  }
  end_startup_step();
  // As for the one socket: libsrt keeps the group's copy for the members
  // it adds later, korvanta's own goes now.
  explicit_bzero(link.srt_passphrase.text, sizeof link.srt_passphrase.text);
}

int read_members(const SrtGroup &group, std::array<MemberReading, kMaxGroupMembers> &readings)
{
  int n = 0;
  for (int i = 0; i < group.count; i++) {
    const GroupMemberLink &m = group.members[i];
    if (!m.connected)
      continue;
    MemberReading &r = readings[n];
    r = MemberReading{};
    r.member = i;
    r.running = m.state == SRT_GST_RUNNING;
    int bs = send_buffer_payloads(m.sock);
    if (srt_bstats(m.sock, &r.stats, 1) != 0)
      continue;
    r.snd_data_ok = bs >= 0;
    r.snd_data = r.snd_data_ok ? bs : 0;
    n++;
  }
  return n;
}

bool group_lead_totals(const SrtGroup &group, SRT_TRACEBSTATS &stats, int &snd_data, GroupLead lead)
{
  // Read afresh: the orderly end polls after the main loop, which no
  // longer looks at the members.
  std::array<SRT_SOCKGROUPDATA, kMaxGroupMembers * 2> data{};
  size_t in_group = read_group_data(group.id, data);
  int64_t least = 0;
  bool found = false;
  bool found_running = false;
  for (int i = 0; i < group.count; i++) {
    const GroupMemberLink &m = group.members[i];
    if (m.sock == SRT_INVALID_SOCK || srt_getsockstate(m.sock) != SRTS_CONNECTED)
      continue;
    SRT_TRACEBSTATS s{};
    int bs = send_buffer_payloads(m.sock);
    if (bs < 0 || srt_bstats(m.sock, &s, 0) != 0)
      continue;
    bool running = member_state_of(data.data(), in_group, m.sock) == SRT_GST_RUNNING;
    int64_t outstanding = payloads_outstanding(bs, s);
    bool better = lead == GroupLead::best ? outstanding < least : outstanding > least;
    if (!found || (running && !found_running) || (running == found_running && better)) {
      stats = s;
      snd_data = bs;
      least = outstanding;
      found = true;
      found_running = running;
    }
  }
  if (!found)
    return false;
  SRT_TRACEBSTATS whole{};
  if (srt_bstats(group.id, &whole, 0) == 0)
    stats.pktSentUniqueTotal = whole.pktSentUniqueTotal;
  return true;
}

bool member_figures_measured(SRT_MEMBERSTATUS state)
{
  return state == SRT_GST_RUNNING;
}

const char *member_state_name(const GroupMemberLink &m)
{
  if (m.connected)
    return m.state == SRT_GST_RUNNING ? "running" : m.state == SRT_GST_IDLE ? "idle" : "connecting";
  return m.sock != SRT_INVALID_SOCK ? "connecting" : "down";
}

std::string member_status_line(const GroupMemberLink &m, int pkt_size)
{
  if (!m.connected || !m.has_totals)
    return "Status member " + m.name + ": " + member_state_name(m) + "\n";
  const SRT_TRACEBSTATS &t = m.totals;
  char figures[160];
  int64_t sent = t.pktSentUniqueTotal > 0 ? t.pktSentUniqueTotal : 0;
  int64_t dropped = payloads_dropped(t.pktSndDropTotal, t.byteSndDropTotal, pkt_size);
  if (member_figures_measured(m.state))
    snprintf(figures, sizeof figures, "rtt %.0f ms, bw %.0f kbit/s, ", t.msRTT, t.mbpsBandwidth * 1000);
  else
    figures[0] = '\0';
  char rest[160];
  snprintf(rest, sizeof rest, "buf %d pkt, resent %d, sent %" PRId64 " B, dropped %" PRId64 " pkt", m.snd_data,
           t.pktRetransTotal, sent * pkt_size, dropped);
  return "Status member " + m.name + ": " + member_state_name(m) + ", " + figures + rest + "\n";
}
