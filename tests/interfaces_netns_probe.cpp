// Helper run inside a test's own network namespace: discovers the interfaces,
// sends a known amount of UDP traffic per destination and prints one sampling pass.
//
// Usage: interfaces_netns_probe DEST_ADDR PACKETS [DEST_ADDR PACKETS]...
// Output lines: "found NAME HAS_SAMPLE", "sent DEST_ADDR WIRE_BYTES",
// "sample NAME RATE_MBPS SHARE_PERCENT", "total MBPS ELAPSED_MS".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "interfaces.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;

namespace {

constexpr int kPayload = 1000;
// Ethernet header, IPv4 header without options, UDP header: what tx_bytes counts on a veth.
constexpr int kWireOverhead = 14 + 20 + 8;
constexpr int kBurst = 100;
constexpr long kMinElapsedMs = 300;

long monotonic_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Sends packets of kPayload bytes; returns the bytes that went onto the wire, or -1.
long send_udp(const char *addr, long packets)
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_in dst = {};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9); // discard: nobody listens, the packets still leave
  if (inet_pton(AF_INET, addr, &dst.sin_addr) != 1) {
    close(fd);
    return -1;
  }
  static char payload[kPayload];
  long wire = 0;
  for (long i = 0; i < packets; ++i) {
    // Unconnected on purpose: the peer's port-unreachable answers then never
    // turn into errors of later sends.
    ssize_t n = sendto(fd, payload, sizeof payload, 0, reinterpret_cast<struct sockaddr *>(&dst), sizeof dst);
    if (n != kPayload) {
      close(fd);
      return -1;
    }
    wire += kPayload + kWireOverhead;
    // Short pauses keep the peer's receive backlog from overflowing, which
    // would drop packets before the counter sees them.
    if ((i + 1) % kBurst == 0)
      usleep(500);
  }
  close(fd);
  return wire;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 3 || (argc - 1) % 2 != 0) {
    fprintf(stderr, "usage: %s DEST_ADDR PACKETS...\n", argv[0]);
    return 2;
  }

  discover_net_overlay_interfaces(registry);
  sort_net_overlay_interfaces(registry);
  for (int i = 0; i < registry.net_overlay_interface_count; ++i)
    printf("found %s %d\n", registry.net_overlay_interfaces[i].name, registry.net_overlay_interfaces[i].has_sample);

  // The base pass, as the driver's first render would do it.
  sample_net_overlay_interfaces(registry, 1000);
  long start = monotonic_ms();

  for (int a = 1; a + 1 < argc; a += 2) {
    long wire = send_udp(argv[a], strtol(argv[a + 1], nullptr, 10));
    if (wire < 0) {
      fprintf(stderr, "sending to %s failed\n", argv[a]);
      return 1;
    }
    printf("sent %s %ld\n", argv[a], wire);
  }

  long elapsed = monotonic_ms() - start;
  if (elapsed < kMinElapsedMs) {
    usleep(static_cast<useconds_t>((kMinElapsedMs - elapsed) * 1000));
    elapsed = monotonic_ms() - start;
  }
  sample_net_overlay_interfaces(registry, static_cast<uint64_t>(elapsed));
  for (int i = 0; i < registry.active_sample_count; ++i) {
    const InterfaceSample &s = registry.active_samples[i];
    printf("sample %s %.9f %.9f\n", registry.net_overlay_interfaces[s.interface_index].name, s.rate_mbps, s.share_percent);
  }
  printf("total %.9f %ld\n", registry.total_mbps, elapsed);
  return 0;
}
