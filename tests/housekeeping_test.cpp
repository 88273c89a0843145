// In-process tests of the periodic jobs: the 20 ms tick, the stall check and the status line, driven in milliseconds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <gst/gst.h>

#include "bitrate_recorder_element.hpp"
#include "housekeeping.hpp"
#include "element_lookup.hpp"
#include "stall_watch.hpp"
#include "run.hpp"
#include "test_support.hpp"

namespace {

// acknowledgement watchdog

struct AckStep {
  uint64_t now;
  int64_t ack_total;
  bool timed_out;
  uint64_t last_change; // sender_data.last_ack_change_ms after the tick
  int64_t acks_sent = 0; // korvanta's own acknowledgements (of data that came back)
  int64_t sent = 0;      // data packets sent
};

TEST(AckWatchdogTick, Sequences)
{
  const struct {
    const char *name;
    std::vector<AckStep> steps;
  } cases[] = {
      {"silent for more than 6 s after the last change",
       {{1020, 3, false, 1020}, {4000, 3, false, 1020}, {7020, 3, false, 1020}, {7021, 3, true, 1020}}},
      {"every change starts the 6 s again",
       {{1020, 3, false, 1020}, {7000, 4, false, 7000}, {13000, 4, false, 7000}, {13001, 4, true, 7000}}},
      {"a total that never left 0 never times out", {{1020, 0, false, 1000}, {60000, 0, false, 1000}}},
      {"a lower total is a change too", {{1020, 9, false, 1020}, {5000, 2, false, 5000}, {11001, 2, true, 5000}}},
      // A peer that sends every datagram back: each acknowledgement that
      // comes is one korvanta sent, for its own data returned.
      {"korvanta's own acknowledgements sent back count for nothing",
       {{1020, 0, false, 1000, 0, 5}, {1040, 2, false, 1000, 2, 10}, {4000, 150, false, 1000, 150, 1000},
        {7020, 300, false, 1000, 301, 2000}, {7021, 301, true, 1000, 301, 2000}}},
      {"a receiver's acknowledgements of the data sent keep it quiet",
       {{1020, 0, false, 1000, 0, 5}, {1040, 2, false, 1040, 0, 10}, {7040, 2, false, 1040, 0, 10},
        {7041, 2, true, 1040, 0, 10}}},
  };
  for (const auto &c : cases) {
    ::Run run;
    connection_started(run, 1000);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const AckStep &s = c.steps[i];
      SRT_TRACEBSTATS stats{};
      stats.pktRecvACKTotal = static_cast<int>(s.ack_total);
      stats.pktSentACKTotal = static_cast<int>(s.acks_sent);
      stats.pktSentUniqueTotal = s.sent;
      EXPECT_EQ(ack_watchdog(run, stats, s.now), s.timed_out) << c.name << ", step " << i;
      EXPECT_EQ(run.sender_data.last_ack_change_ms.load(), s.last_change) << c.name << ", step " << i;
    }
  }
}

// The timer callback without statistics (no socket) does nothing and stays installed.
TEST(ConnectionHousekeeping, WithoutStatisticsTheTickDoesNothing)
{
  ::Run run;
  run.ack_watch.prev_ack_count = 5;
  EXPECT_TRUE(connection_housekeeping(&run));
  EXPECT_EQ(run.ack_watch.prev_ack_count, 5);
  EXPECT_EQ(run.ack_watch.prev_ack_ts, 0u);
  EXPECT_EQ(run.bitrate_state.steps, 0);
}

// controller step and apply

class ControllerTick : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(bitrate_recorder_register_static());
  }

  void TearDown() override
  {
    gst_clear_object(&run.bitrate.encoder);
    gst_clear_object(&run.overlay_state.overlay);
    gst_clear_object(&pipeline);
  }

  // The pipeline's encoder set up as start-up does (one write), and its text
  // overlay as the overlay element when there is one.
  void build(const char *description)
  {
    GError *error = nullptr;
    pipeline = gst_parse_launch(description, &error);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_EQ(error, nullptr) << error->message;
    testing::internal::CaptureStderr();
    ASSERT_FALSE(setup_encoder(run.bitrate, pipeline).refused);
    testing::internal::GetCapturedStderr();
    run.overlay_state.overlay = find_element(pipeline, "overlay");
  }

  static LinkReading reading(double rtt, int snd_data = 0)
  {
    LinkReading r;
    r.stats.msRTT = rtt;
    r.stats.mbpsSendRate = 3;
    r.snd_data_ok = true;
    r.snd_data = snd_data;
    return r;
  }

  guint encoder_uint(const char *name)
  {
    guint v = 0;
    g_object_get(run.bitrate.encoder, name, &v, nullptr);
    return v;
  }

  std::string overlay_text()
  {
    g_autofree gchar *text = nullptr;
    g_object_get(run.overlay_state.overlay, "text", &text, nullptr);
    return text != nullptr ? text : "";
  }

  ::Run run;
  GstElement *pipeline = nullptr;
};

TEST_F(ControllerTick, NothingWithoutAnEncoderOrASendBufferLevel)
{
  build("fakesrc ! identity name=plain ! fakesink");
  controller_step(run, reading(20), 1000);
  EXPECT_EQ(run.bitrate_state.steps, 0);

  build("fakesrc ! bitraterecorder name=venc_bps ! fakesink");
  LinkReading no_level = reading(20);
  no_level.snd_data_ok = false;
  controller_step(run, no_level, 1000);
  EXPECT_EQ(run.bitrate_state.steps, 0);
  EXPECT_EQ(encoder_uint("writes"), 1u);
}

// One step of the buffer controller: the overlay shows its figures and the
// encoder gets the new bitrate, cut, and only when the exact value moved.
TEST_F(ControllerTick, BufferStepFeedsTheOverlayAndTheEncoder)
{
  if (!have_elements({"textoverlay"}))
    GTEST_SKIP() << "textoverlay not installed";
  build("videotestsrc ! bitraterecorder name=venc_bps ! textoverlay name=overlay ! fakesink");
  // Above a fifth of the latency: the fast decrease, 6000000 - 700000.
  BitrateState expected_state;
  BitrateInputs in;
  in.ms_rtt = 450;
  in.mbps_send_rate = 3;
  in.now = 1000;
  BitrateDecision expected = bitrate_step(expected_state, in);
  ASSERT_EQ(expected.rule, BitrateRule::fast_decrease);

  controller_step(run, reading(450), 1000);
  EXPECT_EQ(run.bitrate.cur_bitrate, 5300000);
  EXPECT_EQ(encoder_uint("bitrate"), 5300000u);
  EXPECT_EQ(encoder_uint("writes"), 2u);
  char line[kOverlayTextSize];
  format_overlay_statistics(line, sizeof line, buffer_overlay_figures(expected));
  EXPECT_EQ(overlay_text(), line);
  EXPECT_EQ(overlay_text(), "  b:  5300/   88 rtt: 450/500/1050 bs:   0/ 50/ 50/  0");

  // held for 250 ms: the same value, no write
  controller_step(run, reading(450), 1100);
  EXPECT_EQ(encoder_uint("writes"), 2u);
  EXPECT_EQ(run.bitrate_state.steps, 2);
}

// -a delivery runs the delivery controller on the same tick, not the buffer one.
TEST_F(ControllerTick, DeliveryStepRunsItsOwnController)
{
  build("fakesrc ! bitraterecorder name=venc_bps ! fakesink");
  run.bitrate.bitrate_algorithm = BitrateAlgorithm::delivery;
  controller_step(run, reading(20), 1000);
  controller_step(run, reading(20), 1020);
  EXPECT_EQ(run.delivery_state.history_len, 2);
  EXPECT_EQ(run.bitrate_state.steps, 0);
}

// What a delivery decision puts on the socket's SRTO_MAXBW: its pacing, or
// by the input rate before it decided one.
TEST(DeliveryPacing, TheDecisionsPacingElseByInput)
{
  struct Case {
    const char *what;
    int64_t decided_maxbw;
    int64_t maxbw;
  } cases[] = {
    {"the controller's pacing", 437500, 437500},
    {"none decided: by the input rate", 0, kPacedByInput},
    {"unpaced when the decision says so", kUnpaced, kUnpaced},
  };
  for (const Case &c : cases) {
    DeliveryDecision d;
    d.maxbw = c.decided_maxbw;
    EXPECT_EQ(delivery_maxbw(d), c.maxbw) << c.what;
  }
}

// The pacing reaches the socket, and a value already in force is not set again.
TEST(DeliveryPacing, AppliedToTheSocket)
{
  ASSERT_GE(srt_startup(), 0);
  struct Library {
    ~Library() { srt_cleanup(); }
  } library;
  SRTSOCKET sock = srt_create_socket();
  ASSERT_NE(sock, SRT_INVALID_SOCK);
  struct Socket {
    SRTSOCKET s;
    ~Socket() { srt_close(s); }
  } owned{sock};
  auto maxbw_of = [&] {
    int64_t v = 12345;
    int len = sizeof v;
    EXPECT_EQ(srt_getsockflag(sock, SRTO_MAXBW, &v, &len), 0);
    return v;
  };
  SocketPacing pacing;
  DeliveryDecision d;
  d.inputbw = 750000;
  d.maxbw = kUnpaced;
  apply_pacing(pacing, sock, d);
  EXPECT_EQ(maxbw_of(), kUnpaced);
  EXPECT_EQ(pacing.maxbw_in_force, kUnpaced);
  EXPECT_EQ(pacing.inputbw_in_force, 750000);

  d.maxbw = 437500;
  apply_pacing(pacing, sock, d);
  EXPECT_EQ(maxbw_of(), 437500);

  d.maxbw = 0;
  apply_pacing(pacing, sock, d);
  EXPECT_EQ(maxbw_of(), kPacedByInput);

  // what is in force is not set again: a value put there behind the
  // record's back stays
  int64_t behind = 999999;
  ASSERT_EQ(srt_setsockflag(sock, SRTO_MAXBW, &behind, sizeof behind), 0);
  apply_pacing(pacing, sock, d);
  EXPECT_EQ(maxbw_of(), behind);

  // a socket that refuses (closed) leaves the record as it was
  srt_close(sock);
  apply_pacing(pacing, sock, d);
  EXPECT_EQ(pacing.maxbw_in_force, kPacedByInput);
}

// The overlay's nine places for each controller's figures.
TEST(OverlayFiguresOfASteps, BothControllers)
{
  BitrateDecision b;
  b.applied = 4500000;
  b.rtt = 48.9;
  b.limits.rtt_incr_limit = 61.7;
  b.limits.rtt_decr_limit = 90.2;
  b.bs = 123;
  b.limits.bs_decr_limit = 140;
  b.limits.bs_fast_decr_limit = 210;
  b.limits.bs_reset_limit = 480;
  b.throughput = 3712.4;
  OverlayFigures f = buffer_overlay_figures(b);
  char line[kOverlayTextSize];
  format_overlay_statistics(line, sizeof line, f);
  EXPECT_STREQ(line, "  b:  4500/ 3712 rtt:  48/ 61/ 90 bs: 123/140/210/480");

  DeliveryDecision d;
  d.applied = 2300000;
  d.model.rtt_floor = 20.6;
  d.model.repair_ms = 82.4;
  d.model.queued = 112;
  d.model.drain_ms = 333.9;
  d.model.budget_ms = 1818.2;
  d.model.forecast_bps = 1999999;
  d.model.capacity_bps = 2450000;
  f = delivery_overlay_figures(d, 41.2);
  format_overlay_statistics(line, sizeof line, f);
  EXPECT_STREQ(line, "  b:  2300/ 2450 rtt:  41/ 20/ 82 bs: 112/333/1818/1999");
}

// stall check

struct StallCheckStep {
  uint64_t now;
  bool query_ok;
  int64_t pos;
  uint64_t delivered; // buffers that reached the appsink by then
  bool stalled;
};

TEST(StallCheck, VerdictsOverTime)
{
  // The check runs every 2000 ms from the registration at 1000.
  const struct {
    const char *name;
    bool watched; // a run with SRT output counts what reaches the appsink
    std::vector<StallCheckStep> steps;
  } cases[] = {
      {"a moving position never stalls", false, {{3000, true, 10, 0, false}, {5000, true, 20, 0, false}}},
      {"a repeated position stalls", false, {{3000, true, 10, 0, false}, {5000, true, 10, 0, true}}},
      {"no buffer yet: held back for 10 s, then a stall",
       true,
       {{3000, true, -1, 0, false}, {5000, true, -1, 0, false}, {9000, true, -1, 0, false},
        {11000, true, -1, 0, true}}},
      {"buffers that stop coming stall at the next check",
       true,
       {{3000, true, -1, 4, false}, {5000, true, -1, 9, false}, {7000, true, -1, 9, true}}},
      {"a position that moves does not save a delivery that stopped",
       true,
       {{3000, true, 10, 4, false}, {5000, true, 20, 4, true}}},
      {"without the appsink count the grace does not apply",
       false,
       {{3000, true, 0, 0, false}, {5000, true, 0, 0, true}}},
  };
  for (const auto &c : cases) {
    StallWatch watch;
    watch.playing_since = 1000;
    watch.delivery_watched = c.watched;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const StallCheckStep &s = c.steps[i];
      watch.delivered_buffers.store(s.delivered);
      EXPECT_EQ(stall_verdict(watch, s.query_ok, s.pos, s.now), s.stalled) << c.name << ", check " << i;
    }
  }
}

// status line

TEST(StatusLineStep, FiguresOfTheRunAndTotalsSinceThePreviousLine)
{
  ::Run run;
  run.bitrate.min_bitrate = 500000;
  run.bitrate.max_bitrate = 3000000;
  run.link.srt_pkt_size = kSrtPktSizeReduced;
  run.sender_data.payloads_taken = 1040;
  SRT_TRACEBSTATS stats{};
  stats.msRTT = 31.5;
  stats.pktSndBuf = 7;
  stats.pktRetransTotal = 10;
  stats.pktSentUniqueTotal = 1000;
  stats.mbpsSendRate = 2;
  char line[kStatusLineSize];
  size_t n = status_line_step(run, stats, 40, line);
  // No encoder: the unsent 40 payloads wait at the link's own 2 Mbit/s; the
  // buffer figure is those 40, not libsrt's average (pktSndBuf).
  EXPECT_EQ(std::string(line, n),
            "Status: no encoder, rtt 32 ms, unsent 180 ms, buf 40 pkt, resent 10, sent 1128000 B, dropped 0 pkt\n");

  // The next line counts the retransmissions since this one.
  stats.pktRetransTotal = 25;
  stats.pktSentUniqueTotal = 1040;
  n = status_line_step(run, stats, 0, line);
  EXPECT_EQ(std::string(line, n),
            "Status: no encoder, rtt 32 ms, unsent 0 ms, buf 0 pkt, resent 15, sent 1173120 B, dropped 0 pkt\n");
  EXPECT_EQ(run.status_totals.retransmitted, 25);
}

TEST(StatusLineStep, WithAnEncoderItsBitrateAndTheLimits)
{
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(bitrate_recorder_register_static());
  g_autoptr(GstElement) pipeline = gst_parse_launch("fakesrc ! bitraterecorder name=venc_kbps ! fakesink", nullptr);
  ASSERT_NE(pipeline, nullptr);
  ::Run run;
  run.bitrate.min_bitrate = 500000;
  run.bitrate.max_bitrate = 3000000;
  run.bitrate.cur_bitrate = 2555000;
  testing::internal::CaptureStderr();
  ASSERT_FALSE(setup_encoder(run.bitrate, pipeline).refused);
  testing::internal::GetCapturedStderr();
  SRT_TRACEBSTATS stats{};
  char line[kStatusLineSize];
  size_t n = status_line_step(run, stats, 0, line);
  EXPECT_EQ(std::string(line, n),
            "Status: 2555 kbit/s (500-3000), rtt 0 ms, unsent 0 ms, buf 0 pkt, resent 0, sent 0 B, dropped 0 pkt\n");
  gst_clear_object(&run.bitrate.encoder);
}

// Without a socket the timer writes no line, on the tenth tick either.
TEST(StatusLineTick, NothingWithoutAConnection)
{
  ::Run run;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(status_tick(&run));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
