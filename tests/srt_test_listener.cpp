// A small SRT listener for tests: accepts callers, records what they offer and send.
//
//   srt_test_listener [--bind ADDR] [--port N] [--reject CODE] [--latency MS]
//                     [--data FILE] [--sizes FILE] [--streamid FILE] [--no-tsbpd 1]
//                     [--close-after BYTES] [--rcvbuf BYTES]
//                     [--passphrase-file FILE] [--pbkeylen N] [--transtype file]
//
// Events go to standard error, one line each, so that a test can wait for them:
//   "listening on PORT"           bound and listening (PORT is the real one when --port 0)
//   "offered streamid [TEXT]"     a caller's handshake, before accept or reject
//   "rejected with CODE"
//   "accepted"
//   "key length N"                after "accepted": 0 for clear text, else the
//                                 connection's encryption key length in bytes
//   "first payload"               once per connection
//   "connection closed (...)"    with the payload bytes and libsrt's loss counters
// --data appends every payload's bytes, --sizes every payload's size (one
// decimal line each), --streamid the last offered stream ID. Files are written
// unbuffered, so a test may read them while the listener runs or after it was
// killed. Freeze it with SIGSTOP to make it stop acknowledging.
// Without options it is a receiver with libsrt's defaults (TSBPD on): each
// payload is handed out, and recorded, a latency after it was sent, as a
// player would get it. --latency sets the listener's own latency; --no-tsbpd
// hands payloads out as they arrive.
// --close-after closes each connection in order once it has received at least
// that many payload bytes, as a receiver that goes away does.
// --rcvbuf sets the listener's receive buffer (SRTO_RCVBUF), as a receiver
// configured too small for the stream does.
// --passphrase-file takes the passphrase from the file's first line (so that
// it never shows on a command line); --pbkeylen sets the listener's key length.
// --transtype file makes a file-mode listener, which a live caller cannot join.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <srt/srt.h>

namespace {

int reject_code = 0;
int streamid_fd = -1;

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

int cb_listen(void *, SRTSOCKET ns, int, const sockaddr *, const char *streamid)
{
  fprintf(stderr, "offered streamid [%s]\n", streamid);
  if (streamid_fd >= 0) {
    ftruncate(streamid_fd, 0);
    lseek(streamid_fd, 0, SEEK_SET);
    write_all(streamid_fd, streamid, strlen(streamid));
  }
  if (reject_code != 0) {
    srt_setrejectreason(ns, reject_code);
    fprintf(stderr, "rejected with %d\n", reject_code);
    return -1;
  }
  return 0;
}

[[noreturn]] void fail(const char *what)
{
  fprintf(stderr, "%s: %s\n", what, srt_getlasterror_str());
  exit(2);
}

} // namespace

int main(int argc, char **argv)
{
  const char *bind_addr = "127.0.0.1";
  int port = 0;
  int latency = -1;
  int data_fd = -1;
  int sizes_fd = -1;
  bool tsbpd = true;
  long long close_after = -1;
  std::string passphrase;
  int pbkeylen = -1;
  bool file_mode = false;
  int rcvbuf = -1;

  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    const char *val = argv[i + 1];
    if (opt == "--bind")
      bind_addr = val;
    else if (opt == "--port")
      port = atoi(val);
    else if (opt == "--reject")
      reject_code = atoi(val);
    else if (opt == "--latency")
      latency = atoi(val);
    else if (opt == "--data")
      data_fd = open_out(val);
    else if (opt == "--sizes")
      sizes_fd = open_out(val);
    else if (opt == "--no-tsbpd")
      tsbpd = atoi(val) == 0;
    else if (opt == "--close-after")
      close_after = atoll(val);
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
    } else if (opt == "--pbkeylen")
      pbkeylen = atoi(val);
    else if (opt == "--transtype")
      file_mode = std::string(val) == "file";
    else if (opt == "--rcvbuf")
      rcvbuf = atoi(val);
    else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  srt_startup();
  SRTSOCKET lsn = srt_create_socket();
  if (lsn == SRT_INVALID_SOCK)
    fail("srt_create_socket");

  sockaddr_storage ss{};
  socklen_t sslen;
  bool v6 = strchr(bind_addr, ':') != nullptr;
  if (v6) {
    auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, bind_addr, &sa->sin6_addr) != 1)
      return 2;
    sslen = sizeof *sa;
    int only = 1;
    srt_setsockflag(lsn, SRTO_IPV6ONLY, &only, sizeof only);
  } else {
    auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, bind_addr, &sa->sin_addr) != 1)
      return 2;
    sslen = sizeof *sa;
  }
  if (file_mode) {
    SRT_TRANSTYPE type = SRTT_FILE;
    if (srt_setsockflag(lsn, SRTO_TRANSTYPE, &type, sizeof type) != 0)
      fail("SRTO_TRANSTYPE");
  }
  if (latency >= 0 && srt_setsockflag(lsn, SRTO_LATENCY, &latency, sizeof latency) != 0)
    fail("SRTO_LATENCY");
  if (!tsbpd && srt_setsockflag(lsn, SRTO_TSBPDMODE, &tsbpd, sizeof tsbpd) != 0)
    fail("SRTO_TSBPDMODE");
  if (!passphrase.empty() &&
      srt_setsockflag(lsn, SRTO_PASSPHRASE, passphrase.data(), static_cast<int>(passphrase.size())) != 0)
    fail("SRTO_PASSPHRASE");
  if (pbkeylen >= 0 && srt_setsockflag(lsn, SRTO_PBKEYLEN, &pbkeylen, sizeof pbkeylen) != 0)
    fail("SRTO_PBKEYLEN");
  if (rcvbuf >= 0 && srt_setsockflag(lsn, SRTO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
    fail("SRTO_RCVBUF");
  if (srt_bind(lsn, reinterpret_cast<sockaddr *>(&ss), static_cast<int>(sslen)) != 0)
    fail("srt_bind");
  if (srt_listen_callback(lsn, cb_listen, nullptr) != 0)
    fail("srt_listen_callback");
  if (srt_listen(lsn, 4) != 0)
    fail("srt_listen");

  sockaddr_storage bound{};
  int boundlen = sizeof bound;
  srt_getsockname(lsn, reinterpret_cast<sockaddr *>(&bound), &boundlen);
  int real_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                           : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
  fprintf(stderr, "listening on %d\n", real_port);

  // One caller at a time, for as long as the test lets the listener live.
  for (;;) {
    sockaddr_storage peer{};
    int peerlen = sizeof peer;
    SRTSOCKET conn = srt_accept(lsn, reinterpret_cast<sockaddr *>(&peer), &peerlen);
    if (conn == SRT_INVALID_SOCK)
      fail("srt_accept");
    fprintf(stderr, "accepted\n");
    int kmstate = SRT_KM_S_UNSECURED;
    int keylen = 0;
    int optlen = sizeof kmstate;
    srt_getsockflag(conn, SRTO_KMSTATE, &kmstate, &optlen);
    optlen = sizeof keylen;
    if (kmstate == SRT_KM_S_SECURED)
      srt_getsockflag(conn, SRTO_PBKEYLEN, &keylen, &optlen);
    else
      keylen = 0;
    fprintf(stderr, "key length %d\n", keylen);

    bool first = true;
    long long total = 0;
    char buf[1500];
    for (;;) {
      int n = srt_recvmsg(conn, buf, sizeof buf);
      if (n <= 0)
        break;
      if (first) {
        fprintf(stderr, "first payload\n");
        first = false;
      }
      total += n;
      if (data_fd >= 0)
        write_all(data_fd, buf, static_cast<size_t>(n));
      if (sizes_fd >= 0) {
        char line[16];
        int len = snprintf(line, sizeof line, "%d\n", n);
        write_all(sizes_fd, line, static_cast<size_t>(len));
      }
      if (close_after >= 0 && total >= close_after)
        break;
    }
    SRT_TRACEBSTATS st{};
    srt_bstats(conn, &st, 0);
    fprintf(stderr, "connection closed (received %lld bytes, %lld packets, lost %d, dropped %d)\n",
            static_cast<long long>(total), static_cast<long long>(st.pktRecvTotal), st.pktRcvLossTotal, st.pktRcvDropTotal);
    srt_close(conn);
  }
}
