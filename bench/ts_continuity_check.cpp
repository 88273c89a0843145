// Bench check: whether a received transport stream lost, doubled or shuffled packets, from each PID's continuity counter.
//
// ts_continuity_check FILE
//   Reads FILE as 188-byte TS packets and prints "packets N, bytes over
//   R, sync errors S, continuity breaks B": R is the size modulo 188, S the
//   packets without the 0x47 sync byte, B the packets (with a payload, null
//   packets aside) whose 4-bit counter is not the one after their PID's
//   previous packet, unless they carry the discontinuity indicator or are
//   the one repeat of that packet, byte for byte, that MPEG-TS allows (a
//   muxer may send its first PAT and PMT twice). A lost
//   1316-byte payload takes seven packets and breaks at least one PID's
//   count. Exit status 0 when R, S and B are all 0, 1 otherwise.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kPacketBytes = 188;
constexpr unsigned kPidCount = 8192;
constexpr unsigned kNullPid = 0x1fff;
constexpr unsigned char kSyncByte = 0x47;

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

} // namespace

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  FilePtr in(fopen(argv[1], "rb"));
  if (!in) {
    fprintf(stderr, "ts_continuity_check: %s: %s\n", argv[1], strerror(errno));
    return 2;
  }
  // -1: no packet of this PID seen yet.
  std::array<int, kPidCount> last_counter;
  last_counter.fill(-1);
  // Each PID's previous packet, and whether it was a repeat already.
  std::vector<std::array<unsigned char, kPacketBytes>> last_packet(kPidCount);
  std::vector<bool> repeated(kPidCount, false);
  long long packets = 0;
  long long sync_errors = 0;
  long long breaks = 0;
  size_t rest = 0;
  unsigned char p[kPacketBytes];
  for (;;) {
    size_t n = fread(p, 1, sizeof p, in.get());
    if (n < sizeof p) {
      rest = n;
      break;
    }
    ++packets;
    if (p[0] != kSyncByte) {
      ++sync_errors;
      continue;
    }
    unsigned pid = ((p[1] & 0x1fu) << 8) | p[2];
    unsigned adaptation = (p[3] >> 4) & 0x3u;
    unsigned counter = p[3] & 0xfu;
    bool has_payload = (adaptation & 0x1u) != 0;
    bool discontinuity = (adaptation & 0x2u) != 0 && p[4] > 0 && (p[5] & 0x80u) != 0;
    if (pid == kNullPid || !has_payload)
      continue;
    int last = last_counter[pid];
    bool repeat = last >= 0 && counter == static_cast<unsigned>(last) && !repeated[pid] &&
                  memcmp(p, last_packet[pid].data(), kPacketBytes) == 0;
    if (last >= 0 && !discontinuity && !repeat && counter != ((static_cast<unsigned>(last) + 1) & 0xfu))
      ++breaks;
    repeated[pid] = repeat;
    last_counter[pid] = static_cast<int>(counter);
    memcpy(last_packet[pid].data(), p, kPacketBytes);
  }
  printf("packets %lld, bytes over %zu, sync errors %lld, continuity breaks %lld\n", packets, rest, sync_errors,
         breaks);
  return rest == 0 && sync_errors == 0 && breaks == 0 ? 0 : 1;
}
