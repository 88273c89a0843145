// The receiver's command line, its destination syntax and the member lines' bookkeeping, as tables.
#include "receiver_options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "group_listener.hpp"

namespace {

ReceiverOptionsResult parse(std::vector<std::string> args)
{
  static std::vector<std::string> kept;
  kept = std::move(args);
  kept.insert(kept.begin(), "korvanta-receiver");
  static std::vector<char *> argv;
  argv.clear();
  for (std::string &a : kept)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_receiver_options(static_cast<int>(kept.size()), argv.data());
}

struct TargetCase {
  const char *text;
  bool ok;
  HandOnKind kind;
  const char *address;
  int port;
};

TEST(HandOnTarget, Table)
{
  const TargetCase cases[] = {
      {"udp://127.0.0.1:5000", true, HandOnKind::udp, "127.0.0.1", 5000},
      {"srt://127.0.0.1:9000", true, HandOnKind::srt, "127.0.0.1", 9000},
      {"udp://localhost:1", true, HandOnKind::udp, "127.0.0.1", 1},
      {"srt://10.0.0.2:65535", true, HandOnKind::srt, "10.0.0.2", 65535},
      {"udp://127.0.0.1:0", false, HandOnKind::udp, "", 0},
      {"udp://127.0.0.1:65536", false, HandOnKind::udp, "", 0},
      {"udp://127.0.0.1:50x0", false, HandOnKind::udp, "", 0},
      {"udp://127.0.0.1:-5", false, HandOnKind::udp, "", 0},
      {"udp://127.0.0.1", false, HandOnKind::udp, "", 0},
      {"udp://:5000", false, HandOnKind::udp, "", 0},
      {"udp://example.org:5000", false, HandOnKind::udp, "", 0}, // never a name server
      {"rtp://127.0.0.1:5000", false, HandOnKind::udp, "", 0},
      {"127.0.0.1:5000", false, HandOnKind::udp, "", 0},
      {"", false, HandOnKind::udp, "", 0},
  };
  for (const TargetCase &c : cases) {
    HandOnTarget t;
    t.port = -7;
    EXPECT_EQ(parse_hand_on_target(c.text, t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t.kind, c.kind) << c.text;
      EXPECT_EQ(t.address, c.address) << c.text;
      EXPECT_EQ(t.port, c.port) << c.text;
    } else {
      EXPECT_EQ(t.port, -7) << "written on failure: " << c.text;
    }
  }
}

struct LineCase {
  std::vector<std::string> args;
  OptionsOutcome outcome;
  const char *message_part; // in the message, for usage
};

TEST(ReceiverOptions, Table)
{
  const LineCase cases[] = {
      {{"0.0.0.0", "9000", "udp://127.0.0.1:5000"}, OptionsOutcome::run, ""},
      {{"0.0.0.0", "9000", "udp://127.0.0.1:5000", "-l", "500"}, OptionsOutcome::run, ""},
      {{"-v"}, OptionsOutcome::version, ""},
      {{"-l", "50", "-v"}, OptionsOutcome::usage, "latency must be between 100 and 10000"},
      {{"0.0.0.0", "9000"}, OptionsOutcome::usage, ""},
      {{"0.0.0.0", "9000", "udp://127.0.0.1:5000", "extra"}, OptionsOutcome::usage, ""},
      {{"0.0.0.0", "9000", "udp://127.0.0.1:5000", "-l", "99"}, OptionsOutcome::usage, "latency"},
      {{"0.0.0.0", "9000", "udp://127.0.0.1:5000", "-l", "10001"}, OptionsOutcome::usage, "latency"},
      {{"0.0.0.0", "9000", "udp://127.0.0.1:5000", "-l", "2000ms"}, OptionsOutcome::usage, "latency"},
      {{"0.0.0.0", "9000", "udp://127.0.0.1:5000", "-l", "99", "-l", "200"}, OptionsOutcome::run, ""},
      {{"0.0.0.0", "0", "udp://127.0.0.1:5000"}, OptionsOutcome::usage, "listening port"},
      {{"0.0.0.0", "9x", "udp://127.0.0.1:5000"}, OptionsOutcome::usage, "listening port"},
      {{"any", "9000", "udp://127.0.0.1:5000"}, OptionsOutcome::usage, "listening address"},
      {{"0.0.0.0", "9000", "tcp://127.0.0.1:5000"}, OptionsOutcome::usage, "destination must be"},
      {{"0.0.0.0", "9000", "udp://127.0.0.1:5000", "-x"}, OptionsOutcome::usage, "invalid option -- 'x'"},
      {{"0.0.0.0", "9000", "udp://127.0.0.1:5000", "-k"}, OptionsOutcome::usage, "requires an argument -- 'k'"},
      {{"0.0.0.0", "9000", "udp://127.0.0.1:5000", "-\x1b"}, OptionsOutcome::usage, "-- '\\x1b'"},
  };
  for (const LineCase &c : cases) {
    ReceiverOptionsResult r = parse(c.args);
    std::string shown;
    for (const std::string &a : c.args)
      shown += a + " ";
    EXPECT_EQ(r.outcome, c.outcome) << shown;
    EXPECT_NE(r.message.find(c.message_part), std::string::npos) << shown << " -> " << r.message;
  }
}

TEST(ReceiverOptions, StreamIdAndPassphraseLastOneWins)
{
  ReceiverOptionsResult r = parse({"-s", "a", "-S", "/f", "0.0.0.0", "9000", "srt://127.0.0.1:9001", "-k", "/p"});
  ASSERT_EQ(r.outcome, OptionsOutcome::run);
  EXPECT_EQ(r.options.streamid, nullptr);
  EXPECT_STREQ(r.options.streamid_filename, "/f");
  EXPECT_STREQ(r.options.passphrase_filename, "/p");
  EXPECT_EQ(r.options.target.kind, HandOnKind::srt);
  EXPECT_EQ(r.options.listen_port, 9000);
  r = parse({"-S", "/f", "-s", "b", "0.0.0.0", "9000", "srt://127.0.0.1:9001"});
  ASSERT_EQ(r.outcome, OptionsOutcome::run);
  EXPECT_STREQ(r.options.streamid, "b");
  EXPECT_EQ(r.options.streamid_filename, nullptr);
}

TEST(MemberChanges, JoinsAndLeavesById)
{
  const std::vector<ReceiverMember> a = {{1, "10.0.0.1:1"}, {2, "10.0.0.2:1"}};
  const std::vector<ReceiverMember> b = {{2, "10.0.0.2:1"}, {3, "10.0.0.1:2"}};
  MemberChanges c = member_changes(a, b);
  ASSERT_EQ(c.left.size(), 1u);
  EXPECT_EQ(c.left[0].id, 1);
  ASSERT_EQ(c.joined.size(), 1u);
  EXPECT_EQ(c.joined[0].id, 3);
  EXPECT_EQ(c.joined[0].peer, "10.0.0.1:2");
  c = member_changes(a, a);
  EXPECT_TRUE(c.left.empty());
  EXPECT_TRUE(c.joined.empty());
  c = member_changes({}, a);
  EXPECT_EQ(c.joined.size(), 2u);
  c = member_changes(a, {});
  EXPECT_EQ(c.left.size(), 2u);
}

} // namespace
