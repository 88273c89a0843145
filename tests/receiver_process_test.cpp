// The real korvanta-receiver against the group caller on loopback: what it hands on, what it refuses, how it ends.
#include <atomic>
#include <csignal>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "srt_test_util.hpp"
#include "test_support.hpp"

namespace {

// The receiver's latency in these tests: the shortest it takes, so that
// each payload is handed on soon. The caller keeps its connection longer
// than that after its last payload: what is not yet due when the group
// ends is never handed out (libsrt drops it with the connection).
constexpr int kLatencyMs = 150;
constexpr int kLingerMs = 800;

// A UDP player on 127.0.0.1: every datagram it gets, in order.
struct UdpSink {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::string bytes;
  size_t datagrams = 0;
  std::thread reader;

  UdpSink()
  {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
    reader = std::thread([this] {
      char buf[2048];
      while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
          continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          std::lock_guard<std::mutex> g(lock);
          bytes.append(buf, static_cast<size_t>(n));
          ++datagrams;
        }
      }
    });
  }
  ~UdpSink()
  {
    stop.store(true);
    reader.join();
    close(fd);
  }
  std::string taken()
  {
    std::lock_guard<std::mutex> g(lock);
    return bytes;
  }
  // Waits until at least size bytes came; false on timeout.
  bool wait_for(size_t size, int timeout_ms)
  {
    const long until = now_ms() + scaled_ms(timeout_ms);
    while (now_ms() < until) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (bytes.size() >= size)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

std::string random_bytes(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s)
    c = static_cast<char>(gen());
  return s;
}

// A running receiver on a free port of 127.0.0.1.
struct Receiver {
  Child child;
  int port = 0;

  bool start(const std::string &destination, const std::vector<std::string> &extra = {})
  {
    port = free_udp_port();
    std::vector<std::string> argv{KORVANTA_RECEIVER_PATH, "127.0.0.1", std::to_string(port), destination,
                                  "-l", std::to_string(kLatencyMs)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = start_program(argv);
    return wait_for_stderr(child, "Listening on 127.0.0.1:" + std::to_string(port), 5000);
  }
  std::string member() const { return "127.0.0.1:" + std::to_string(port); }
};

RunResult run_caller(const std::vector<std::string> &args, int timeout_ms = 30000)
{
  std::vector<std::string> argv{SRT_GROUP_CALLER_PATH, "--linger-ms", std::to_string(kLingerMs)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, static_cast<int>(scaled_ms(timeout_ms)));
}

Child start_caller(const std::vector<std::string> &args)
{
  std::vector<std::string> argv{SRT_GROUP_CALLER_PATH, "--linger-ms", std::to_string(kLingerMs)};
  argv.insert(argv.end(), args.begin(), args.end());
  return start_program(argv);
}

struct HandOnCase {
  const char *name;
  bool srt_destination;
  int members; // 0: a single socket
  const char *type = "broadcast";
};

void PrintTo(const HandOnCase &c, std::ostream *os)
{
  *os << c.name;
}

class HandOn : public ::testing::TestWithParam<HandOnCase> {};

// What the caller sent is what the player gets, byte for byte and in order,
// with one line per member that joined and left and one for the ending.
TEST_P(HandOn, ByteExact)
{
  const HandOnCase &c = GetParam();
  const std::string input = random_bytes(600 * 1316 + 77, 7);
  const std::string input_path = write_temp_file(std::string("in-") + c.name, input);

  UdpSink sink;
  TestListener player;
  std::string destination = "udp://127.0.0.1:" + std::to_string(sink.port);
  if (c.srt_destination) {
    ASSERT_TRUE(player.start());
    destination = "srt://127.0.0.1:" + std::to_string(player.port);
  }
  Receiver receiver;
  ASSERT_TRUE(receiver.start(destination)) << receiver.child.err;

  std::vector<std::string> args{"--data", input_path, "--rate", "1500000"};
  if (c.members == 0) {
    args.insert(args.end(), {"--single", "--member", receiver.member()});
  } else {
    for (int i = 0; i < c.members; ++i)
      args.insert(args.end(), {"--member", receiver.member()});
    args.insert(args.end(), {"--type", c.type});
  }
  RunResult caller = run_caller(args);
  ASSERT_EQ(caller.status, 0) << caller.err;
  const std::string ended = c.members == 0 ? " ended after " + std::to_string(input.size()) + " bytes\n"
                                           : "ended after " + std::to_string(input.size()) + " bytes\n";
  ASSERT_TRUE(wait_for_stderr(receiver.child, ended, 10000)) << receiver.child.err;

  if (c.srt_destination) {
    ASSERT_TRUE(wait_for_file_size(player.child, player.data_path, static_cast<long>(input.size()), 10000));
    EXPECT_TRUE(read_file(player.data_path) == input) << "the local SRT listener got other bytes";
  } else {
    ASSERT_TRUE(sink.wait_for(input.size(), 10000)) << sink.taken().size();
    EXPECT_TRUE(sink.taken() == input) << "the UDP player got other bytes";
  }
  if (c.members == 0) {
    EXPECT_EQ(count_occurrences(receiver.child.err, "Caller @"), 2) << receiver.child.err;
    EXPECT_NE(receiver.child.err.find(" connected from 127.0.0.1:"), std::string::npos);
  } else {
    EXPECT_EQ(count_occurrences(receiver.child.err, " joined from 127.0.0.1:"), c.members) << receiver.child.err;
    EXPECT_EQ(count_occurrences(receiver.child.err, " left\n"), c.members) << receiver.child.err;
    EXPECT_EQ(count_occurrences(receiver.child.err, "Group @"), 1) << receiver.child.err;
  }
  EXPECT_EQ(receiver.child.err.find("libsrt:"), std::string::npos) << receiver.child.err;
  RunResult end = stop_child(receiver.child, SIGTERM, static_cast<int>(scaled_ms(6000)));
  EXPECT_EQ(end.status, 0) << end.err;
}

INSTANTIATE_TEST_SUITE_P(Receiver, HandOn,
                         ::testing::Values(HandOnCase{"udp_group_of_two", false, 2},
                                           HandOnCase{"udp_single", false, 0},
                                           HandOnCase{"srt_group_of_two", true, 2},
                                           HandOnCase{"srt_single", true, 0},
                                           HandOnCase{"udp_group_of_three", false, 3},
                                           HandOnCase{"udp_backup_group_of_two", false, 2, "backup"},
                                           HandOnCase{"srt_backup_group_of_two", true, 2, "backup"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
  const char *name;
  std::vector<std::string> caller_args;
  const char *line; // the receiver's line, after "Refused a caller from 127.0.0.1:PORT: "
};

// A caller with a wrong passphrase or stream ID is refused with one line, and
// the receiver goes on: the right caller after each of them is handed on.
TEST(Receiver, RefusesWrongCallersAndGoesOn)
{
  const std::string pass = write_temp_file("pass", "correct horse battery\n");
  const std::string wrong = write_temp_file("wrong-pass", "not the one at all\n");
  const std::string streamid = write_temp_file("streamid", "#!::r=live/cam1,m=publish\n");
  chmod(pass.c_str(), 0600);
  chmod(wrong.c_str(), 0600);
  chmod(streamid.c_str(), 0600);
  const std::string good_id = "#!::r=live/cam1,m=publish";
  const std::string input = random_bytes(50 * 1316, 11);
  const std::string input_path = write_temp_file("refusal-in", input);

  UdpSink sink;
  Receiver receiver;
  ASSERT_TRUE(receiver.start("udp://127.0.0.1:" + std::to_string(sink.port), {"-k", pass, "-S", streamid}))
      << receiver.child.err;
  const RefusalCase cases[] = {
      {"wrong passphrase", {"--passphrase-file", wrong, "--streamid", good_id}, "the passphrase does not match"},
      {"no passphrase", {"--streamid", good_id}, "it sends without a passphrase"},
      {"wrong stream ID", {"--passphrase-file", pass, "--streamid", "#!::r=live/cam2,m=publish"},
       "the stream ID does not match"},
      {"no stream ID", {"--passphrase-file", pass}, "the stream ID does not match"},
      {"stream ID with a prefix of the right one", {"--passphrase-file", pass, "--streamid", "#!::r=live/cam1"},
       "the stream ID does not match"},
  };
  size_t expected = 0;
  for (const RefusalCase &c : cases) {
    for (bool single : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (single ? ", single socket" : ", group"));
      std::vector<std::string> args = c.caller_args;
      args.insert(args.end(), {"--member", receiver.member()});
      if (single)
        args.push_back("--single");
      RunResult refused = run_caller(args);
      EXPECT_EQ(refused.status, 1) << refused.err;
      ASSERT_TRUE(wait_for_stderr(receiver.child, std::string(": ") + c.line + "\n", 5000)) << receiver.child.err;
      EXPECT_NE(receiver.child.err.find("Refused a caller from 127.0.0.1:"), std::string::npos);
      // The next line of the receiver's comes from the right caller.
      receiver.child.err.clear();
      RunResult right = run_caller({"--passphrase-file", pass, "--streamid", good_id, "--member", receiver.member(),
                                    "--member", receiver.member(), "--data", input_path, "--rate", "4000000"});
      ASSERT_EQ(right.status, 0) << right.err;
      expected += input.size();
      ASSERT_TRUE(wait_for_stderr(receiver.child, "ended after " + std::to_string(input.size()) + " bytes\n", 10000))
          << receiver.child.err;
      receiver.child.err.clear();
    }
  }
  ASSERT_TRUE(sink.wait_for(expected, 5000));
  std::string all;
  for (size_t i = 0; i < expected / input.size(); ++i)
    all += input;
  EXPECT_TRUE(sink.taken() == all);
  RunResult end = stop_child(receiver.child, SIGTERM, static_cast<int>(scaled_ms(6000)));
  EXPECT_EQ(end.status, 0) << end.err;
}

// One connection at a time: a second group is closed with a line while the
// first one streams on, and once the first one ends the next is taken.
TEST(Receiver, SecondConnectionIsRefusedWhileOneIsReceived)
{
  const std::string input = random_bytes(100 * 1316, 13);
  const std::string input_path = write_temp_file("second-in", input);
  UdpSink sink;
  Receiver receiver;
  ASSERT_TRUE(receiver.start("udp://127.0.0.1:" + std::to_string(sink.port))) << receiver.child.err;

  Child first = start_caller({"--member", receiver.member(), "--member", receiver.member()});
  ASSERT_TRUE(wait_for_stderr(first, "connected\n", 5000)) << first.err;
  ASSERT_TRUE(wait_for_stderr(receiver.child, " joined from ", 5000)) << receiver.child.err;

  for (bool single : {false, true}) {
    std::vector<std::string> args{"--member", receiver.member(), "--data", input_path, "--rate", "4000000"};
    if (single)
      args.push_back("--single");
    RunResult second = run_caller(args);
    (void)second; // it may have sent into the break before it saw it
    ASSERT_TRUE(wait_for_stderr(receiver.child,
                                std::string("Refused a ") + (single ? "caller" : "group") +
                                    " from 127.0.0.1:",
                                5000))
        << receiver.child.err;
  }
  EXPECT_EQ(count_occurrences(receiver.child.err, "ended after"), 0) << receiver.child.err;
  EXPECT_TRUE(process_alive(first.pid));
  EXPECT_EQ(sink.taken().size(), 0u) << "the refused callers' bytes were handed on";

  RunResult first_end = stop_child(first, SIGTERM, static_cast<int>(scaled_ms(5000)));
  EXPECT_EQ(first_end.status, 0) << first_end.err;
  ASSERT_TRUE(wait_for_stderr(receiver.child, "ended after 0 bytes\n", 10000)) << receiver.child.err;
  RunResult next = run_caller({"--member", receiver.member(), "--data", input_path, "--rate", "4000000"});
  ASSERT_EQ(next.status, 0) << next.err;
  ASSERT_TRUE(sink.wait_for(input.size(), 10000));
  EXPECT_TRUE(sink.taken() == input);
  RunResult end = stop_child(receiver.child, SIGTERM, static_cast<int>(scaled_ms(6000)));
  EXPECT_EQ(end.status, 0) << end.err;
}

// Group after group: each ending has its line with its own byte count, and
// the receiver is still listening after the last one and ends on SIGTERM.
// The caller pauses between its groups as a restarting sender does: a
// second group of the same process at once after its close sometimes comes
// apart into single-member groups on libsrt's side.
TEST(Receiver, RepeatedGroupEndings)
{
  constexpr int kEndings = 25;
  const std::string input = random_bytes(20 * 1316 + 5, 17);
  const std::string input_path = write_temp_file("repeat-in", input);
  UdpSink sink;
  Receiver receiver;
  ASSERT_TRUE(receiver.start("udp://127.0.0.1:" + std::to_string(sink.port))) << receiver.child.err;
  RunResult caller = run_caller({"--member", receiver.member(), "--member", receiver.member(), "--data", input_path,
                                 "--rate", "8000000", "--repeat", std::to_string(kEndings), "--pause-ms", "300"},
                                120000);
  ASSERT_EQ(caller.status, 0) << caller.err;
  ASSERT_TRUE(sink.wait_for(input.size() * kEndings, 10000)) << sink.taken().size();
  const long until = now_ms() + scaled_ms(10000);
  while (count_occurrences(receiver.child.err, "Group @") < kEndings && now_ms() < until)
    keep_running(receiver.child, 50);
  EXPECT_EQ(count_occurrences(receiver.child.err, "ended after " + std::to_string(input.size()) + " bytes\n"),
            kEndings)
      << receiver.child.err;
  EXPECT_EQ(count_occurrences(receiver.child.err, " joined from "), 2 * kEndings);
  std::string all;
  for (int i = 0; i < kEndings; ++i)
    all += input;
  EXPECT_TRUE(sink.taken() == all);
  RunResult end = stop_child(receiver.child, SIGTERM, static_cast<int>(scaled_ms(6000)));
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.err.find("Ending on SIGTERM\n"), std::string::npos);
}

// Members that leave and join while the stream goes on, one of them always
// standing: a line for each, and the stream handed on byte for byte.
TEST(Receiver, MembersLeaveAndJoinWhileTheStreamGoesOn)
{
  const std::string input = random_bytes(1000 * 1316, 19); // 5 s at 2 Mbit/s
  const std::string input_path = write_temp_file("cycle-in", input);
  UdpSink sink;
  Receiver receiver;
  ASSERT_TRUE(receiver.start("udp://127.0.0.1:" + std::to_string(sink.port))) << receiver.child.err;
  RunResult caller = run_caller({"--member", receiver.member(), "--member", receiver.member(), "--data", input_path,
                                 "--rate", "260000", "--cycle-ms", "800"},
                                60000);
  ASSERT_EQ(caller.status, 0) << caller.err;
  const int closed = count_occurrences(caller.err, " closed\n");
  ASSERT_GE(closed, 3) << caller.err;
  ASSERT_TRUE(wait_for_stderr(receiver.child, "ended after " + std::to_string(input.size()) + " bytes\n", 10000))
      << receiver.child.err;
  // Each closed member left, each added one joined, besides the two of the
  // start and their leaving at the end.
  EXPECT_GE(count_occurrences(receiver.child.err, " left\n"), closed + 1) << receiver.child.err;
  EXPECT_GE(count_occurrences(receiver.child.err, " joined from "), 2 + count_occurrences(caller.err, " added\n"))
      << receiver.child.err;
  ASSERT_TRUE(sink.wait_for(input.size(), 5000));
  EXPECT_TRUE(sink.taken() == input);
  RunResult end = stop_child(receiver.child, SIGTERM, static_cast<int>(scaled_ms(6000)));
  EXPECT_EQ(end.status, 0) << end.err;
}

class Signals : public ::testing::TestWithParam<int> {};

// SIGINT and SIGTERM end the receiver with its line and status 0, a group
// being received or not.
TEST_P(Signals, EndCleanly)
{
  const int sig = GetParam();
  const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
  for (bool with_group : {false, true}) {
    SCOPED_TRACE(with_group ? "with a group" : "idle");
    UdpSink sink;
    Receiver receiver;
    ASSERT_TRUE(receiver.start("udp://127.0.0.1:" + std::to_string(sink.port))) << receiver.child.err;
    Child caller;
    if (with_group) {
      caller = start_caller({"--member", receiver.member(), "--member", receiver.member()});
      ASSERT_TRUE(wait_for_stderr(receiver.child, " joined from ", 5000)) << receiver.child.err;
    }
    ASSERT_TRUE(wait_for_signal_handler(receiver.child, sig, 5000));
    RunResult end = stop_child(receiver.child, sig, static_cast<int>(scaled_ms(6000)));
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.err.find("Ending on " + name + "\n"), std::string::npos) << end.err;
    if (with_group) {
      EXPECT_TRUE(end.err.find("ended after 0 bytes\n") != std::string::npos) << end.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Receiver, Signals, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

// Whatever lands on the listening port (datagrams of noise, some dressed as
// SRT control packets; a caller that vanishes mid-stream) neither ends nor
// wedges the receiver: the next caller is handed on byte for byte.
TEST(Receiver, HostilePeersDoNotStopIt)
{
  const std::string input = random_bytes(200 * 1316, 23);
  const std::string input_path = write_temp_file("hostile-in", input);
  UdpSink sink;
  Receiver receiver;
  ASSERT_TRUE(receiver.start("udp://127.0.0.1:" + std::to_string(sink.port))) << receiver.child.err;

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(receiver.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::mt19937 gen(29);
  for (int i = 0; i < 3000; ++i) {
    std::string d = random_bytes(1 + gen() % 1500, static_cast<unsigned>(i));
    if (i % 3 == 0 && d.size() >= 16) {
      d[0] = static_cast<char>(0x80); // the control bit: a handshake, an ack, a shutdown of nobody
      d[1] = static_cast<char>(gen() % 8);
      memset(&d[12], 0, 4); // to socket 0, the listener's own
    }
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  close(fd);

  // A caller that is killed while it streams: its group ends when libsrt
  // gives up on the silent peer.
  Child vanishing = start_caller({"--member", receiver.member(), "--member", receiver.member(), "--data", input_path,
                                  "--rate", "100000"});
  ASSERT_TRUE(wait_for_stderr(receiver.child, " joined from ", 5000)) << receiver.child.err;
  keep_running(receiver.child, 500);
  vanishing.send_signal(SIGKILL);
  finish(vanishing, 2000);
  ASSERT_TRUE(wait_for_stderr(receiver.child, "Group @", 15000)) << receiver.child.err;
  EXPECT_TRUE(process_alive(receiver.child.pid));

  const size_t before = sink.taken().size();
  RunResult good = run_caller({"--member", receiver.member(), "--data", input_path, "--rate", "4000000"});
  ASSERT_EQ(good.status, 0) << good.err;
  ASSERT_TRUE(sink.wait_for(before + input.size(), 10000));
  EXPECT_TRUE(sink.taken().substr(before) == input);
  RunResult end = stop_child(receiver.child, SIGTERM, static_cast<int>(scaled_ms(6000)));
  EXPECT_EQ(end.status, 0) << end.err;
}

struct StartFaultCase {
  const char *name;
  std::vector<std::string> args;
  const char *line;
};

// What the receiver refuses at start: one line (and the usage text for the
// command line's faults), status 1.
TEST(Receiver, StartFaults)
{
  const std::string dir = scratch_dir();
  const std::string short_pass = write_temp_file("short-pass", "short\n");
  const std::string empty_id = write_temp_file("empty-id", "\n");
  const StartFaultCase cases[] = {
      {"no destination", {"127.0.0.1", "9000"}, "Syntax: korvanta-receiver ADDR PORT DESTINATION"},
      {"bad destination", {"127.0.0.1", "9000", "file:///tmp/x"}, "The destination must be udp://HOST:PORT"},
      {"passphrase file missing", {"127.0.0.1", "9000", "udp://127.0.0.1:9", "-k", dir + "/none"},
       "Failed to read the passphrase file "},
      {"passphrase file a directory", {"127.0.0.1", "9000", "udp://127.0.0.1:9", "-k", dir},
       "not a regular file"},
      {"passphrase too short", {"127.0.0.1", "9000", "udp://127.0.0.1:9", "-k", short_pass},
       "must be 10 to 79 bytes long"},
      {"stream ID file empty", {"127.0.0.1", "9000", "udp://127.0.0.1:9", "-S", empty_id},
       "The stream ID in "},
      {"stream ID too long", {"127.0.0.1", "9000", "udp://127.0.0.1:9", "-s", std::string(513, 'x')},
       "The stream ID must be at most 512 bytes long"},
  };
  for (const StartFaultCase &c : cases) {
    std::vector<std::string> argv{KORVANTA_RECEIVER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(argv, static_cast<int>(scaled_ms(10000)));
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.name << ": " << r.err;
  }

  // A port that another process holds.
  UdpSink holder;
  RunResult taken = run_program({KORVANTA_RECEIVER_PATH, "127.0.0.1", std::to_string(holder.port),
                                 "udp://127.0.0.1:9"},
                                static_cast<int>(scaled_ms(10000)));
  EXPECT_EQ(taken.status, 1) << taken.err;
  EXPECT_NE(taken.err.find("Failed to listen on 127.0.0.1:" + std::to_string(holder.port) + ": "), std::string::npos)
      << taken.err;

  RunResult version = run_program({KORVANTA_RECEIVER_PATH, "-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_FALSE(version.out.empty());
}

// The local SRT listener may come later than the receiver, and go and come
// back: the receiver tries again every second with one line per outage, and
// what arrives while the listener is there is handed on.
TEST(Receiver, LocalSrtListenerComesAndGoes)
{
  const int player_port = free_udp_port();
  Receiver receiver;
  ASSERT_TRUE(receiver.start("srt://127.0.0.1:" + std::to_string(player_port))) << receiver.child.err;
  ASSERT_TRUE(wait_for_stderr(receiver.child, "Handing on to srt://127.0.0.1:" + std::to_string(player_port) +
                                                  " failed: ",
                              8000))
      << receiver.child.err;
  keep_running(receiver.child, 2500);
  EXPECT_EQ(count_occurrences(receiver.child.err, " failed: "), 1) << "one line per outage: " << receiver.child.err;

  TestListener player;
  ASSERT_TRUE(player.start({"--port", std::to_string(player_port)}));
  ASSERT_TRUE(wait_for_stderr(receiver.child, "Handing on to srt://127.0.0.1:" + std::to_string(player_port) + "\n",
                              8000))
      << receiver.child.err;
  const std::string input = random_bytes(100 * 1316, 31);
  const std::string input_path = write_temp_file("late-player-in", input);
  RunResult caller = run_caller({"--member", receiver.member(), "--data", input_path, "--rate", "4000000"});
  ASSERT_EQ(caller.status, 0) << caller.err;
  ASSERT_TRUE(wait_for_file_size(player.child, player.data_path, static_cast<long>(input.size()), 10000));
  EXPECT_TRUE(read_file(player.data_path) == input);
  RunResult end = stop_child(receiver.child, SIGTERM, static_cast<int>(scaled_ms(6000)));
  EXPECT_EQ(end.status, 0) << end.err;
}

} // namespace

namespace {

// Under valgrind: a group, a refused caller and the end on SIGTERM leave no
// memory lost for good and no invalid access (what a long run would pile up).
TEST(Receiver, NoLeaksUnderValgrind)
{
  // Empty in a sanitizer's build, which valgrind cannot run.
  const std::string valgrind = KORVANTA_VALGRIND;
  if (valgrind.empty())
    GTEST_SKIP() << "no valgrind for this build";
  const std::string pass = write_temp_file("valgrind-pass", "correct horse battery\n");
  const std::string wrong = write_temp_file("valgrind-wrong", "not the one at all\n");
  chmod(pass.c_str(), 0600);
  chmod(wrong.c_str(), 0600);
  const std::string input = random_bytes(100 * 1316, 37);
  const std::string input_path = write_temp_file("valgrind-in", input);
  UdpSink sink;
  const int port = free_udp_port();
  Child receiver = start_program({valgrind, "--leak-check=full", "--errors-for-leak-kinds=definite",
                                  "--error-exitcode=9", "-q",
                                  "--suppressions=" KORVANTA_SOURCE_DIR "/tests/receiver_valgrind.supp",
                                  KORVANTA_RECEIVER_PATH, "127.0.0.1",
                                  std::to_string(port), "udp://127.0.0.1:" + std::to_string(sink.port), "-l",
                                  std::to_string(kLatencyMs), "-k", pass});
  ASSERT_TRUE(wait_for_stderr(receiver, "Listening on ", 30000)) << receiver.err;
  const std::string member = "127.0.0.1:" + std::to_string(port);
  RunResult refused = run_caller({"--member", member, "--passphrase-file", wrong}, 60000);
  EXPECT_EQ(refused.status, 1) << refused.err;
  ASSERT_TRUE(wait_for_stderr(receiver, "the passphrase does not match\n", 10000));
  EXPECT_EQ(count_occurrences(receiver.err, "Refused a caller"), 1) << "one line per refused caller";
  RunResult caller = run_caller({"--member", member, "--member", member, "--passphrase-file", pass, "--data",
                                 input_path, "--rate", "2000000", "--linger-ms", "1500"},
                                60000);
  ASSERT_EQ(caller.status, 0) << caller.err;
  ASSERT_TRUE(wait_for_stderr(receiver, "ended after " + std::to_string(input.size()) + " bytes\n", 20000))
      << receiver.err;
  RunResult end = stop_child(receiver, SIGTERM, static_cast<int>(scaled_ms(30000)));
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_TRUE(sink.taken() == input);
}

} // namespace
