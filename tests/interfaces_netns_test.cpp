// Sampling against the real kernel: veth pairs between two network namespaces
// that the test creates, with known UDP traffic on some of them.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_support.hpp"

namespace {

constexpr int kCommandTimeoutMs = 10000;

struct Pair {
  std::string local, peer;       // veth ends in the probe's and in the peer namespace
  std::string local_ip, peer_ip; // /24 of their own
  std::string peer_mac;
  bool local_up, peer_up;
  long packets; // sent from local to peer, 0 for none
};

// Removes the namespaces (and with them the veth pairs) on every way out of the test.
struct NamespaceGuard {
  std::vector<std::string> names;
  ~NamespaceGuard()
  {
    for (const auto &n : names)
      run_program({"ip", "netns", "del", n}, kCommandTimeoutMs);
  }
};

std::string describe(const std::vector<std::string> &argv, const RunResult &r)
{
  std::string text;
  for (const auto &a : argv)
    text += a + " ";
  return text + "-> status " + std::to_string(r.status) + ": " + r.err;
}

struct ProbeResult {
  std::vector<std::pair<std::string, int>> found;
  std::map<std::string, long> sent;
  std::map<std::string, std::pair<double, double>> samples; // rate, share
  double total_mbps = -1;
  long elapsed_ms = 0;
};

ProbeResult parse_probe(const std::string &out)
{
  ProbeResult result;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "found") {
      std::string name;
      int has_sample = -1;
      words >> name >> has_sample;
      result.found.emplace_back(name, has_sample);
    } else if (kind == "sent") {
      std::string addr;
      long bytes = 0;
      words >> addr >> bytes;
      result.sent[addr] = bytes;
    } else if (kind == "sample") {
      std::string name;
      double rate = 0, share = 0;
      words >> name >> rate >> share;
      result.samples[name] = {rate, share};
    } else if (kind == "total") {
      words >> result.total_mbps >> result.elapsed_ms;
    }
  }
  return result;
}

} // namespace

TEST(InterfacesNetns, DiscoveryRatesAndSharesMatchRealTraffic)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "network namespaces need root";

  const std::string tag = "korv-" + std::to_string(getpid());
  const std::string ns_local = tag + "-a", ns_peer = tag + "-b";
  NamespaceGuard guard;
  for (const auto &ns : {ns_local, ns_peer}) {
    RunResult r = run_program({"ip", "netns", "add", ns}, kCommandTimeoutMs);
    if (r.status != 0)
      GTEST_SKIP() << "cannot create a network namespace: " << r.err;
    guard.names.push_back(ns);
    // No IPv6: its neighbour discovery and reports would add traffic of their own.
    run_program({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                 "net.ipv6.conf.default.disable_ipv6=1"},
                kCommandTimeoutMs);
  }

  const std::vector<Pair> pairs = {
      {"kv0", "kp0", "10.77.0.1", "10.77.0.2", "02:6b:76:00:00:02", true, true, 3000},
      {"kv1", "kp1", "10.77.1.1", "10.77.1.2", "02:6b:76:00:01:02", true, true, 1000},
      {"kv2", "kp2", "10.77.2.1", "10.77.2.2", "02:6b:76:00:02:02", true, true, 0},  // idle
      {"kv3", "kp3", "10.77.3.1", "10.77.3.2", "02:6b:76:00:03:02", true, false, 0}, // no carrier
      {"kv4", "kp4", "10.77.4.1", "10.77.4.2", "02:6b:76:00:04:02", false, true, 0}, // down
  };
  auto ip = [&](const std::vector<std::string> &args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv, kCommandTimeoutMs);
    EXPECT_EQ(r.status, 0) << describe(argv, r);
    return r.status == 0;
  };
  for (const Pair &p : pairs) {
    ASSERT_TRUE(ip({"-n", ns_local, "link", "add", p.local, "type", "veth", "peer", "name", p.peer, "address",
                    p.peer_mac, "netns", ns_peer}));
    ASSERT_TRUE(ip({"-n", ns_local, "addr", "add", p.local_ip + "/24", "dev", p.local}));
    ASSERT_TRUE(ip({"-n", ns_peer, "addr", "add", p.peer_ip + "/24", "dev", p.peer}));
    if (p.local_up) {
      ASSERT_TRUE(ip({"-n", ns_local, "link", "set", p.local, "up"}));
      // A fixed neighbour entry: no address resolution before the first packet.
      ASSERT_TRUE(ip({"-n", ns_local, "neigh", "replace", p.peer_ip, "lladdr", p.peer_mac, "dev", p.local, "nud",
                      "permanent"}));
    }
    if (p.peer_up) {
      ASSERT_TRUE(ip({"-n", ns_peer, "link", "set", p.peer, "up"}));
    }
  }
  ASSERT_TRUE(ip({"-n", ns_local, "link", "set", "lo", "up"}));

  // The veth carrier comes up asynchronously after both ends are up.
  bool carrier = false;
  long deadline = now_ms() + wait_ms(5000);
  for (int i = 0; i < 500 && !carrier && now_ms() < deadline; ++i) {
    RunResult r = run_program({"ip", "netns", "exec", ns_local, "cat", "/sys/class/net/kv0/carrier",
                               "/sys/class/net/kv1/carrier", "/sys/class/net/kv2/carrier"},
                              kCommandTimeoutMs);
    carrier = r.status == 0 && r.out == "1\n1\n1\n";
    if (!carrier)
      usleep(20000);
  }
  ASSERT_TRUE(carrier) << "veth carrier never came up";

  std::vector<std::string> probe{"ip", "netns", "exec", ns_local, KORVANTA_NETNS_PROBE};
  for (const Pair &p : pairs) {
    if (p.packets > 0) {
      probe.push_back(p.peer_ip);
      probe.push_back(std::to_string(p.packets));
    }
  }
  RunResult run = run_program(probe, 20000);
  ASSERT_EQ(run.status, 0) << describe(probe, run) << run.out;
  ProbeResult result = parse_probe(run.out);

  // Discovery: every veth end of the namespace in name order, not loopback;
  // those with carrier got their first sample at registration.
  const std::vector<std::pair<std::string, int>> expected_found = {
      {"kv0", 1}, {"kv1", 1}, {"kv2", 1}, {"kv3", 0}, {"kv4", 0}};
  EXPECT_EQ(result.found, expected_found) << run.out;

  ASSERT_EQ(result.samples.size(), 3u) << run.out;
  EXPECT_EQ(result.samples.count("kv3"), 0u);
  EXPECT_EQ(result.samples.count("kv4"), 0u);
  ASSERT_GT(result.elapsed_ms, 0);

  long total_wire = 0;
  for (const Pair &p : pairs)
    total_wire += p.packets > 0 ? result.sent[p.peer_ip] : 0;
  ASSERT_GT(total_wire, 0);
  for (const Pair &p : pairs) {
    if (!p.local_up || !p.peer_up)
      continue;
    long wire = p.packets > 0 ? result.sent[p.peer_ip] : 0;
    EXPECT_EQ(wire, p.packets * 1042) << p.local;
    double expected_rate = wire * 8.0 / (result.elapsed_ms * 1000.0);
    double expected_share = wire * 100.0 / total_wire;
    auto [rate, share] = result.samples[p.local];
    // The peer's answers (port unreachable, after resolving our address) make
    // a few small frames of our own, well inside the tolerance.
    EXPECT_NEAR(rate, expected_rate, expected_rate * 0.02 + 1e-6) << p.local;
    EXPECT_NEAR(share, expected_share, 1.0) << p.local;
  }
  double expected_total = total_wire * 8.0 / (result.elapsed_ms * 1000.0);
  EXPECT_NEAR(result.total_mbps, expected_total, expected_total * 0.02) << run.out;
}
