// The receiver over two shaped veth links between namespaces of the test's own, with one link cut for a while.
#include <csignal>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "srt_test_util.hpp"
#include "test_support.hpp"

namespace {

constexpr int kCommandTimeoutMs = 10000;
constexpr int kLatencyMs = 400;
constexpr int kPort = 9000;

std::string random_bytes(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s)
    c = static_cast<char>(gen());
  return s;
}

// Two namespaces, a sender's and a receiver's, joined by two veth pairs
// (10.77.1.0/24 and 10.77.2.0/24), each shaped like a modem's link; all of
// it removed on every way out of the test.
struct TwoLinks {
  std::string sender_ns, receiver_ns;
  std::string veth[2]; // the sender's end of each link; the receiver's is veth + "r"

  ~TwoLinks()
  {
    if (!sender_ns.empty())
      run_program({"ip", "netns", "del", sender_ns}, kCommandTimeoutMs);
    if (!receiver_ns.empty())
      run_program({"ip", "netns", "del", receiver_ns}, kCommandTimeoutMs);
  }

  static bool ip(const std::vector<std::string> &args, std::string &error)
  {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv, kCommandTimeoutMs);
    if (r.status != 0) {
      for (const std::string &a : argv)
        error += a + " ";
      error += "-> " + r.err;
    }
    return r.status == 0;
  }

  bool make(const std::string &name, std::string &error)
  {
    const std::string tag = std::to_string(getpid() % 100000);
    sender_ns = "rxnet" + name + "s" + tag;
    receiver_ns = "rxnet" + name + "r" + tag;
    if (!ip({"netns", "add", sender_ns}, error) || !ip({"netns", "add", receiver_ns}, error))
      return false;
    for (const std::string &ns : {sender_ns, receiver_ns})
      if (!ip({"-n", ns, "link", "set", "lo", "up"}, error))
        return false;
    for (int i = 0; i < 2; ++i) {
      veth[i] = "rx" + std::to_string(i) + name.substr(0, 3) + tag;
      const std::string peer = veth[i] + "r";
      const std::string net = "10.77." + std::to_string(i + 1) + ".";
      if (!ip({"-n", sender_ns, "link", "add", veth[i], "type", "veth", "peer", "name", peer, "netns", receiver_ns},
              error) ||
          !ip({"-n", sender_ns, "addr", "add", net + "1/24", "dev", veth[i]}, error) ||
          !ip({"-n", receiver_ns, "addr", "add", net + "2/24", "dev", peer}, error) ||
          !ip({"-n", sender_ns, "link", "set", veth[i], "up"}, error) ||
          !ip({"-n", receiver_ns, "link", "set", peer, "up"}, error))
        return false;
      // 5 Mbit/s with 20 ms each way: either link carries the 2 Mbit/s
      // stream alone.
      if (!shape(i, error))
        return false;
    }
    return true;
  }

  // The link's shaper in both directions: a token bucket of 5 Mbit/s (this
  // kernel has no netem), so either link carries the 2 Mbit/s stream alone.
  bool shape(int link, std::string &error)
  {
    for (int side = 0; side < 2; ++side) {
      const std::string &ns = side == 0 ? sender_ns : receiver_ns;
      const std::string dev = side == 0 ? veth[link] : veth[link] + "r";
      RunResult r = run_program({"ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate",
                                 "5mbit", "burst", "32kbit", "latency", "100ms"},
                                kCommandTimeoutMs);
      if (r.status != 0) {
        error = "tc on " + dev + ": " + r.err;
        return false;
      }
    }
    return true;
  }

  // Cuts the link (down on the sender's side, which takes the receiver's
  // carrier with it) or brings it back.
  bool set_link(int link, bool up, std::string &error)
  {
    return ip({"-n", sender_ns, "link", "set", veth[link], up ? "up" : "down"}, error);
  }
};

struct CutCase {
  const char *name;
  int link;     // the link cut
  int cut_ms;   // how long
  bool leaves;  // longer than libsrt's 5 s peer idle timeout: that member breaks
  const char *type = "broadcast";
};

void PrintTo(const CutCase &c, std::ostream *os)
{
  *os << c.name;
}

class ReceiverOverTwoLinks : public ::testing::TestWithParam<CutCase> {};

// A group over both links while one of them is cut (broadcast; and backup,
// whichever link is the active one, within the latency): the stream
// reaches the local listener byte for byte, the cut member's leaving (when
// the cut outlasts libsrt's idle timeout) has its line, and the receiver
// goes on.
TEST_P(ReceiverOverTwoLinks, CutOfOneLinkLosesNothing)
{
  const CutCase &c = GetParam();
  if (geteuid() != 0)
    GTEST_SKIP() << "network namespaces need root";
  TwoLinks links;
  std::string error;
  ASSERT_TRUE(links.make(c.name, error)) << error;

  TestListener player;
  ASSERT_TRUE(player.start({}, "127.0.0.1", links.receiver_ns));
  Child receiver = start_program({"ip", "netns", "exec", links.receiver_ns, KORVANTA_RECEIVER_PATH, "0.0.0.0",
                                  std::to_string(kPort), "srt://127.0.0.1:" + std::to_string(player.port), "-l",
                                  std::to_string(kLatencyMs)});
  ASSERT_TRUE(wait_for_stderr(receiver, "Listening on 0.0.0.0:", 5000)) << receiver.err;

  // 2 Mbit/s for 12 s.
  const std::string input = random_bytes(12 * 250000, 41);
  const std::string input_path = write_temp_file(std::string("netns-in-") + c.name, input);
  const std::string port = std::to_string(kPort);
  Child caller = start_program({"ip", "netns", "exec", links.sender_ns, SRT_GROUP_CALLER_PATH, "--member",
                                "10.77.1.2:" + port + "/10.77.1.1", "--member", "10.77.2.2:" + port + "/10.77.2.1",
                                "--data", input_path, "--rate", "250000", "--linger-ms", "1500", "--type", c.type});
  ASSERT_TRUE(wait_for_stderr(caller, "connected\n", 8000)) << caller.err;
  ASSERT_TRUE(wait_for_stderr(receiver, "joined from 10.77.2.1:", 5000)) << receiver.err;
  ASSERT_TRUE(wait_for_stderr(receiver, "joined from 10.77.1.1:", 5000)) << receiver.err;

  keep_running(receiver, 2000);
  ASSERT_TRUE(links.set_link(c.link, false, error)) << error;
  keep_running(receiver, c.cut_ms);
  ASSERT_TRUE(links.set_link(c.link, true, error)) << error;
  // The cut member's leave line, when the cut broke it, comes during the cut.
  EXPECT_EQ(count_occurrences(receiver.err, " left\n"), c.leaves ? 1 : 0) << receiver.err;

  RunResult sent = finish(caller, static_cast<int>(scaled_ms(30000)));
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(wait_for_stderr(receiver, "ended after " + std::to_string(input.size()) + " bytes\n", 10000))
      << receiver.err;
  ASSERT_TRUE(wait_for_file_size(player.child, player.data_path, static_cast<long>(input.size()), 10000));
  EXPECT_TRUE(read_file(player.data_path) == input) << "the stream came through with other bytes";

  EXPECT_EQ(count_occurrences(receiver.err, "Group @"), 1) << receiver.err;
  RunResult end = stop_child(receiver, SIGTERM, static_cast<int>(scaled_ms(6000)));
  EXPECT_EQ(end.status, 0) << end.err;
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverOverTwoLinks,
                         ::testing::Values(CutCase{"cutA", 0, 3000, false}, CutCase{"cutB", 1, 3000, false},
                                           CutCase{"longA", 0, 7000, true},
                                           CutCase{"backupA", 0, 3000, false, "backup"},
                                           CutCase{"backupB", 1, 3000, false, "backup"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
