// A small SRT group listener for tests: accepts socket groups (and single callers), records what it hands out.
//
//   srt_group_listener [--bind ADDR] [--port N] [--data FILE] [--latency MS]
//                      [--passphrase-file FILE] [--streamid FILE] [--positions FILE]
//
// Events go to standard error, one line each, so that a test can wait for them:
//   "listening on PORT"          bound and listening (PORT is the real one when --port 0)
//   "offered streamid [TEXT]"    a caller's handshake, before it is accepted
//   "accepted group" / "accepted socket"
//   "members N"                  the connected members of the group, whenever their count changes
//   "first payload"              once per connection
//   "connection closed (...)"    with the payload bytes, the payloads missing by message number
//                                and libsrt's drop count
// It is a receiver with libsrt's defaults (TSBPD on): each payload is handed
// out, and appended to --data, a latency after it was sent, as a player
// would get it; a payload that did not come in time is skipped, which the
// message numbers show. --latency sets its own latency; --passphrase-file
// takes the passphrase from the file's first line; --streamid records the
// last offered stream ID. --positions writes each payload at its place in
// the stream, 1316 bytes per message number from the first, so that a
// payload never handed out leaves a hole of zeros where it belongs.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <srt/srt.h>

namespace {

int streamid_fd = -1;
int data_fd = -1;
int positions_fd = -1;
constexpr long long kPayloadSize = 1316;
constexpr int32_t kMsgnoSpan = 1 << 26; // libsrt's message numbers wrap here
std::mutex line_lock; // one line at a time from the accepting and the receiving threads

int open_out(const char *path)
{
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "cannot open %s: %s\n", path, strerror(errno));
    exit(2);
  }
  return fd;
}

void write_all(int fd, const char *data, size_t len)
{
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      exit(3);
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void event(const std::string &line)
{
  std::lock_guard<std::mutex> held(line_lock);
  fprintf(stderr, "%s\n", line.c_str());
}

int cb_listen(void *, SRTSOCKET, int, const sockaddr *, const char *streamid)
{
  event(std::string("offered streamid [") + streamid + "]");
  if (streamid_fd >= 0) {
    ftruncate(streamid_fd, 0);
    lseek(streamid_fd, 0, SEEK_SET);
    write_all(streamid_fd, streamid, strlen(streamid));
  }
  return 0;
}

[[noreturn]] void fail(const char *what)
{
  fprintf(stderr, "%s: %s\n", what, srt_getlasterror_str());
  exit(2);
}

// Connected members of a group, -1 when it cannot be read.
int connected_members(SRTSOCKET group)
{
  SRT_SOCKGROUPDATA data[8];
  size_t n = 8;
  if (srt_group_data(group, data, &n) < 0)
    return -1;
  int connected = 0;
  for (size_t i = 0; i < n && i < 8; i++)
    connected += data[i].sockstate == SRTS_CONNECTED ? 1 : 0;
  return connected;
}

// Receives on one accepted group or socket until it ends; every payload
// goes to the data file in the order handed out.
void receive(SRTSOCKET conn, bool is_group)
{
  std::atomic<bool> done{false};
  std::thread watcher;
  if (is_group)
    watcher = std::thread([&] {
      int last = -2;
      while (!done.load()) {
        int now = connected_members(conn);
        if (now != last && now >= 0) {
          event("members " + std::to_string(now));
          last = now;
        }
        usleep(50000);
      }
    });
  bool first = true;
  long long total = 0;
  long long missing = 0;
  int32_t last_msgno = -1;
  int32_t first_msgno = -1;
  char buf[1500];
  for (;;) {
    SRT_MSGCTRL mc = srt_msgctrl_default;
    int n = srt_recvmsg2(conn, buf, sizeof buf, &mc);
    if (n <= 0)
      break;
    if (first) {
      event("first payload");
      first = false;
    }
    // Message numbers run on by one per payload (modulo 2^26); a jump is
    // what the receiver never handed out.
    if (last_msgno >= 0 && mc.msgno > last_msgno + 1)
      missing += mc.msgno - last_msgno - 1;
    last_msgno = mc.msgno;
    if (first_msgno < 0)
      first_msgno = mc.msgno;
    total += n;
    if (data_fd >= 0)
      write_all(data_fd, buf, static_cast<size_t>(n));
    if (positions_fd >= 0) {
      long long slot = ((mc.msgno - first_msgno) % kMsgnoSpan + kMsgnoSpan) % kMsgnoSpan;
      if (pwrite(positions_fd, buf, static_cast<size_t>(n), slot * kPayloadSize) != n)
        exit(3);
    }
  }
  SRT_TRACEBSTATS st{};
  srt_bstats(conn, &st, 0);
  done = true;
  if (watcher.joinable())
    watcher.join();
  event("connection closed (received " + std::to_string(total) + " bytes, missing " + std::to_string(missing) +
        ", dropped " + std::to_string(st.pktRcvDropTotal) + ")");
  srt_close(conn);
}

} // namespace

int main(int argc, char **argv)
{
  const char *bind_addr = "127.0.0.1";
  int port = 0;
  int latency = -1;
  std::string passphrase;

  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    const char *val = argv[i + 1];
    if (opt == "--bind")
      bind_addr = val;
    else if (opt == "--port")
      port = atoi(val);
    else if (opt == "--latency")
      latency = atoi(val);
    else if (opt == "--data")
      data_fd = open_out(val);
    else if (opt == "--positions")
      positions_fd = open_out(val);
    else if (opt == "--streamid")
      streamid_fd = open_out(val);
    else if (opt == "--passphrase-file") {
      FILE *f = fopen(val, "r");
      char line[256] = {};
      if (f == nullptr || fgets(line, sizeof line, f) == nullptr) {
        fprintf(stderr, "cannot read %s\n", val);
        return 2;
      }
      fclose(f);
      passphrase = line;
      while (!passphrase.empty() && (passphrase.back() == '\n' || passphrase.back() == '\r'))
        passphrase.pop_back();
    } else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  srt_startup();
  SRTSOCKET lsn = srt_create_socket();
  if (lsn == SRT_INVALID_SOCK)
    fail("srt_create_socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, bind_addr, &sa.sin_addr) != 1)
    return 2;
  int yes = 1;
  if (srt_setsockflag(lsn, SRTO_GROUPCONNECT, &yes, sizeof yes) != 0)
    fail("SRTO_GROUPCONNECT");
  if (latency >= 0 && srt_setsockflag(lsn, SRTO_LATENCY, &latency, sizeof latency) != 0)
    fail("SRTO_LATENCY");
  if (!passphrase.empty() &&
      srt_setsockflag(lsn, SRTO_PASSPHRASE, passphrase.data(), static_cast<int>(passphrase.size())) != 0)
    fail("SRTO_PASSPHRASE");
  if (srt_bind(lsn, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
    fail("srt_bind");
  if (srt_listen_callback(lsn, cb_listen, nullptr) != 0)
    fail("srt_listen_callback");
  if (srt_listen(lsn, 8) != 0)
    fail("srt_listen");
  sockaddr_in bound{};
  int boundlen = sizeof bound;
  srt_getsockname(lsn, reinterpret_cast<sockaddr *>(&bound), &boundlen);
  event("listening on " + std::to_string(ntohs(bound.sin_port)));

  // The members after a group's first join it inside libsrt; srt_accept
  // reports the group once. Each accepted group or socket is received on a
  // thread of its own, for as long as the test lets the listener live.
  for (;;) {
    sockaddr_storage peer{};
    int peerlen = sizeof peer;
    SRTSOCKET conn = srt_accept(lsn, reinterpret_cast<sockaddr *>(&peer), &peerlen);
    if (conn == SRT_INVALID_SOCK)
      fail("srt_accept");
    bool is_group = (conn & SRTGROUP_MASK) != 0;
    event(is_group ? "accepted group" : "accepted socket");
    std::thread(receive, conn, is_group).detach();
  }
}
