// A small SRT socket-group caller for tests: sends a file's bytes over a group of members, or one socket.
//
//   srt_group_caller --member ADDR:PORT[/BIND_ADDR] [--member ...] [--type broadcast|backup]
//                    [--single] [--data FILE] [--rate BYTES_PER_S] [--payload N]
//                    [--latency MS] [--streamid TEXT] [--passphrase-file FILE]
//                    [--cycle-ms MS] [--repeat N] [--pause-ms MS] [--linger-ms MS]
//
// Events go to standard error, one line each, so that a test can wait for them:
//   "connected"            the group (or socket) is connected
//   "refused (REASON)"     the connect failed; libsrt's reject reason
//   "member @ID closed"    --cycle-ms: one member closed, to be added again
//   "member @ID added"     --cycle-ms: the closed member's endpoint connected again
//   "sent N bytes"         all of --data sent (after each --repeat)
//   "closed"               the group closed at the end
// --data is sent in payloads of --payload bytes (1316), paced at --rate
// (2 Mbit/s); without --data nothing is sent and the caller holds the
// connection until SIGTERM. --repeat connects, sends and closes N times.
// --cycle-ms closes one member after the other (round robin) every MS and
// connects its endpoint again, as a modem that drops and returns does.
// --linger-ms waits before the close, so that the peer has what was sent;
// --pause-ms between a close and the next --repeat.
// Exit status: 0 all sent, 1 connect refused or failed, 2 usage.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <srt/srt.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  sockaddr_in target{};
  sockaddr_in source{};
  bool bound = false;
};

struct Config {
  std::vector<Endpoint> members;
  SRT_GROUP_TYPE type = SRT_GTYPE_BROADCAST;
  bool single = false;
  std::string data;
  long rate = 250000;
  int payload = 1316;
  int latency = -1;
  std::string streamid;
  std::string passphrase;
  int cycle_ms = 0;
  int repeat = 1;
  int linger_ms = 500;
  int pause_ms = 0;
};

// Set by the SIGTERM/SIGINT handler, read by the send loop.
std::atomic<bool> stop{false};

void on_stop(int)
{
  stop.store(true);
}

[[noreturn]] void usage()
{
  fprintf(stderr, "usage: srt_group_caller --member ADDR:PORT[/BIND_ADDR] ... (see the source)\n");
  exit(2);
}

bool parse_addr(const std::string &text, sockaddr_in &out, bool with_port)
{
  std::string host = text;
  int port = 0;
  if (with_port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
      return false;
    host = text.substr(0, colon);
    port = atoi(text.c_str() + colon + 1);
    if (port <= 0 || port > 65535)
      return false;
  }
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

std::string read_file(const char *path)
{
  std::string out;
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    fprintf(stderr, "cannot read %s\n", path);
    exit(2);
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  fclose(f);
  return out;
}

void set_common(SRTSOCKET s, const Config &c)
{
  if (c.latency >= 0)
    srt_setsockflag(s, SRTO_LATENCY, &c.latency, sizeof c.latency);
  if (!c.streamid.empty())
    srt_setsockflag(s, SRTO_STREAMID, c.streamid.data(), static_cast<int>(c.streamid.size()));
  if (!c.passphrase.empty())
    srt_setsockflag(s, SRTO_PASSPHRASE, c.passphrase.data(), static_cast<int>(c.passphrase.size()));
  srt_setsockflag(s, SRTO_PAYLOADSIZE, &c.payload, sizeof c.payload);
}

SRT_SOCKGROUPCONFIG member_config(const Endpoint &e)
{
  return srt_prepare_endpoint(e.bound ? reinterpret_cast<const sockaddr *>(&e.source) : nullptr,
                              reinterpret_cast<const sockaddr *>(&e.target), sizeof e.target);
}

SRTSOCKET connect_all(const Config &c)
{
  SRTSOCKET s;
  int rc;
  if (c.single) {
    s = srt_create_socket();
    set_common(s, c);
    if (c.members[0].bound)
      srt_bind(s, reinterpret_cast<const sockaddr *>(&c.members[0].source), sizeof c.members[0].source);
    rc = srt_connect(s, reinterpret_cast<const sockaddr *>(&c.members[0].target), sizeof c.members[0].target);
  } else {
    s = srt_create_group(c.type);
    if (s == SRT_INVALID_SOCK) {
      fprintf(stderr, "refused (no groups in this libsrt)\n");
      return SRT_INVALID_SOCK;
    }
    set_common(s, c);
    std::vector<SRT_SOCKGROUPCONFIG> configs;
    for (const Endpoint &e : c.members)
      configs.push_back(member_config(e));
    rc = srt_connect_group(s, configs.data(), static_cast<int>(configs.size()));
  }
  if (rc == SRT_ERROR) {
    fprintf(stderr, "refused (%s)\n", srt_rejectreason_str(srt_getrejectreason(s)));
    srt_close(s);
    return SRT_INVALID_SOCK;
  }
  fprintf(stderr, "connected\n");
  return s;
}

// Closes the members one after the other and connects each one's endpoint
// again, until told to stop.
void cycle_members(SRTSOCKET group, const Config *c, std::atomic<bool> *done)
{
  size_t next = 0;
  while (!done->load() && !stop.load()) {
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(c->cycle_ms);
    while (Clock::now() < due && !done->load() && !stop.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done->load() || stop.load())
      return;
    SRT_SOCKGROUPDATA data[8];
    size_t n = 8;
    if (srt_group_data(group, data, &n) < 0 || n == 0)
      continue;
    // The member of the endpoint whose turn it is, by its target port and address.
    const Endpoint &e = c->members[next % c->members.size()];
    ++next;
    for (size_t i = 0; i < n && i < 8; ++i) {
      const auto *peer = reinterpret_cast<const sockaddr_in *>(&data[i].peeraddr);
      if (peer->sin_port != e.target.sin_port || peer->sin_addr.s_addr != e.target.sin_addr.s_addr)
        continue;
      if (e.bound && n > 1 && c->members.size() > 1) {
        // With bound members, the source tells them apart too.
        sockaddr_in local{};
        int len = sizeof local;
        srt_getsockname(data[i].id, reinterpret_cast<sockaddr *>(&local), &len);
        if (local.sin_addr.s_addr != e.source.sin_addr.s_addr)
          continue;
      }
      fprintf(stderr, "member @%d closed\n", data[i].id);
      srt_close(data[i].id);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SRT_SOCKGROUPCONFIG config = member_config(e);
    if (srt_connect_group(group, &config, 1) != SRT_ERROR)
      fprintf(stderr, "member @%d added\n", config.id);
  }
}

int send_all(SRTSOCKET s, const Config &c)
{
  const Clock::time_point start = Clock::now();
  size_t at = 0;
  while (at < c.data.size() && !stop.load()) {
    const size_t n = std::min(static_cast<size_t>(c.payload), c.data.size() - at);
    // Paced: payload k leaves at start + k * payload / rate.
    const auto due = start + std::chrono::microseconds(static_cast<long long>(at) * 1000000 / c.rate);
    std::this_thread::sleep_until(due);
    SRT_MSGCTRL mc = srt_msgctrl_default;
    if (srt_sendmsg2(s, c.data.data() + at, static_cast<int>(n), &mc) < 0) {
      fprintf(stderr, "send failed after %zu bytes (%s)\n", at, srt_getlasterror_str());
      return 1;
    }
    at += n;
  }
  if (!c.data.empty())
    fprintf(stderr, "sent %zu bytes\n", at);
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        usage();
      return argv[++i];
    };
    if (a == "--member") {
      std::string v = value();
      Endpoint e;
      size_t slash = v.find('/');
      if (!parse_addr(v.substr(0, slash), e.target, true))
        usage();
      if (slash != std::string::npos) {
        if (!parse_addr(v.substr(slash + 1), e.source, false))
          usage();
        e.bound = true;
      }
      c.members.push_back(e);
    } else if (a == "--type") {
      std::string v = value();
      if (v == "broadcast")
        c.type = SRT_GTYPE_BROADCAST;
      else if (v == "backup")
        c.type = SRT_GTYPE_BACKUP;
      else
        usage();
    } else if (a == "--single") {
      c.single = true;
    } else if (a == "--data") {
      c.data = read_file(value().c_str());
    } else if (a == "--rate") {
      c.rate = atol(value().c_str());
    } else if (a == "--payload") {
      c.payload = atoi(value().c_str());
    } else if (a == "--latency") {
      c.latency = atoi(value().c_str());
    } else if (a == "--streamid") {
      c.streamid = value();
    } else if (a == "--passphrase-file") {
      std::string p = read_file(value().c_str());
      c.passphrase = p.substr(0, p.find('\n'));
    } else if (a == "--cycle-ms") {
      c.cycle_ms = atoi(value().c_str());
    } else if (a == "--repeat") {
      c.repeat = atoi(value().c_str());
    } else if (a == "--pause-ms") {
      c.pause_ms = atoi(value().c_str());
    } else if (a == "--linger-ms") {
      c.linger_ms = atoi(value().c_str());
    } else {
      usage();
    }
  }
  if (c.members.empty() || c.rate <= 0 || c.payload <= 0 || c.payload > 1456 || c.repeat <= 0 ||
      (c.single && c.members.size() != 1))
    usage();
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  srt_startup();
  srt_setloglevel(LOG_CRIT);
  int status = 0;
  for (int round = 0; round < c.repeat && status == 0 && !stop.load(); ++round) {
    SRTSOCKET s = connect_all(c);
    if (s == SRT_INVALID_SOCK) {
      status = 1;
      break;
    }
    std::atomic<bool> done{false};
    std::thread cycler;
    if (c.cycle_ms > 0 && !c.single)
      cycler = std::thread(cycle_members, s, &c, &done);
    status = send_all(s, c);
    if (c.data.empty())
      while (!stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.store(true);
    if (cycler.joinable())
      cycler.join();
    // What is still in flight reaches the peer before the close.
    for (int waited = 0; waited < c.linger_ms && !stop.load(); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    srt_close(s);
    fprintf(stderr, "closed\n");
    for (int waited = 0; round + 1 < c.repeat && waited < c.pause_ms && !stop.load(); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  srt_cleanup();
  return status;
}
