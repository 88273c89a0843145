// Unit tests of the SRT output: payload packing, the acknowledgement watchdog, connect_srt on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gst/check/gstharness.h>

#include "ending.hpp"
#include "orderly_end.hpp"
#include "srt_output.hpp"
#include "srt_streamid.hpp"
#include "srt_test_util.hpp"

namespace {

// payloads handed to the fake link, and how many sends to refuse
std::vector<std::string> sent;
int refuse_sends = 0;
int short_by = 0;

int record_send(void *, const char *payload, int len)
{
  if (refuse_sends > 0) {
    --refuse_sends;
    return short_by > 0 ? len - short_by : SRT_ERROR;
  }
  sent.emplace_back(payload, static_cast<size_t>(len));
  return len;
}

// A byte sequence without short repeats, so that a shifted or reordered
// stretch never compares equal.
std::string pattern(size_t n, unsigned seed = 1)
{
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

struct PackCase {
  const char *name;
  int pkt_size;
  std::vector<int> buffers;       // sizes of the buffers, in order
  std::vector<int> sends_after;   // payloads sent in total after each buffer
  int left_in_pkt;                // bytes staged at the end
};

void PrintTo(const PackCase &c, std::ostream *os) { *os << c.name; }

class PackPayloads : public ::testing::TestWithParam<PackCase> {
protected:
  void SetUp() override
  {
    sent.clear();
    refuse_sends = 0;
    short_by = 0;
  }
};

TEST_P(PackPayloads, CutsTheByteStreamIntoWholePayloads)
{
  const PackCase &c = GetParam();
  PayloadAssembly a;
  std::string all;
  for (size_t i = 0; i < c.buffers.size(); ++i) {
    std::string buf = pattern(static_cast<size_t>(c.buffers[i]), static_cast<unsigned>(i + 1));
    all += buf;
    ASSERT_TRUE(pack_payloads(a, c.pkt_size, reinterpret_cast<const uint8_t *>(buf.data()),
                              static_cast<int>(buf.size()), record_send, nullptr));
    EXPECT_EQ(static_cast<int>(sent.size()), c.sends_after[i]) << "after buffer " << i;
  }
  EXPECT_EQ(a.pkt_len, c.left_in_pkt);

  std::string joined;
  for (const auto &p : sent) {
    EXPECT_EQ(static_cast<int>(p.size()), c.pkt_size);
    joined += p;
  }
  // Everything sent is the stream's prefix, and what is staged is the rest.
  ASSERT_EQ(joined.size() + static_cast<size_t>(a.pkt_len), all.size());
  EXPECT_TRUE(joined == all.substr(0, joined.size()));
  EXPECT_EQ(std::string(a.pkt, static_cast<size_t>(a.pkt_len)), all.substr(joined.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackPayloads,
    ::testing::Values(
        PackCase{"whole_payloads", 1316, {1316, 1316, 1316}, {1, 2, 3}, 0},
        PackCase{"ts_packets", 1316, {188, 188, 188, 188, 188, 188, 188, 188, 188, 188, 188, 188, 188, 188},
                 {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2}, 0},
        PackCase{"ts_packets_reduced", 1128, {188, 188, 188, 188, 188, 188, 188, 188, 188, 188, 188, 188},
                 {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2}, 0},
        PackCase{"full_buffer_reduced", 1128, {1316, 1316}, {1, 2}, 376},
        PackCase{"large_buffer", 1316, {3000}, {2}, 368},
        PackCase{"large_then_small", 1316, {3000, 948, 1}, {2, 3, 3}, 1},
        PackCase{"empty_buffers", 1316, {0, 100, 0}, {0, 0, 0}, 100},
        PackCase{"burst_of_whole_payloads", 1316, {13160, 13160}, {10, 20}, 0},
        PackCase{"burst_after_staged_bytes", 1316, {100, 13160, 1216}, {0, 10, 11}, 0},
        PackCase{"burst_reduced", 1128, {13160, 13160}, {11, 23}, 376}),
    [](const ::testing::TestParamInfo<PackCase> &info) { return std::string(info.param.name); });

struct FailureCase {
  const char *name;
  int staged;      // bytes staged before the buffer
  int buffer;      // the buffer's size
  int taken;       // sends that succeed before the refused one
  int short_by;    // 0: the library's error value; else the send takes that much less
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class PackFailure : public ::testing::TestWithParam<FailureCase> {};

// A refused payload stays staged and goes out first with the next buffer,
// whether it was assembled in the staging buffer or sent from the buffer
// itself; the rest of the buffer whose send failed is dropped.
TEST_P(PackFailure, RefusedPayloadStaysAndIsSentFirstNextTime)
{
  const FailureCase &c = GetParam();
  sent.clear();
  refuse_sends = 0;
  short_by = 0;
  PayloadAssembly a;
  std::string stream = pattern(static_cast<size_t>(c.staged + c.buffer), 7);
  if (c.staged > 0) {
    ASSERT_TRUE(pack_payloads(a, 1316, reinterpret_cast<const uint8_t *>(stream.data()), c.staged, record_send, nullptr));
  }
  ASSERT_TRUE(sent.empty());

  // the sends before the refused one succeed, then one is refused
  struct Refuse {
    static int after(void *context, const char *payload, int len)
    {
      int &until_refused = *static_cast<int *>(context);
      if (until_refused-- == 0)
        refuse_sends = 1;
      return record_send(nullptr, payload, len);
    }
  };
  int until_refused = c.taken;
  short_by = c.short_by;
  EXPECT_FALSE(pack_payloads(a, 1316, reinterpret_cast<const uint8_t *>(stream.data()) + c.staged, c.buffer,
                             Refuse::after, &until_refused));
  ASSERT_EQ(static_cast<int>(sent.size()), c.taken);
  for (int i = 0; i < c.taken; ++i)
    EXPECT_EQ(sent[static_cast<size_t>(i)], stream.substr(static_cast<size_t>(i) * 1316, 1316)) << "payload " << i;
  EXPECT_EQ(a.pkt_len, 1316);

  // An empty buffer is enough to retry the staged payload: the next stretch
  // of the stream, not anything after it.
  EXPECT_TRUE(pack_payloads(a, 1316, nullptr, 0, record_send, nullptr));
  ASSERT_EQ(static_cast<int>(sent.size()), c.taken + 1);
  EXPECT_EQ(sent.back(), stream.substr(static_cast<size_t>(c.taken) * 1316, 1316));
  EXPECT_EQ(a.pkt_len, 0);

  std::string second = pattern(1316, 8);
  EXPECT_TRUE(pack_payloads(a, 1316, reinterpret_cast<const uint8_t *>(second.data()), 1316, record_send, nullptr));
  EXPECT_EQ(sent.back(), second);
  EXPECT_EQ(a.pkt_len, 0);
}

// The library's error value and sends that took only part of the payload;
// a payload sent from the buffer and one assembled from staged bytes.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PackFailure,
    ::testing::Values(FailureCase{"first_from_the_buffer_error", 0, 3000, 0, 0},
                      FailureCase{"first_from_the_buffer_short", 0, 3000, 0, 1},
                      FailureCase{"first_from_the_buffer_most", 0, 3000, 0, 1000},
                      FailureCase{"second_from_the_buffer", 0, 4000, 1, 0},
                      FailureCase{"assembled_from_staged_bytes", 100, 3000, 0, 0},
                      FailureCase{"from_the_buffer_after_an_assembled_one", 100, 3000, 1, 1}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

struct Tick {
  int64_t count;
  int64_t sent; // data packets sent so far
  uint64_t now;
  bool timed_out;
};

struct WatchCase {
  const char *name;
  std::vector<Tick> ticks;
};

void PrintTo(const WatchCase &c, std::ostream *os) { *os << c.name; }

class AckWatchdog : public ::testing::TestWithParam<WatchCase> {};

TEST_P(AckWatchdog, Verdicts)
{
  AckWatch state;
  const auto &ticks = GetParam().ticks;
  for (size_t i = 0; i < ticks.size(); ++i)
    EXPECT_EQ(ack_timed_out(state, ticks[i].count, ticks[i].sent, ticks[i].now), ticks[i].timed_out)
        << "tick " << i << " count " << ticks[i].count << " at " << ticks[i].now;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AckWatchdog,
    ::testing::Values(
        WatchCase{"exactly_6000_is_no_timeout",
                  {{5, 100, 1000, false}, {5, 100, 7000, false}, {5, 100, 7001, true}, {5, 100, 7021, true}}},
        // nothing sent (a source that takes its time) and so nothing acknowledged
        WatchCase{"total_that_stays_zero_never_fires",
                  {{0, 0, 1000, false}, {0, 0, 7001, false}, {0, 0, 100000, false}, {0, 0, 1000000, false}}},
        WatchCase{"resumed_acks_reset_the_reference",
                  {{5, 100, 1000, false}, {5, 100, 6900, false}, {6, 120, 6920, false}, {6, 120, 12920, false},
                   {6, 120, 12921, true}}},
        WatchCase{"first_ack_late_in_the_run_starts_the_count",
                  {{0, 0, 20, false}, {3, 10, 50000, false}, {3, 10, 56000, false}, {3, 10, 56001, true}}},
        WatchCase{"acks_every_tick_never_fire",
                  {{1, 10, 1000, false}, {2, 20, 4000, false}, {3, 30, 9000, false}, {4, 40, 15000, false},
                   {5, 50, 20999, false}}},
        WatchCase{"stalled_main_loop_fires_at_its_next_tick",
                  {{9, 100, 1000, false}, {9, 100, 30000, true}}},
        // A peer that takes data and never acknowledges any of it: the count
        // starts at the first tick that saw data sent, however much follows.
        WatchCase{"data_never_acknowledged_fires_6000_ms_after_it_went_out",
                  {{0, 0, 1000, false}, {0, 0, 5000, false}, {0, 10, 5020, false}, {0, 300, 11000, false},
                   {0, 310, 11020, false}, {0, 320, 11021, true}}},
        WatchCase{"first_ack_after_data_went_out_counts_as_a_change",
                  {{0, 10, 1000, false}, {1, 20, 1100, false}, {1, 30, 7100, false}, {1, 30, 7101, true}}}),
    [](const ::testing::TestParamInfo<WatchCase> &info) { return std::string(info.param.name); });

// What the watchdog counts as acknowledged, from libsrt's two totals.
TEST(PeerAckCount, OnlyThePeersOwnAcknowledgementsCount)
{
  const struct {
    int64_t received, sent, counted;
  } table[] = {
      {0, 0, 0},
      {57, 0, 57}, // a receiver: korvanta acknowledges nothing, as nothing comes to it
      {30, 30, 0}, // every acknowledgement was korvanta's own, sent back
      {29, 30, 0}, // the last one is still on its way back
      {40, 30, 10},
  };
  for (const auto &row : table)
    EXPECT_EQ(peer_ack_count(row.received, row.sent), row.counted) << row.received << " " << row.sent;
}

// The line of a failed send names why: a peer that had stopped answering
// (libsrt breaks the link 5 s after its last packet) reads as a timeout.
TEST(SendFailureLine, NamesThePeerThatStoppedAnswering)
{
  const std::string failed = "The SRT connection failed, exiting\n";
  const std::string timed_out = "The SRT connection timed out, exiting\n";
  const struct {
    uint64_t now, last_ack;
    const std::string &line;
  } table[] = {
      {10000, 9990, failed},            // a peer that closed: acknowledged a moment ago
      {10000, 10000 - kPeerSilentMs + 1, failed},
      {10000, 10000 - kPeerSilentMs, timed_out},
      {10000, 4900, timed_out},         // libsrt's idle timeout after the last acknowledgement
      {10000, 0, failed},               // never connected: nothing to go by
      {5000, 9000, failed},             // a reading from a later tick
  };
  for (const auto &row : table)
    EXPECT_EQ(send_failure_line(row.now, row.last_ack), row.line) << row.now << " " << row.last_ack;
}

// After shutdown began the sender must neither send nor stage what reaches
// appsink: with no socket any send would fail with GST_FLOW_ERROR, and a
// staged byte would be left for the final payload.
TEST(PacketSender, ReleasesSamplesUnsentOnceShutdownBegan)
{
  gst_init(nullptr, nullptr);
  g_autoptr(GstElementFactory) factory = gst_element_factory_find("appsink");
  if (factory == nullptr)
    GTEST_SKIP() << "appsink missing";
  GstHarness *h = gst_harness_new("appsink");
  SenderData sender;
  SrtLink link;
  install_packet_sender(h->element, sender, link);
  gst_harness_set_src_caps_str(h, "application/octet-stream");
  ASSERT_EQ(link.sock, -1);
  quit = 1;
  std::string data = pattern(3000);
  for (int i = 0; i < 3; ++i) {
    GstBuffer *buf = gst_buffer_new_memdup(data.data(), data.size());
    EXPECT_EQ(gst_harness_push(h, buf), GST_FLOW_OK) << "buffer " << i;
  }
  EXPECT_EQ(sender.assembly.pkt_len, 0) << "bytes were staged after shutdown began";
  EXPECT_EQ(sender.payloads_taken.load(), 0);
  quit = 0;
  gst_harness_teardown(h);
}

TEST(ConnectFailureReason, TextForEveryResult)
{
  const struct {
    int result;
    const char *text;
  } table[] = {
      {kConnectResolveFailed, "failed to resolve address"},
      {kConnectNoSocket, "failed to open the SRT socket"},
      {kConnectNoAddress, "unknown"},
      {kConnectNoReason, "unknown"},
      {SRT_REJ_TIMEOUT, "connection timed out"},
      {1403, "rejected by the listener: access denied (code 1403)"},
      {1409, "streamid already in use"},
      {SRT_REJ_BADSECRET, "wrong passphrase"},
      // libsrt's own reasons, from its table in srt.h
      {SRT_REJ_VERSION, "the listener's SRT version is too old for this one, or this one for it"},
      {SRT_REJ_RESOURCE, "out of resources (memory or threads)"},
      {SRT_REJ_MESSAGEAPI, "the listener uses another transmission type (transtype=file or messageapi=0)"},
      {SRT_REJ_CONGESTION, "the listener uses another congestion control (congestion=file)"},
      {SRT_REJ_FILTER, "the listener uses another packet filter"},
      // a listener's predefined codes (access_control.h) by their meaning
      {1401, "rejected by the listener: unauthorized (code 1401)"},
      {1404, "rejected by the listener: resource not found (code 1404)"},
      {SRT_REJC_PREDEFINED, "rejected by the listener: no reason given (code 1000)"},
      // and a code of its own, predefined range or user-defined, as its number
      {1410, "rejected by the listener, code 1410"},
      {2000, "rejected by the listener, code 2000"},
      // a number no table has
      {SRT_REJ_E_SIZE, "unknown reason 17"},
      {SRT_REJC_PREDEFINED - 1, "unknown reason 999"},
  };
  // Without -k; what -k changes is in srt_encryption_test.
  for (const auto &row : table)
    EXPECT_EQ(connect_failure_reason(row.result, false), row.text) << row.result;
}

// connect_srt against the test listener, in this process.
class ConnectSrt : public ::testing::Test {
protected:
  static void SetUpTestSuite() { srt_startup(); }
  // Stops libsrt's threads before the process exits.
  static void TearDownTestSuite() { srt_cleanup(); }

  void SetUp() override { link.srt_latency = kDefaultSrtLatency; }

  SrtLink link;

  void TearDown() override
  {
    if (link.sock >= 0)
      srt_close(link.sock);
    link.sock = -1;
  }

  int get_int(SRT_SOCKOPT opt)
  {
    int v = -1;
    int len = sizeof v;
    EXPECT_EQ(srt_getsockflag(link.sock, opt, &v, &len), 0);
    return v;
  }
};

TEST_F(ConnectSrt, ConnectsWithTheFixedOptions)
{
  TestListener listener;
  ASSERT_TRUE(listener.start());
  link.srt_latency = 300;
  testing::internal::CaptureStderr();
  int ret = connect_srt(link, "127.0.0.1", listener.port_text().c_str(), "cam1");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(ret, 0);
  ASSERT_GE(link.sock, 0);
  EXPECT_EQ(err, "SRT connected to 127.0.0.1:" + listener.port_text() + ". Negotiated latency: 300 ms\n");
  EXPECT_EQ(link.srt_latency, 300);

  int64_t maxbw = -1;
  int len = sizeof maxbw;
  EXPECT_EQ(srt_getsockflag(link.sock, SRTO_MAXBW, &maxbw, &len), 0);
  EXPECT_EQ(maxbw, 0);
  EXPECT_EQ(get_int(SRTO_OHEADBW), 20);
  EXPECT_EQ(get_int(SRTO_RETRANSMITALGO), 1);
  // No linger: the teardown waits for the receiver itself, and a close
  // against a dead peer must not add a wait of its own.
  linger lin{};
  len = sizeof lin;
  EXPECT_EQ(srt_getsockflag(link.sock, SRTO_LINGER, &lin, &len), 0);
  EXPECT_EQ(lin.l_onoff, 0);
  // The connect does not block, the sending does, as before.
  for (SRT_SOCKOPT opt : {SRTO_RCVSYN, SRTO_SNDSYN}) {
    bool blocking = false;
    len = sizeof blocking;
    EXPECT_EQ(srt_getsockflag(link.sock, opt, &blocking, &len), 0);
    EXPECT_TRUE(blocking) << "option " << opt;
  }
  char sid[600] = {};
  len = sizeof sid;
  EXPECT_EQ(srt_getsockflag(link.sock, SRTO_STREAMID, sid, &len), 0);
  EXPECT_EQ(std::string(sid, static_cast<size_t>(len)), "cam1");
  ASSERT_TRUE(listener.wait_for("accepted", 3000));
  EXPECT_EQ(read_file(listener.streamid_path), "cam1");
}

TEST_F(ConnectSrt, WithoutStreamIdNoneIsSet)
{
  TestListener listener;
  ASSERT_TRUE(listener.start());
  ASSERT_EQ(connect_srt(link, "127.0.0.1", listener.port_text().c_str(), nullptr), 0);
  char sid[600] = {};
  int len = sizeof sid;
  EXPECT_EQ(srt_getsockflag(link.sock, SRTO_STREAMID, sid, &len), 0);
  EXPECT_EQ(len, 0);
}

// The listener's larger latency wins; the smaller one does not lower ours.
TEST_F(ConnectSrt, ReadsBackTheNegotiatedLatency)
{
  const struct {
    int ours, theirs, agreed;
  } table[] = {{200, 1500, 1500}, {800, 100, 800}};
  for (const auto &row : table) {
    TestListener listener;
    ASSERT_TRUE(listener.start({"--latency", std::to_string(row.theirs)}));
    link.srt_latency = row.ours;
    testing::internal::CaptureStderr();
    ASSERT_EQ(connect_srt(link, "127.0.0.1", listener.port_text().c_str(), nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(link.srt_latency, row.agreed);
    EXPECT_NE(err.find("Negotiated latency: " + std::to_string(row.agreed) + " ms\n"), std::string::npos) << err;
    srt_close(link.sock);
    link.sock = -1;
  }
}

TEST_F(ConnectSrt, RejectionReturnsTheListenersReason)
{
  for (int code : {1403, 1409}) {
    TestListener listener;
    ASSERT_TRUE(listener.start({"--reject", std::to_string(code)}));
    link.srt_latency = 400;
    EXPECT_EQ(connect_srt(link, "127.0.0.1", listener.port_text().c_str(), "taken"), code);
    EXPECT_EQ(link.sock, -1);
    EXPECT_EQ(link.srt_latency, 400) << "a failed attempt keeps the requested latency";
  }
}

// A fixed option that libsrt refuses is an internal error: the process stops
// with an assertion report on the result, also in a release build. A
// negative latency (which -l never lets through) is one libsrt refuses.
TEST(ConnectSrtDeathTest, RefusedFixedOptionStopsOnAssertion)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        srt_startup();
        SrtLink link;
        link.srt_latency = -5;
        connect_srt(link, "127.0.0.1", "9", nullptr);
      },
      "connect_srt.*Assertion `ret == 0' failed");
}

TEST_F(ConnectSrt, UnknownServiceFailsToResolve)
{
  EXPECT_EQ(connect_srt(link, "127.0.0.1", "korvanta-no-such-service", nullptr), -1);
  EXPECT_EQ(link.sock, -1);
}

// True when libsrt takes streamid as a stream ID on a fresh socket (the
// library limits the length). Needs srt_startup().
static bool srt_streamid_accepted(const char *streamid)
{
  SRTSOCKET probe = srt_create_socket();
  if (probe == SRT_INVALID_SOCK)
    return false;
  bool ok = srt_setsockflag(probe, SRTO_STREAMID, streamid, static_cast<int>(strlen(streamid))) == 0;
  srt_close(probe);
  return ok;
}

// The stream ID's length rule is libsrt's own; the start-up check, made
// before the library starts, draws the same line; connect_srt takes the
// longest one it accepts.
TEST_F(ConnectSrt, StreamIdUpToTheLibrarysLimitConnects)
{
  std::string longest(512, 's');
  std::string too_long(513, 's');
  EXPECT_TRUE(srt_streamid_accepted(longest.c_str()));
  EXPECT_FALSE(srt_streamid_accepted(too_long.c_str()));
  EXPECT_TRUE(streamid_length_valid(longest.c_str()));
  EXPECT_FALSE(streamid_length_valid(too_long.c_str()));

  TestListener listener;
  ASSERT_TRUE(listener.start());
  EXPECT_EQ(connect_srt(link, "127.0.0.1", listener.port_text().c_str(), longest.c_str()), kConnected);
  ASSERT_TRUE(listener.wait_for("accepted", 3000));
  EXPECT_EQ(read_file(listener.streamid_path), longest);
}

// A UDP responder that sends every datagram back goes through libsrt's
// handshake with korvanta's own packets and agrees to 0 ms: no listener.
TEST_F(ConnectSrt, PeerThatEchoesIsNoListener)
{
  UdpResponder echo;
  ASSERT_TRUE(echo.start(UdpResponder::Kind::echo));
  link.srt_latency = 2000;
  int refused = -1;
  testing::internal::CaptureStderr();
  int ret = connect_srt(link, "127.0.0.1", echo.port_text().c_str(), nullptr, &refused);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ret, kConnectNotAListener);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(link.sock, -1);
  EXPECT_EQ(link.srt_latency, 2000) << "a failed attempt keeps the requested latency";
  EXPECT_EQ(err, "");
  EXPECT_GT(echo.datagrams.load(), 0);
}

// A listener that is not up yet gets the handshake again every quarter
// second, not once a second as libsrt's blocking connect sends it: that is
// how soon a listener that comes up during an attempt is found.
TEST_F(ConnectSrt, ResendsTheHandshakeEveryQuarterSecond)
{
  UdpResponder silent;
  ASSERT_TRUE(silent.start(UdpResponder::Kind::silent));
  long started = now_ms();
  EXPECT_EQ(connect_srt(link, "127.0.0.1", silent.port_text().c_str(), nullptr), SRT_REJ_TIMEOUT);
  long took = now_ms() - started;
  silent.stop();
  EXPECT_EQ(link.sock, -1);
  // The connection timeout ends the attempt: libsrt's 3 s and the pause
  // that would follow them.
  EXPECT_GE(took, kConnectTimeoutMs - 50);
  // About fourteen in the 3.5 s; a connect that sends once a second sends three or four.
  EXPECT_GE(silent.datagrams.load(), 8) << "handshakes in one attempt of " << took << " ms";
  std::string gaps;
  for (size_t i = 1; i < silent.arrivals.size(); ++i)
    gaps += " " + std::to_string(silent.arrivals[i] - silent.arrivals[i - 1]);
  std::cout << "[ FIGURES  ] " << silent.datagrams.load() << " handshakes in " << took << " ms, gaps (ms):" << gaps
            << "\n";
}

// libsrt's totals of one connected socket, read every 20 ms while payloads go out.
struct LinkTotals {
  int64_t acks_received, acks_sent, sent;
};

std::vector<LinkTotals> stream_for_a_moment(SRTSOCKET s)
{
  std::vector<LinkTotals> ticks;
  char payload[kSrtPktSize] = {};
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 5; ++j)
      EXPECT_EQ(srt_send(s, payload, sizeof payload), static_cast<int>(sizeof payload));
    usleep(20000);
    SRT_TRACEBSTATS stats;
    if (srt_bstats(s, &stats, 1) == 0)
      ticks.push_back({stats.pktRecvACKTotal, stats.pktSentACKTotal, stats.pktSentUniqueTotal});
  }
  return ticks;
}

// A plain SRT socket connected to 127.0.0.1:port, past any check of korvanta's.
SRTSOCKET connect_plain(int port)
{
  SRTSOCKET s = srt_create_socket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (srt_connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    srt_close(s);
    return SRT_INVALID_SOCK;
  }
  return s;
}

// Past the handshake, an echoing peer still looks like a receiver to
// libsrt: its acknowledgement total moves. None of them is the peer's own,
// so the watchdog counts none and ends the run 6 s after data went out.
TEST_F(ConnectSrt, EchoedAcknowledgementsCountForNothing)
{
  UdpResponder echo;
  ASSERT_TRUE(echo.start(UdpResponder::Kind::echo));
  SRTSOCKET s = connect_plain(echo.port);
  ASSERT_NE(s, SRT_INVALID_SOCK);
  std::vector<LinkTotals> ticks = stream_for_a_moment(s);
  srt_close(s);
  ASSERT_FALSE(ticks.empty());
  ASSERT_GT(ticks.back().acks_received, 0) << "the echo no longer fools libsrt's total";

  AckWatch watch;
  uint64_t first_sent_at = 0;
  for (size_t i = 0; i < ticks.size(); ++i) {
    uint64_t now = 1000 + 20 * i;
    const LinkTotals &t = ticks[i];
    EXPECT_EQ(peer_ack_count(t.acks_received, t.acks_sent), 0) << "tick " << i;
    if (first_sent_at == 0 && t.sent > 0)
      first_sent_at = now;
    EXPECT_FALSE(ack_timed_out(watch, peer_ack_count(t.acks_received, t.acks_sent), t.sent, now)) << "tick " << i;
  }
  ASSERT_NE(first_sent_at, 0u);
  const LinkTotals &last = ticks.back();
  int64_t count = peer_ack_count(last.acks_received, last.acks_sent);
  EXPECT_FALSE(ack_timed_out(watch, count, last.sent, first_sent_at + kAckTimeoutMs));
  EXPECT_TRUE(ack_timed_out(watch, count, last.sent, first_sent_at + kAckTimeoutMs + 1));
}

// The same figures from a real listener count in full, and keep the watchdog quiet.
TEST_F(ConnectSrt, ListenersAcknowledgementsCount)
{
  TestListener listener;
  ASSERT_TRUE(listener.start());
  SRTSOCKET s = connect_plain(listener.port);
  ASSERT_NE(s, SRT_INVALID_SOCK);
  std::vector<LinkTotals> ticks = stream_for_a_moment(s);
  srt_close(s);
  ASSERT_FALSE(ticks.empty());
  EXPECT_GT(ticks.back().acks_received, 0);

  AckWatch watch;
  uint64_t last_change = 0;
  int64_t prev = 0;
  for (size_t i = 0; i < ticks.size(); ++i) {
    uint64_t now = 1000 + 20 * i;
    const LinkTotals &t = ticks[i];
    EXPECT_EQ(t.acks_sent, 0) << "tick " << i;
    int64_t count = peer_ack_count(t.acks_received, t.acks_sent);
    EXPECT_EQ(count, t.acks_received) << "tick " << i;
    if (count != prev)
      last_change = now;
    prev = count;
    EXPECT_FALSE(ack_timed_out(watch, count, t.sent, now)) << "tick " << i;
  }
  EXPECT_FALSE(ack_timed_out(watch, prev, ticks.back().sent, last_change + kAckTimeoutMs));
}

// A long outage must not pile up descriptors: every failed attempt gives
// its socket (and libsrt's UDP socket under it) and the address list back.
TEST_F(ConnectSrt, FailedAttemptsReleaseTheirDescriptors)
{
  TestListener listener;
  ASSERT_TRUE(listener.start({"--reject", "1403"}));
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(connect_srt(link, "127.0.0.1", listener.port_text().c_str(), nullptr), 1403);
  int before = count_fds(getpid());
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(connect_srt(link, "127.0.0.1", listener.port_text().c_str(), nullptr), 1403);
  // libsrt closes a dead socket's UDP descriptor on its own collector
  // thread, a moment later; give it that moment, then require no growth.
  int after = count_fds(getpid());
  for (long deadline = now_ms() + wait_ms(4000); after > before && now_ms() < deadline;) {
    usleep(100000);
    after = count_fds(getpid());
  }
  EXPECT_LE(after, before);
}

} // namespace
