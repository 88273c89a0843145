// korvanta over a socket group on loopback, against the tests' group listener: what holds for one socket holds
// for the group (latency, passphrase, stream ID, the retry lines, the watchdog, the orderly end, the forced exit).
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "srt_group_support.hpp"
#include "test_support.hpp"

namespace {

// Two members to the one listener, each from its own local address.
std::vector<std::string> two_members(int port)
{
  const std::string p = std::to_string(port);
  return {"-m", "127.0.0.1," + p + ",127.0.0.1", "-m", "127.0.0.1," + p + ",127.0.0.2"};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string member_name(int number, int port, const std::string &via)
{
  return "member " + std::to_string(number) + " (127.0.0.1:" + std::to_string(port) + " via " + via + ")";
}

// A live-paced input of random bytes.
PacedInput live_input(const std::string &name, int seconds)
{
  return paced_input(name, 2000, seconds);
}

} // namespace

// The negotiated latency is the listener's when it asks for more, as for
// one socket, and every byte of the stream is handed out.
TEST(Group, NegotiatesTheLatencyAndDeliversEveryByte)
{
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  GroupListener listener;
  ASSERT_TRUE(listener.start("", {"--latency", "700"})) << listener.child.err;
  PacedInput in = live_input("group-latency", 3);
  RunResult r = run_korvanta(with({in.pipeline, "-l", "300"}, two_members(listener.port)), 30000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("SRT group " + member_name(1, listener.port, "127.0.0.1") + " connected. Negotiated latency: 700 ms\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("SRT group " + member_name(2, listener.port, "127.0.0.2") + " connected. Negotiated latency: 700 ms\n"),
            std::string::npos) << r.err;
  ASSERT_TRUE(wait_for_stderr(listener.child, "connection closed (", 5000)) << listener.child.err;
  EXPECT_TRUE(read_file(listener.data_path) == in.bytes) << bytes_in_file(listener.data_path) << " of " << in.bytes.size();
}

// The passphrase (-k) and the stream ID (-S) reach the listener through
// the group, and a wrong passphrase is named in each member's retry line.
TEST(Group, PassphraseAndStreamIdReachTheListener)
{
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  std::string pass = write_temp_file("group-pass", "a group passphrase\n");
  chmod(pass.c_str(), 0600);
  std::string sid = write_temp_file("group-sid", "#!::r=live/board7,m=publish\n");
  chmod(sid.c_str(), 0600);
  std::string streamid_path = scratch_dir() + "/group-streamid";
  GroupListener listener;
  ASSERT_TRUE(listener.start("", {"--passphrase-file", pass, "--streamid", streamid_path})) << listener.child.err;
  PacedInput in = live_input("group-secure", 2);
  RunResult r = run_korvanta(with({in.pipeline, "-k", pass, "-S", sid, "-l", "200"}, two_members(listener.port)), 30000);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(wait_for_stderr(listener.child, "connection closed (", 5000)) << listener.child.err;
  EXPECT_TRUE(read_file(listener.data_path) == in.bytes);
  EXPECT_EQ(read_file(streamid_path), "#!::r=live/board7,m=publish");

  std::string wrong = write_temp_file("group-pass-wrong", "another passphrase\n");
  chmod(wrong.c_str(), 0600);
  Child k = start_korvanta(with({in.pipeline, "-k", wrong, "-l", "200"}, two_members(listener.port)));
  const std::string line = "Failed to connect SRT group " + member_name(2, listener.port, "127.0.0.2") +
                           ": wrong passphrase. Retrying...\n";
  EXPECT_TRUE(wait_for_stderr(k, line, 8000)) << k.err;
  RunResult refused = stop_child(k, SIGTERM, 5000);
  EXPECT_EQ(refused.err.find(" connected. Negotiated"), std::string::npos) << refused.err;
}

// Without a listener each member's attempts fail with one line each, in
// libsrt's rhythm (3 s and the pause): neither a flood nor silence.
TEST(Group, EachMemberRetriesWithOneLinePerAttempt)
{
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  int port = free_udp_port();
  PacedInput in = live_input("group-retry", 2);
  Child k = start_korvanta(with({in.pipeline, "-l", "200"}, two_members(port)));
  const std::string first = "Failed to connect SRT group " + member_name(1, port, "127.0.0.1") +
                            ": connection timed out. Retrying...\n";
  ASSERT_TRUE(wait_for_stderr(k, first, 8000)) << k.err;
  // Not scaled: the rhythm is the behaviour's own figure.
  keep_running(k, 7000);
  RunResult r = stop_child(k, SIGTERM, 5000);
  // SIGTERM during the attempts ends the process by its default action, as for one socket.
  EXPECT_EQ(r.status, 128 + SIGTERM);
  for (int number : {1, 2}) {
    const std::string via = number == 1 ? "127.0.0.1" : "127.0.0.2";
    int lines = count_occurrences(r.err, "Failed to connect SRT group " + member_name(number, port, via));
    EXPECT_GE(lines, 2) << r.err;
    EXPECT_LE(lines, 4) << r.err;
  }
}

// A listener that stops answering ends the run through the watchdog over
// the group, with the single socket's line and within its bound.
TEST(Group, SilentListenerEndsTheRunAsForOneSocket)
{
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  GroupListener listener;
  ASSERT_TRUE(listener.start("")) << listener.child.err;
  PacedInput in = live_input("group-silent", 60);
  Child k = start_korvanta(with({in.pipeline, "-l", "200"}, two_members(listener.port)));
  ASSERT_TRUE(wait_for_file_size(k, listener.data_path, 200000, 10000)) << k.err;
  listener.child.send_signal(SIGSTOP);
  long frozen_at = now_ms();
  RunResult r = finish(k, static_cast<int>(scaled_ms(20000)));
  long ended_after = now_ms() - frozen_at;
  listener.child.send_signal(SIGCONT);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("The SRT connection timed out, exiting\n"), std::string::npos) << r.err;
  // libsrt's 5 s of silence or the 6 s watchdog, and the teardown.
  EXPECT_LT(ended_after, scaled_ms(10000)) << r.err;
}

// SIGTERM: the orderly end hands out every payload that the group took,
// then the run ends within the forced exit's bound.
TEST(Group, OrderlyEndDeliversEverythingSent)
{
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  GroupListener listener;
  ASSERT_TRUE(listener.start("")) << listener.child.err;
  PacedInput in = live_input("group-orderly", 60);
  std::string status = scratch_dir() + "/group-orderly.json";
  Child k = start_korvanta(with({in.pipeline, "-l", "1000", "-j", status}, two_members(listener.port)));
  ASSERT_TRUE(wait_for_file_size(k, listener.data_path, 500000, 10000)) << k.err;
  long term_at = now_ms();
  RunResult r = stop_child(k, SIGTERM, static_cast<int>(scaled_ms(8000)));
  long took = now_ms() - term_at;
  EXPECT_EQ(r.status, 0) << r.err;
  // The window: the latency, the RTT and the margin, under the forced exit.
  EXPECT_LT(took, scaled_ms(3500)) << r.err;
  ASSERT_TRUE(wait_for_stderr(listener.child, "connection closed (", 5000)) << listener.child.err;
  std::string received = read_file(listener.data_path);
  ASSERT_LE(received.size(), in.bytes.size());
  EXPECT_TRUE(received == in.bytes.substr(0, received.size())) << "not the stream's beginning";
  // Every payload the group sent (the status file's last count, the final
  // short one counted whole) was handed out before the close.
  std::string json = read_file(status);
  size_t at = json.find("\"sent_bytes\":");
  ASSERT_NE(at, std::string::npos) << json;
  long long sent = atoll(json.c_str() + at + 13);
  EXPECT_GE(static_cast<long long>(received.size()), sent - 1316) << json;
  EXPECT_NE(json.find("\"state\":\"ending\""), std::string::npos) << json;
}

// A listener frozen at the end: the orderly end waits no longer than its
// window, and the forced exit's bound holds.
TEST(Group, ForcedExitBoundHoldsAgainstAFrozenListener)
{
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  GroupListener listener;
  ASSERT_TRUE(listener.start("")) << listener.child.err;
  PacedInput in = live_input("group-forced", 60);
  Child k = start_korvanta(with({in.pipeline, "-l", "200"}, two_members(listener.port)));
  ASSERT_TRUE(wait_for_file_size(k, listener.data_path, 200000, 10000)) << k.err;
  listener.child.send_signal(SIGSTOP);
  long term_at = now_ms();
  RunResult r = stop_child(k, SIGTERM, static_cast<int>(scaled_ms(8000)));
  long took = now_ms() - term_at;
  listener.child.send_signal(SIGCONT);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  // 3 s at the most: the window of 200 ms latency is under the forced exit.
  EXPECT_LT(took, scaled_ms(3500)) << r.err;
}

// The status line and the status file give each member's figures; an idle
// backup member's placeholders are never shown as measurements.
TEST(Group, StatusGivesEachMemberWithoutPlaceholders)
{
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  GroupListener listener;
  ASSERT_TRUE(listener.start("")) << listener.child.err;
  PacedInput in = live_input("group-status", 60);
  std::string status = scratch_dir() + "/group-status.json";
  const std::string p = std::to_string(listener.port);
  Child k = start_korvanta({in.pipeline, "-l", "200", "-g", "backup", "-m", "127.0.0.1," + p + ",127.0.0.1,1", "-m",
                            "127.0.0.1," + p + ",127.0.0.2,9", "-j", status});
  ASSERT_TRUE(wait_for_stderr(k, "Status member 2 ", static_cast<int>(12000))) << k.err;
  keep_running(k, 200);
  RunResult r = stop_child(k, SIGTERM, 8000);
  EXPECT_EQ(r.status, 0) << r.err;
  // The heavier member sends; the other stands by, without RTT or bandwidth.
  EXPECT_NE(r.err.find("Status member 2 (127.0.0.1:" + p + " via 127.0.0.2): running, rtt "), std::string::npos) << r.err;
  size_t idle = r.err.find("Status member 1 (127.0.0.1:" + p + " via 127.0.0.1): idle, buf ");
  ASSERT_NE(idle, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(idle, r.err.find('\n', idle) - idle).find("rtt"), std::string::npos) << r.err;
  std::string json = read_file(status);
  EXPECT_NE(json.find("\"group_type\":\"backup\""), std::string::npos) << json;
  EXPECT_NE(json.find("{\"number\":1,\"destination\":\"127.0.0.1:" + p +
                      "\",\"via\":\"127.0.0.1\",\"state\":\"idle\",\"weight\":1,\"rtt_ms\":null,\"bandwidth_bps\":null,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"number\":2,\"destination\":\"127.0.0.1:" + p + "\",\"via\":\"127.0.0.2\",\"state\":\"running\",\"weight\":9,\"rtt_ms\":"),
            std::string::npos)
      << json;
}

// Each controller steps over the group with an encoder: -a delivery over
// every running member (group_delivery_step), -a buffer over the lead
// member; the status file names the controller and its last rule, and the
// stream arrives.
class GroupController : public testing::TestWithParam<const char *> {};

TEST_P(GroupController, StepsOverTheGroup)
{
  const std::string controller = GetParam();
  GroupListener listener;
  ASSERT_TRUE(listener.start("")) << listener.child.err;
  std::string pipeline = write_temp_file("group-controller-" + controller + ".pipeline",
                                         "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! "
                                         "bitraterecorder name=venc_bps ! appsink name=appsink\n");
  std::string status = scratch_dir() + "/group-controller-" + controller + ".json";
  std::vector<std::string> env{"GST_PLUGIN_PATH=" BITRATE_RECORDER_PLUGIN_DIR,
                               "GST_REGISTRY=" KORVANTA_BUILD_DIR "/gst-registry-group-controller.bin"};
  Child k = start_korvanta(with({pipeline, "-l", "200", "-a", controller, "-j", status}, two_members(listener.port)), env);
  ASSERT_TRUE(wait_for_file_size(k, listener.data_path, 300000, 15000)) << k.err;
  // Some steps, then the file of the next second.
  keep_running(k, 1500);
  std::string json = read_file(status);
  RunResult r = stop_child(k, SIGTERM, 8000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(json.find("\"controller\":\"" + controller + "\",\"rule\":\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"bitrate_bps\":"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"bitrate_bps\":null"), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(Controllers, GroupController, testing::Values("delivery", "buffer"));

#ifdef KORVANTA_RECEIVER_PATH
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace {

// A UDP port on 127.0.0.1 whose datagrams a thread of the test appends to
// a string, as a player reading udp:// would take them; it ends with the
// record.
struct UdpRecorder {
  int fd = -1;
  int port = 0;
  std::string bytes;
  std::atomic<bool> stop{false};
  std::thread reader;

  bool start()
  {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      return false;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    reader = std::thread([this] {
      char buf[2048];
      while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
          continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
          bytes.append(buf, static_cast<size_t>(n));
      }
    });
    return true;
  }

  // The record, once the thread has stopped.
  std::string take()
  {
    stop = true;
    if (reader.joinable())
      reader.join();
    return bytes;
  }

  ~UdpRecorder()
  {
    take();
    if (fd >= 0)
      close(fd);
  }
};

} // namespace

// End to end: korvanta over a group of two members, korvanta-receiver
// handing the stream on to UDP on localhost, byte for byte.
TEST(Group, EndToEndThroughTheReceiverToUdp)
{
  if (!have_elements({"filesrc", "identity", "appsink"}))
    GTEST_SKIP() << "core or app plug-ins missing";
  UdpRecorder udp;
  ASSERT_TRUE(udp.start());
  int port = free_udp_port();
  Child receiver = start_program({KORVANTA_RECEIVER_PATH, "127.0.0.1", std::to_string(port),
                                  "udp://127.0.0.1:" + std::to_string(udp.port)});
  ASSERT_TRUE(wait_for_stderr(receiver, "Listening on ", 5000)) << receiver.err;
  PacedInput in = live_input("group-end-to-end", 4);
  RunResult r = run_korvanta(with({in.pipeline, "-l", "300"}, two_members(port)), 30000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(wait_for_stderr(receiver, " ended after ", 5000)) << receiver.err;
  EXPECT_EQ(count_occurrences(receiver.err, " joined from "), 2) << receiver.err;
  RunResult rr = stop_child(receiver, SIGTERM, 5000);
  std::string got = udp.take();
  ASSERT_EQ(got.size(), in.bytes.size()) << rr.err;
  EXPECT_TRUE(got == in.bytes) << "the receiver's output differs from what reached korvanta's appsink";
}
#endif
