// korvanta over a socket group of two links between network namespaces that the test makes, each shaped with tc:
// cuts of either link and of both, a link that comes back, the end when none stands; delivery judged byte for byte
// by what the group listener (TSBPD on) hands out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "srt_group_support.hpp"
#include "test_support.hpp"

namespace {

constexpr int kCommandTimeoutMs = 10000;

std::string describe(const std::vector<std::string> &argv, const RunResult &r)
{
  std::string text;
  for (const auto &a : argv)
    text += a + " ";
  return text + "-> status " + std::to_string(r.status) + ": " + r.err;
}

// Two veth links from a sender's namespace to a receiver's, each with a
// bottleneck (tbf) in the sending direction. Everything is named after the test and its pid, and the
// namespaces (with the links in them) go on every way out.
struct TwoLinks {
  std::string tag;
  std::string sender_ns, receiver_ns;
  std::string dev[2][2];      // [link][0: sender's end, 1: receiver's end]
  std::string address[2][2];  // the same, IPv4
  bool made = false;
  std::string fault;

  explicit TwoLinks(const std::string &name)
  {
    tag = name + std::to_string(getpid() % 100000);
    sender_ns = tag + "-s";
    receiver_ns = tag + "-r";
    for (int l = 0; l < 2; l++)
      for (int side = 0; side < 2; side++) {
        dev[l][side] = tag + (l == 0 ? "a" : "b") + std::to_string(side);
        address[l][side] = "10.83." + std::to_string(l + 1) + "." + std::to_string(side + 1);
      }
  }

  ~TwoLinks()
  {
    if (!made)
      return;
    run_program({"ip", "netns", "del", sender_ns}, kCommandTimeoutMs);
    run_program({"ip", "netns", "del", receiver_ns}, kCommandTimeoutMs);
  }

  bool run(const std::vector<std::string> &argv)
  {
    RunResult r = run_program(argv, kCommandTimeoutMs);
    if (r.status != 0 && fault.empty())
      fault = describe(argv, r);
    return r.status == 0;
  }

  bool in_ns(const std::string &ns, std::vector<std::string> argv)
  {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return run(argv);
  }

  // The namespaces, the links with their addresses, and the shaping:
  // kbit[l] in the sending direction of link l.
  bool make(const int kbit[2])
  {
    if (!have_program("nft")) {
      fault = "nft (nftables) missing: the cuts are its rules";
      return false;
    }
    if (!run({"ip", "netns", "add", sender_ns}))
      return false;
    made = true;
    if (!run({"ip", "netns", "add", receiver_ns}))
      return false;
    for (int l = 0; l < 2; l++) {
      if (!run({"ip", "link", "add", dev[l][0], "netns", sender_ns, "type", "veth", "peer", "name", dev[l][1], "netns",
                receiver_ns}))
        return false;
      for (int side = 0; side < 2; side++) {
        const std::string &ns = side == 0 ? sender_ns : receiver_ns;
        if (!in_ns(ns, {"ip", "addr", "add", address[l][side] + "/24", "dev", dev[l][side]}) ||
            !in_ns(ns, {"ip", "link", "set", dev[l][side], "up"}))
          return false;
      }
      // A modem's link: a bottleneck with a queue of a few hundred
      // milliseconds. This kernel has no netem, so there is no delay
      // beyond what that queue holds.
      if (!in_ns(sender_ns, {"tc", "qdisc", "add", "dev", dev[l][0], "root", "handle", "1:", "tbf", "rate",
                             std::to_string(kbit[l]) + "kbit", "burst", "32kb", "latency", "300ms"}))
        return false;
    }
    return in_ns(sender_ns, {"ip", "link", "set", "lo", "up"}) && in_ns(receiver_ns, {"ip", "link", "set", "lo", "up"});
  }

  // Every packet of link l dropped both ways at the sender's end, as in a
  // fade (the link itself stays up, as a modem's does), or none again.
  bool cut(int l, bool on)
  {
    const std::string table = "cut" + std::to_string(l);
    if (!on)
      return in_ns(sender_ns, {"nft", "delete", "table", "inet", table});
    return in_ns(sender_ns, {"nft", "add", "table", "inet", table}) &&
           in_ns(sender_ns, {"nft", "add", "chain", "inet", table, "out", "{ type filter hook output priority 0; }"}) &&
           in_ns(sender_ns, {"nft", "add", "chain", "inet", table, "in", "{ type filter hook input priority 0; }"}) &&
           in_ns(sender_ns, {"nft", "add", "rule", "inet", table, "out", "oifname", dev[l][0], "drop"}) &&
           in_ns(sender_ns, {"nft", "add", "rule", "inet", table, "in", "iifname", dev[l][0], "drop"});
  }

  // Bytes the sender's end of link l has sent.
  long tx_bytes(int l)
  {
    RunResult r = run_program({"ip", "netns", "exec", sender_ns, "cat", "/sys/class/net/" + dev[l][0] + "/statistics/tx_bytes"},
                              kCommandTimeoutMs);
    return r.status == 0 ? atol(r.out.c_str()) : -1;
  }
};

enum class Cut { link_a, link_b, both_short };

struct CutCase {
  const char *name;
  const char *mode;      // -g
  int rate_kbit;         // the stream
  int link_kbit[2];      // each able to carry it alone
  Cut cut;
  int cut_ms;
  int latency_ms;
  bool traffic_after;    // the member whose link came back carries the stream again
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class GroupCut : public ::testing::TestWithParam<CutCase> {};

// The stream goes on over the link that stands; the one that was cut is
// added again once it comes back (one line), and carries traffic again;
// the receiver hands out every byte that reached appsink.
TEST_P(GroupCut, LosesNoPayloadAndAddsTheMemberAgain)
{
  const CutCase &c = GetParam();
  if (geteuid() != 0)
    GTEST_SKIP() << "network namespaces need root";
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  TwoLinks links("sgc");
  if (!links.make(c.link_kbit))
    GTEST_SKIP() << "cannot make the namespaces and links: " << links.fault;
  GroupListener listener;
  ASSERT_TRUE(listener.start(links.receiver_ns)) << listener.child.err;

  // After a cut of both links what was lost goes again within the 20 %
  // that the pacing allows over the input rate, which takes several times
  // the cut: the stream runs on long enough for that before its end.
  const int seconds = 4 + c.cut_ms / 1000 + (c.cut == Cut::both_short ? 24 : 12);
  PacedInput in = paced_input(std::string("group-cut-") + c.name, c.rate_kbit, seconds);
  const std::string port = std::to_string(listener.port);
  // One member leaves by its address, the other by its interface's name;
  // in backup the first link weighs more and is the one that sends.
  std::string member_a = links.address[0][1] + "," + port + "," + links.address[0][0];
  std::string member_b = links.address[1][1] + "," + port + "," + links.dev[1][0];
  if (std::string(c.mode) == "backup") {
    member_a += ",10";
    member_b += ",5";
  }
  Child k = start_program({"ip", "netns", "exec", links.sender_ns, korvanta_bin(), in.pipeline, "-g", c.mode, "-m",
                           member_a, "-m", member_b, "-l", std::to_string(c.latency_ms)});
  const std::string name_a = "member 1 (" + links.address[0][1] + ":" + port + " via " + links.address[0][0] + ")";
  const std::string name_b = "member 2 (" + links.address[1][1] + ":" + port + " via " + links.dev[1][0] + ")";
  ASSERT_TRUE(wait_for_stderr(k, "SRT group " + name_a + " connected", 10000)) << k.err;
  ASSERT_TRUE(wait_for_stderr(k, "SRT group " + name_b + " connected", 10000)) << k.err;
  const long before_cut = static_cast<long>(c.rate_kbit) * 1000 / 8 * 3;
  ASSERT_TRUE(wait_for_file_size(k, listener.data_path, before_cut, 10000)) << k.err;

  std::vector<int> cut_links;
  if (c.cut == Cut::link_a || c.cut == Cut::both_short)
    cut_links.push_back(0);
  if (c.cut == Cut::link_b || c.cut == Cut::both_short)
    cut_links.push_back(1);
  for (int l : cut_links)
    ASSERT_TRUE(links.cut(l, true)) << links.fault;
  // Not scaled: the cut's length is the case's own figure.
  keep_running(k, c.cut_ms);
  for (int l : cut_links)
    ASSERT_TRUE(links.cut(l, false)) << links.fault;

  if (c.cut != Cut::both_short) {
    // Longer than libsrt's 5 s of silence: the member broke and comes back.
    const std::string &cut_name = c.cut == Cut::link_a ? name_a : name_b;
    EXPECT_NE(k.err.find("SRT group " + cut_name + " broke; 1 of 2 members stand\n"), std::string::npos) << k.err;
    ASSERT_TRUE(wait_for_stderr(k, "SRT group " + cut_name + " added again. Negotiated latency: ", 12000)) << k.err;
    EXPECT_EQ(count_occurrences(k.err, "SRT group " + cut_name + " added again"), 1) << k.err;
    if (c.traffic_after) {
      int l = cut_links[0];
      long tx = links.tx_bytes(l);
      long wanted = static_cast<long>(c.rate_kbit) * 1000 / 8; // a second of the stream within 3 s
      long deadline = now_ms() + scaled_ms(6000);
      while (links.tx_bytes(l) - tx < wanted && now_ms() < deadline)
        keep_running(k, 100);
      EXPECT_GE(links.tx_bytes(l) - tx, wanted) << "the link that came back carries no stream";
    }
  } else {
    // Shorter than libsrt's 5 s of silence: nobody broke.
    EXPECT_EQ(k.err.find(" broke; "), std::string::npos) << k.err;
  }

  RunResult r = finish(k, static_cast<int>(scaled_ms(seconds * 1000L + 20000)));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("gstreamer eos from"), std::string::npos) << r.err;
  // The orderly end waited for the receiver to hand everything out.
  ASSERT_TRUE(wait_for_stderr(listener.child, "connection closed (", 5000)) << listener.child.err;
  if (c.cut == Cut::both_short) {
    // With neither link, what was sent during the cut goes again once
    // they are back, within the 20 % that the pacing allows over the
    // input rate: more than the latency covers of a 2 s cut. What is lost
    // is that and nothing else: holes within the cut's own payloads, every
    // other payload in its place.
    PlacedPayloads p = compare_placed(read_file(listener.positions_path), in.bytes);
    const long cut_payloads = static_cast<long>(c.rate_kbit) * 1000 / 8 * c.cut_ms / 1000 / 1316;
    EXPECT_EQ(p.wrong, 0);
    EXPECT_LE(p.holes, cut_payloads) << listener.child.err;
    if (p.holes > 0) {
      EXPECT_LT(p.last_hole - p.first_hole, cut_payloads) << p.first_hole << " to " << p.last_hole;
    }
    EXPECT_GT(p.equal, static_cast<long>(in.bytes.size() / 1316) - cut_payloads);
    // The last payload is shorter and lies alone at the end.
    EXPECT_EQ(read_file(listener.positions_path).size(), in.bytes.size());
    return;
  }
  EXPECT_NE(listener.child.err.find(", missing 0, "), std::string::npos) << listener.child.err << r.err;
  std::string received = read_file(listener.data_path);
  ASSERT_EQ(received.size(), in.bytes.size()) << listener.child.err << r.err;
  EXPECT_TRUE(received == in.bytes) << "payload bytes differ from what reached appsink";
}

const CutCase kCutCases[] = {
    {"broadcast_2mbit_cut_a", "broadcast", 2000, {3000, 5000}, Cut::link_a, 10000, 2000, true},
    {"broadcast_2mbit_cut_b", "broadcast", 2000, {3000, 5000}, Cut::link_b, 10000, 2000, true},
    {"broadcast_6mbit_cut_a", "broadcast", 6000, {9000, 11000}, Cut::link_a, 10000, 2000, true},
    {"broadcast_6mbit_cut_b", "broadcast", 6000, {9000, 11000}, Cut::link_b, 10000, 2000, true},
    {"broadcast_both_2s", "broadcast", 2000, {3000, 5000}, Cut::both_short, 2000, 4000, false},
    // The active member is cut: the backup one takes over within the
    // latency, and the first one, weighing more, sends again once it is back.
    {"backup_2mbit_cut_active", "backup", 2000, {3000, 5000}, Cut::link_a, 10000, 2000, true},
    {"backup_2mbit_cut_idle", "backup", 2000, {3000, 5000}, Cut::link_b, 10000, 2000, false},
    {"backup_both_2s", "backup", 2000, {3000, 5000}, Cut::both_short, 2000, 4000, false},
};

INSTANTIATE_TEST_SUITE_P(TwoLinks, GroupCut, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

// When no member stands the run ends as a single socket's broken
// connection ends it: the timeout line, status 0, within the bound.
TEST(GroupNetns, EndsWhenNoMemberStands)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "network namespaces need root";
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  TwoLinks links("sge");
  const int kbit[2] = {3000, 5000};
  if (!links.make(kbit))
    GTEST_SKIP() << "cannot make the namespaces and links: " << links.fault;
  GroupListener listener;
  ASSERT_TRUE(listener.start(links.receiver_ns)) << listener.child.err;
  PacedInput in = paced_input("group-none-stands", 1000, 60);
  const std::string port = std::to_string(listener.port);
  Child k = start_program({"ip", "netns", "exec", links.sender_ns, korvanta_bin(), in.pipeline, "-m",
                           links.address[0][1] + "," + port + "," + links.address[0][0], "-m",
                           links.address[1][1] + "," + port + "," + links.address[1][0], "-l", "500"});
  ASSERT_TRUE(wait_for_file_size(k, listener.data_path, 100000, 10000)) << k.err;
  ASSERT_TRUE(links.cut(0, true) && links.cut(1, true)) << links.fault;
  long cut_at = now_ms();
  RunResult r = finish(k, static_cast<int>(scaled_ms(15000)));
  long ended_after = now_ms() - cut_at;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("The SRT connection timed out, exiting\n"), std::string::npos) << r.err;
  // libsrt gives a silent peer 5 s, the watchdog 6 s: past 10 s the group
  // would have outlived what ends one socket.
  EXPECT_LT(ended_after, scaled_ms(10000)) << r.err;
  EXPECT_GE(ended_after, 4000) << r.err;
}

// A member whose link is down at the start does not hold the stream: it
// goes out over the other at once, and the first joins once its link is up.
TEST(GroupNetns, StartsOverTheLinkThatStands)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "network namespaces need root";
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  TwoLinks links("sgs");
  const int kbit[2] = {3000, 5000};
  if (!links.make(kbit))
    GTEST_SKIP() << "cannot make the namespaces and links: " << links.fault;
  ASSERT_TRUE(links.cut(0, true)) << links.fault;
  GroupListener listener;
  ASSERT_TRUE(listener.start(links.receiver_ns)) << listener.child.err;
  PacedInput in = paced_input("group-start-one-down", 2000, 14);
  const std::string port = std::to_string(listener.port);
  const std::string name_a = "member 1 (" + links.address[0][1] + ":" + port + " via " + links.address[0][0] + ")";
  Child k = start_program({"ip", "netns", "exec", links.sender_ns, korvanta_bin(), in.pipeline, "-m",
                           links.address[0][1] + "," + port + "," + links.address[0][0], "-m",
                           links.address[1][1] + "," + port + "," + links.address[1][0]});
  ASSERT_TRUE(wait_for_file_size(k, listener.data_path, 100000, 10000)) << k.err;
  EXPECT_EQ(k.err.find("SRT group " + name_a + " connected"), std::string::npos) << k.err;
  ASSERT_TRUE(wait_for_stderr(k, "Failed to connect SRT group " + name_a + ": connection timed out. Retrying...\n", 8000))
      << k.err;
  ASSERT_TRUE(links.cut(0, false)) << links.fault;
  ASSERT_TRUE(wait_for_stderr(k, "SRT group " + name_a + " connected. Negotiated latency: 2000 ms\n", 10000)) << k.err;
  RunResult r = finish(k, static_cast<int>(scaled_ms(30000)));
  EXPECT_EQ(r.status, 0) << r.err;
  // At most one line per attempt, each attempt libsrt's 3 s and the pause.
  EXPECT_LE(count_occurrences(r.err, "Failed to connect SRT group " + name_a), 4) << r.err;
  std::string received = read_file(listener.data_path);
  EXPECT_TRUE(received == in.bytes) << received.size() << " of " << in.bytes.size() << " bytes";
}

} // namespace
