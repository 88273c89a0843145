// Operability of the real binary: bad input is refused with a line, every ending names its
// cause and only its cause, a run that can never send anything ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bus_handler.hpp"
#include "destination.hpp"
#include "ending.hpp"
#include "stall_watch.hpp"
#include "overlay_image_support.hpp"
#include "srt_test_util.hpp"
#include "status_line.hpp"
#include "test_support.hpp"

namespace {

const std::string kUsage = kUsageText;
const std::string kDelayRange = "Maximum sound delay +/- 10000\n\n";
const std::string kLatencyRange = "The SRT latency must be between 100 and 10000 ms\n\n";
const std::string kPortRefused = "The destination port must be a number from 1 to 65535 or a UDP service name\n\n";
const std::string kNotAnAppsink = "The element named appsink is not an appsink, no SRT output\n";
const std::string kSrtFailed = "The SRT connection failed, exiting\n";
constexpr const char *kConnectedLine = "SRT connected to ";

// What start-up prints for a pipeline without any of the named elements,
// with the parser's complaint when it built the pipeline all the same.
std::string startup_lines(const std::string &text, const std::string &parse_error = "")
{
  std::string lines = "Gstreamer pipeline: " + text + "\n";
  if (!parse_error.empty())
    lines += "Pipeline built with an error: " + parse_error + "\n";
  return lines +
         "Max bitrate: 6000000\n"
         "Failed to get an encoder element from the pipeline, no dynamic bitrate control\n"
         "A-V delay: 0 ms\n"
         "Failed to get a delay element from the pipeline, not applying a delay\n"
         "Failed to get a ptsfixup element from the pipeline, not removing PTS jitter\n";
}

// A live raw stream that never ends by itself; no encoder needed.
const std::string kLiveAppsinkText = "videotestsrc is-live=true pattern=snow ! "
                                     "video/x-raw,format=GRAY8,width=188,height=4,framerate=100/1 ! "
                                     "appsink name=appsink";

const std::string kPlainText = "fakesrc num-buffers=1 ! fakesink";
const std::string kAppsinkText = "fakesrc num-buffers=1 ! appsink name=appsink";

} // namespace

// Bad input at start-up: the line that names it, the usage text where it is a bad value, the
// status; and the neighbours that are not refused.
struct BadInputCase {
  const char *name;
  std::string pipeline; // the text of the pipeline file that stands for "P"
  std::vector<std::string> args;
  int status;
  std::string err; // "STARTUP" at its start stands for the start-up lines of the pipeline
  std::string parse_error = "";
  std::string out = "";
};

void PrintTo(const BadInputCase &c, std::ostream *os) { *os << c.name; }

class BadInput : public testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, ExactLineAndStatus)
{
  const BadInputCase &c = GetParam();
  if (std::find(c.args.begin(), c.args.end(), "ssh") != c.args.end() && getservbyname("ssh", "udp") != nullptr)
    GTEST_SKIP() << "this system's services database has ssh as a UDP service";
  std::string pipeline = write_temp_file(std::string(c.name) + ".pipeline", c.pipeline);
  std::vector<std::string> args;
  for (const auto &a : c.args)
    args.push_back(a == "P" ? pipeline : a);
  RunResult r = run_korvanta(args, 10000);
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  std::string err = c.err;
  if (err.rfind("STARTUP", 0) == 0)
    err = startup_lines(c.pipeline, c.parse_error) + err.substr(7);
  EXPECT_EQ(r.err, err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadInput,
    testing::Values(
        // Numbers that used to wrap when narrowed to int before the range test.
        BadInputCase{"DelayWrappingToZero", kPlainText, {"-d", "4294967296", "P", "h", "p"}, 1, kDelayRange + kUsage},
        BadInputCase{"DelayWrappingToMinusOne", kPlainText, {"-d", "4294967295", "P", "h", "p"}, 1,
                     kDelayRange + kUsage},
        BadInputCase{"NegativeDelayWrappingToZero", kPlainText, {"-d", "-4294967296", "P", "h", "p"}, 1,
                     kDelayRange + kUsage},
        BadInputCase{"DelayBeyondLong", kPlainText, {"-d", "99999999999999999999", "P", "h", "p"}, 1,
                     kDelayRange + kUsage},
        BadInputCase{"DelayBelowLong", kPlainText, {"-d", "-99999999999999999999", "P", "h", "p"}, 1,
                     kDelayRange + kUsage},
        BadInputCase{"LatencyWrappingTo2000", kPlainText, {"-l", "4294969296", "P", "h", "p"}, 1,
                     kLatencyRange + kUsage},
        BadInputCase{"NegativeLatencyWrappingTo1000", kPlainText, {"-l", "-4294966296", "P", "h", "p"}, 1,
                     kLatencyRange + kUsage},
        BadInputCase{"LatencyBeyondLong", kPlainText, {"-l", "99999999999999999999", "P", "h", "p"}, 1,
                     kLatencyRange + kUsage},
        // Ports that could only ever fail to resolve or time out.
        BadInputCase{"PortZero", kAppsinkText, {"P", "127.0.0.1", "0"}, 1, "STARTUP" + kPortRefused + kUsage},
        BadInputCase{"PortAboveRange", kAppsinkText, {"P", "127.0.0.1", "65536"}, 1, "STARTUP" + kPortRefused + kUsage},
        BadInputCase{"PortFarAboveRange", kAppsinkText, {"P", "127.0.0.1", "99999999999999999999"}, 1,
                     "STARTUP" + kPortRefused + kUsage},
        BadInputCase{"PortNegative", kAppsinkText, {"--", "P", "127.0.0.1", "-1"}, 1, "STARTUP" + kPortRefused + kUsage},
        BadInputCase{"PortWithSign", kAppsinkText, {"P", "127.0.0.1", "+4000"}, 1, "STARTUP" + kPortRefused + kUsage},
        BadInputCase{"PortWithSpace", kAppsinkText, {"P", "127.0.0.1", " 4000"}, 1, "STARTUP" + kPortRefused + kUsage},
        BadInputCase{"PortWithTail", kAppsinkText, {"P", "127.0.0.1", "4000x"}, 1, "STARTUP" + kPortRefused + kUsage},
        BadInputCase{"PortEmpty", kAppsinkText, {"P", "127.0.0.1", ""}, 1, "STARTUP" + kPortRefused + kUsage},
        BadInputCase{"PortUnknownService", kAppsinkText, {"P", "127.0.0.1", "korvanta-no-such-service"}, 1,
                     "STARTUP" + kPortRefused + kUsage},
        BadInputCase{"PortTcpOnlyService", kAppsinkText, {"P", "127.0.0.1", "ssh"}, 1,
                     "STARTUP" + kPortRefused + kUsage},
        // Without an application sink the port is never used, so never looked at.
        BadInputCase{"PortUnusedWithoutAppsink", kPlainText, {"P", "h", "0"}, 0,
                     "STARTUP" "gstreamer eos from pipeline0\n"},
        // An element named appsink of another kind counts as missing, with one line.
        BadInputCase{"AppsinkOfAnotherKind", "fakesrc num-buffers=1 ! fakesink name=appsink", {"P", "127.0.0.1", "0"}, 0,
                     "STARTUP" + kNotAnAppsink + "gstreamer eos from pipeline0\n"},
        // A description that the parser built although it refused a part of it.
        BadInputCase{"MissingElementBesideTheChain", kPlainText + " nosuchelement_korvanta", {"P", "h", "p"}, 0,
                     "STARTUP" "gstreamer eos from pipeline0\n", "no element \"nosuchelement_korvanta\""},
        // And one that it refuses outright stays a parse failure.
        BadInputCase{"UnknownPropertyIsStillRefused", kPlainText + " nosuchproperty=1", {"P", "h", "p"}, 255,
                     "Gstreamer pipeline: " + kPlainText + " nosuchproperty=1\n", "",
                     "Failed to parse launch: no property \"nosuchproperty\" in element \"fakesink\"\n"}),
    [](const testing::TestParamInfo<BadInputCase> &info) { return std::string(info.param.name); });

TEST(DestinationPort, NumbersAndUdpServices)
{
  const struct {
    const char *port;
    bool valid;
  } table[] = {
      {"1", true},       {"65535", true}, {"4000", true}, {"00080", true}, {"domain", true},
      {"0", false},      {"65536", false}, {"655350", false}, {"99999999999999999999", false},
      {"-1", false},     {"+4000", false}, {" 4000", false}, {"4000 ", false}, {"4000x", false},
      {"0x10", false},   {"", false},      {"korvanta-no-such-service", false},
  };
  for (const auto &row : table)
    EXPECT_EQ(destination_port_valid(row.port), row.valid) << "[" << row.port << "]";
  EXPECT_FALSE(destination_port_valid(nullptr));
  if (getservbyname("ssh", "udp") == nullptr) {
    EXPECT_FALSE(destination_port_valid("ssh")) << "a TCP-only service";
  }
}

TEST(DestinationHost, BracketsComeOff)
{
  const struct {
    const char *host, *bare;
  } table[] = {
      {"[::1]", "::1"}, {"[fe80::1%eth0]", "fe80::1%eth0"}, {"::1", "::1"}, {"127.0.0.1", "127.0.0.1"},
      {"[::1", "[::1"}, {"::1]", "::1]"},                   {"[]", ""},     {"[", "["},
      {"", ""},
  };
  for (const auto &row : table)
    EXPECT_EQ(unbracket_host(row.host), row.bare) << row.host;
}

TEST(ErrorDetails, OneLineWithMessageAndDebugText)
{
  const struct {
    const char *message, *debug, *line;
  } table[] = {
      {"Resource not found.", "gstfilesrc.c(553): gst_file_src_start (): /GstPipeline:pipeline0:\nNo such file",
       "gstreamer error details: Resource not found. (gstfilesrc.c(553): gst_file_src_start (): "
       "/GstPipeline:pipeline0: No such file)\n"},
      {"Device busy.", nullptr, "gstreamer error details: Device busy.\n"},
      {"Device busy.", "", "gstreamer error details: Device busy.\n"},
      {nullptr, "only debug", "gstreamer error details: (no message) (only debug)\n"},
      {"", nullptr, "gstreamer error details: (no message)\n"},
      // Line breaks and tabs read as blanks; any other control byte is escaped.
      {"two\r\nlines\tand a tab", "bell\a", "gstreamer error details: two  lines and a tab (bell\\x07)\n"},
      {"\x1b[2Jcleared", "a\x7f\xc2\x9b", "gstreamer error details: \\x1b[2Jcleared (a\\x7f\\xc2\\x9b)\n"},
      // Text beyond ASCII is kept as it is.
      {"Gerät belegt", nullptr, "gstreamer error details: Gerät belegt\n"},
  };
  for (const auto &row : table)
    EXPECT_EQ(error_details_line(row.message, row.debug), row.line) << (row.message ? row.message : "(null)");
}

// The endings posted to the main loop, taken as the loop would; bounded.
static void run_posted_endings()
{
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Every cause's terms: the status file's word and whether the teardown waits for the receiver.
TEST(EndingTerms, EveryCause)
{
  const struct {
    EndCause cause;
    const char *word;
    Ending wait;
  } table[] = {
      {EndCause::signal, "signal", Ending::orderly},
      {EndCause::end_of_stream, "end_of_stream", Ending::orderly},
      {EndCause::pipeline_error, "pipeline_error", Ending::orderly},
      {EndCause::stall, "stall", Ending::orderly},
      {EndCause::playing_failed, "playing_failed", Ending::orderly},
      // A lost peer takes nothing more: the teardown does not wait for it.
      {EndCause::send_failed, "send_failed", Ending::peer_lost},
      {EndCause::connection_timed_out, "connection_timed_out", Ending::peer_lost},
  };
  for (const auto &row : table) {
    EndingTerms terms = ending_terms(row.cause);
    EXPECT_STREQ(terms.word, row.word);
    EXPECT_EQ(terms.wait, row.wait) << row.word;
  }
}

// The shutdown routine's claim, in this process: the first cause writes its lines, every later
// one writes nothing, also the bus handler's endings.
class FirstCauseOnly : public testing::Test {
protected:
  void SetUp() override
  {
    gst_init(nullptr, nullptr);
    quit.store(0);
    loop = g_main_loop_new(nullptr, FALSE);
  }
  void TearDown() override
  {
    alarm(0); // the forced exit that the shutdown armed must not end the test program
    quit.store(0);
    g_main_loop_unref(loop);
    loop = nullptr;
  }
};

TEST_F(FirstCauseOnly, LaterCausesAndEndingsWriteNothing)
{
  testing::internal::CaptureStderr();
  EXPECT_TRUE(request_end(EndCause::send_failed, kSrtFailed));
  EXPECT_FALSE(request_end(EndCause::connection_timed_out, "The SRT connection timed out, exiting\n"));
  g_autoptr(GstElement) pipeline = gst_pipeline_new("pipeline0");
  g_autoptr(GstMessage) eos = gst_message_new_eos(GST_OBJECT(pipeline));
  cb_pipeline(nullptr, eos, nullptr);
  g_autoptr(GError) error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "late");
  g_autoptr(GstMessage) err = gst_message_new_error(GST_OBJECT(pipeline), error, "debug");
  cb_pipeline(nullptr, err, nullptr);
  stop();
  run_posted_endings();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kSrtFailed);
  EXPECT_EQ(quit.load(), 1);
  EXPECT_STREQ(stop_cause(), "send_failed");
}

// A streaming thread's ending is a message: nothing is written on that thread, and the main
// loop writes the line once it runs, with the cause's word for the status file.
TEST_F(FirstCauseOnly, OtherThreadsEndingIsWrittenByTheMainLoop)
{
  testing::internal::CaptureStderr();
  bool claimed = false;
  std::thread streaming([&claimed] { claimed = request_end(EndCause::connection_timed_out, "timed out\n"); });
  streaming.join();
  EXPECT_TRUE(claimed);
  EXPECT_EQ(quit.load(), 1) << "the claim is made at once, so that every thread keeps quiet";
  std::string before = testing::internal::GetCapturedStderr();
  EXPECT_EQ(before, "") << "written on the requesting thread";
  testing::internal::CaptureStderr();
  run_posted_endings();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "timed out\n");
  EXPECT_STREQ(stop_cause(), "connection_timed_out");
}

TEST_F(FirstCauseOnly, EndingBeforeShutdownWritesBothLines)
{
  testing::internal::CaptureStderr();
  g_autoptr(GstElement) source = gst_element_factory_make("fakesrc", "camera");
  ASSERT_NE(source, nullptr);
  g_autoptr(GError) error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY, "Device busy.");
  g_autoptr(GstMessage) err = gst_message_new_error(GST_OBJECT(source), error, "v4l2 says:\nbusy");
  cb_pipeline(nullptr, err, nullptr);
  request_end(EndCause::send_failed, kSrtFailed);
  run_posted_endings();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "gstreamer error from camera\ngstreamer error details: Device busy. (v4l2 says: busy)\n");
}

// The listener goes away mid-stream: the failed send names the cause, and the endings that
// follow from it (the pipeline's end of stream or error after the refused buffer) say nothing.
// The later line came in about one run of six, so a few runs are made.
TEST(LastLine, ListenerThatClosesLeavesTheFailedSendLast)
{
  if (!have_elements({"videotestsrc", "x264enc", "mpegtsmux", "appsink"}))
    GTEST_SKIP() << "a plug-in of the test pipeline is missing";
  std::string pipeline = write_temp_file("closing.pipeline",
                                         "videotestsrc is-live=true ! video/x-raw,width=320,height=180,framerate=25/1"
                                         " ! x264enc tune=zerolatency speed-preset=ultrafast"
                                         " ! mpegtsmux ! appsink name=appsink sync=false\n");
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TestListener listener;
    ASSERT_TRUE(listener.start({"--close-after", "100000"}));
    Child k = start_korvanta({pipeline, "127.0.0.1", listener.port_text()});
    RunResult r = finish(k, 20000);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 0);
    size_t connected = r.err.find(kConnectedLine);
    ASSERT_NE(connected, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find('\n', connected) + 1), kSrtFailed);
  }
}

// A pipeline built with a missing element says so before it runs. Where its sink can then
// never preroll (no live source), start-up ends it at once; a live source runs into the gap and
// the run's own ending follows (the source that lost its neighbour is not linked).
TEST(MissingElement, ParserMessageComesBeforeTheRun)
{
  if (!have_elements({"videotestsrc", "fakesink"}))
    GTEST_SKIP() << "videotestsrc missing";
  const std::string missing = "no element \"korvanta_missing_encoder\"";
  std::string text = "videotestsrc num-buffers=3 ! korvanta_missing_encoder ! fakesink";
  RunResult r = run_korvanta({write_temp_file("missing.pipeline", text), "h", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Gstreamer pipeline: " + text + "\nPipeline built with an error: " + missing +
                       "\nThe pipeline can never start: no source feeds its sink fakesink0, exiting\n");

  std::string live = "videotestsrc is-live=true num-buffers=3 ! korvanta_missing_encoder ! fakesink";
  r = run_korvanta({write_temp_file("missing-live.pipeline", live), "h", "p"});
  EXPECT_EQ(r.status, 0);
  std::string head = startup_lines(live, missing) +
                     "gstreamer error from videotestsrc0\n"
                     "gstreamer error details: Internal data stream error. (";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_NE(r.err.find("reason not-linked"), std::string::npos) << r.err;
}

// An address in brackets reaches the resolver without them.
TEST(BracketedAddress, ConnectsToTheIpv6Loopback)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  TestListener listener;
  if (!listener.start({}, "::1"))
    GTEST_SKIP() << "no IPv6 loopback";
  Child k = start_korvanta({write_temp_file("v6.pipeline", kLiveAppsinkText), "[::1]", listener.port_text()});
  EXPECT_TRUE(wait_for_stderr(k, "SRT connected to ::1:" + listener.port_text() + ". Negotiated latency: ", 5000))
      << k.err;
  EXPECT_TRUE(listener.wait_for("first payload", 3000));
  k.send_signal(SIGINT);
  RunResult r = finish(k, 5000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(refused_attempts(r.err), 0) << r.err;
}

TEST(DeliveryVerdict, Sequences)
{
  const struct {
    const char *name;
    std::vector<std::pair<uint64_t, bool>> steps; // count seen at a check, verdict
  } cases[] = {
      {"nothing ever delivered: a stall at the second check", {{0, false}, {0, true}}},
      {"first check only takes a reference", {{0, false}}},
      {"deliveries between checks never stall", {{0, false}, {5, false}, {90, false}, {91, false}}},
      {"delivery that stops is a stall at the next check", {{10, false}, {20, false}, {20, true}}},
  };
  for (const auto &c : cases) {
    int64_t prev = -1;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(delivery_stalled(prev, c.steps[i].first), c.steps[i].second) << c.name << ", step " << i;
  }
}

// A connected run whose source never delivers ends like a stall, whatever the position says,
// once the first buffer's grace has passed.
class SilentSource : public testing::TestWithParam<const char *> {};

TEST_P(SilentSource, ConnectedRunEndsLikeAStall)
{
  if (!have_elements({"videotestsrc", "valve", "appsrc", "appsink"}))
    GTEST_SKIP() << "a plug-in of the test pipeline is missing";
  TestListener listener;
  ASSERT_TRUE(listener.start());
  Child k = start_korvanta({write_temp_file("silent.pipeline", GetParam()), "127.0.0.1", listener.port_text()});
  ASSERT_TRUE(wait_for_stderr(k, kConnectedLine, 5000)) << k.err;
  long connected_at = now_ms();
  RunResult r = finish(k, 25000);
  long took = now_ms() - connected_at;
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0);
  size_t connected = r.err.find(kConnectedLine);
  std::string after = r.err.substr(r.err.find('\n', connected) + 1);
  // The 10 s status line comes about when the grace ends; it says nothing of the ending.
  if (after.starts_with("Status: "))
    after.erase(0, after.find('\n') + 1);
  EXPECT_EQ(after, "Pipeline stall detected. Will exit now\n");
  // At the first check (every 2 s) after the grace, less the moment the
  // connected line took to reach the test.
  EXPECT_GE(took, static_cast<long>(kFirstBufferGraceMs) - 100);
  // Measured from the connected line; catches a verdict that takes a fresh
  // reference after the grace and judges at the check after it (14 s at the
  // latest). Where the checks fall just before the grace ends, the right
  // verdict itself comes at 12 s and such a fault as early as that: this
  // bound sees it only past 13 s.
  EXPECT_LE(took, bound_below(static_cast<long>(kFirstBufferGraceMs + kStallCheckIntervalMs) + 1000,
                              static_cast<long>(kFirstBufferGraceMs + 2 * kStallCheckIntervalMs)));
  EXPECT_EQ(listener.child.err.find("first payload"), std::string::npos) << listener.child.err;
}

INSTANTIATE_TEST_SUITE_P(Sources, SilentSource,
                         testing::Values("videotestsrc is-live=true ! valve drop=true ! appsink name=appsink",
                                         "appsrc is-live=true ! appsink name=appsink"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.index == 0 ? "ValveThatDrops" : "AppsrcNobodyFeeds");
                         });

// Without SRT output an unknown position still never counts as a stall: such a pipeline
// runs until it is told to stop.
TEST(SilentSourceWithoutSrt, RunsUntilStopped)
{
  if (!have_elements({"videotestsrc", "valve", "fakesink"}))
    GTEST_SKIP() << "a plug-in of the test pipeline is missing";
  std::string text = "videotestsrc is-live=true ! valve drop=true ! fakesink";
  Child k = start_korvanta({write_temp_file("silent-local.pipeline", text), "h", "p"});
  ASSERT_TRUE(wait_for_stderr(k, "not removing PTS jitter\n", 5000)) << k.err;
  // Three checks' worth: a verdict would have come by the second.
  EXPECT_TRUE(stderr_stays_without(k, "stall", 6500)) << k.err;
  k.send_signal(SIGTERM);
  RunResult r = finish(k, 5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, startup_lines(text));
}

TEST(StatusLineText, Table)
{
  StatusFigures typical;
  typical.has_encoder = true;
  typical.encoder_bps = 4500000;
  typical.min_bitrate = 300000;
  typical.max_bitrate = 6000000;
  typical.rtt_ms = 47.6;
  typical.unsent_ms = 23.4;
  typical.send_buffer_packets = 12;
  typical.retransmitted = 3;
  typical.bytes_sent = 10481940;
  typical.dropped = 160;

  StatusFigures none = typical;
  none.has_encoder = false;

  StatusFigures kbit_encoder = typical;
  kbit_encoder.encoder_bps = 2048000; // an encoder that clamped what it was asked
  kbit_encoder.rtt_ms = 0.04;

  StatusFigures largest;
  largest.has_encoder = true;
  largest.encoder_bps = INT64_MAX;
  largest.min_bitrate = INT32_MAX;
  largest.max_bitrate = INT32_MAX;
  largest.rtt_ms = 1e300;
  largest.unsent_ms = 1e300;
  largest.send_buffer_packets = INT32_MAX;
  largest.retransmitted = INT64_MAX;
  largest.bytes_sent = UINT64_MAX;
  largest.dropped = INT64_MAX;

  StatusFigures odd = typical;
  odd.rtt_ms = NAN;
  odd.retransmitted = -5; // totals never go back; should they, nothing negative is shown
  odd.send_buffer_packets = -1;
  odd.unsent_ms = NAN;
  odd.min_bitrate = -300000;
  odd.dropped = -4;

  StatusFigures clean = typical;
  clean.dropped = 0;

  const struct {
    const char *name;
    StatusFigures figures;
    std::string line;
  } table[] = {
      {"typical", typical,
       "Status: 4500 kbit/s (300-6000), rtt 48 ms, unsent 23 ms, buf 12 pkt, resent 3, sent 10481940 B, "
       "dropped 160 pkt\n"},
      {"no encoder", none,
       "Status: no encoder, rtt 48 ms, unsent 23 ms, buf 12 pkt, resent 3, sent 10481940 B, dropped 160 pkt\n"},
      {"clamped encoder, loopback rtt", kbit_encoder,
       "Status: 2048 kbit/s (300-6000), rtt 0 ms, unsent 23 ms, buf 12 pkt, resent 3, sent 10481940 B, "
       "dropped 160 pkt\n"},
      {"largest figures", largest,
       "Status: 99999 kbit/s (99999-99999), rtt 99999 ms, unsent 9999 ms, buf 99999 pkt, resent 999999, "
       "sent 999999999999999 B, dropped 999999 pkt\n"},
      {"odd figures", odd,
       "Status: 4500 kbit/s (0-6000), rtt 0 ms, unsent 0 ms, buf 0 pkt, resent 0, sent 10481940 B, dropped 0 pkt\n"},
      {"nothing dropped", clean,
       "Status: 4500 kbit/s (300-6000), rtt 48 ms, unsent 23 ms, buf 12 pkt, resent 3, sent 10481940 B, "
       "dropped 0 pkt\n"},
  };
  for (const auto &row : table) {
    char buf[kStatusLineSize];
    size_t n = format_status_line(buf, row.figures);
    EXPECT_EQ(std::string(buf, n), row.line) << row.name;
    EXPECT_LT(row.line.size() - 1, 140u) << row.name; // without its newline
  }
}

TEST(StatusLineFigures, CountsSinceThePreviousLine)
{
  StatusTotals previous;
  SRT_TRACEBSTATS stats{};
  stats.msRTT = 31.5;
  stats.pktSndBuf = 7;
  stats.pktRetransTotal = 10;
  stats.pktSentUniqueTotal = 1000;
  stats.pktFlightSize = 12;
  StatusFigures f;
  // 50 in the buffer of which 12 in flight, so 38 unsent; at 2 Mbit/s 38 x
  // 1316 bytes wait 200 ms. The watch counted 2 dropped unsent.
  status_link_figures(f, previous, stats, 50, 1316, 2, 2000000);
  EXPECT_EQ(f.retransmitted, 10);
  EXPECT_EQ(f.bytes_sent, 1316000u);
  EXPECT_EQ(f.send_buffer_packets, 50) << "the buffer's level now, not libsrt's average pktSndBuf";
  EXPECT_DOUBLE_EQ(f.rtt_ms, 31.5);
  EXPECT_NEAR(f.unsent_ms, 200.032, 0.001);
  EXPECT_EQ(f.dropped, 2);

  stats.pktRetransTotal = 25;
  stats.pktSentUniqueTotal = 2500;
  stats.pktFlightSize = 3;
  status_link_figures(f, previous, stats, 3, 1128, 2, 2000000);
  EXPECT_EQ(f.retransmitted, 15);
  EXPECT_EQ(f.bytes_sent, 2500u * 1128u);
  EXPECT_EQ(f.unsent_ms, 0) << "everything in the buffer is in flight";
  EXPECT_EQ(f.send_buffer_packets, 3);
  EXPECT_EQ(f.dropped, 2);

  // no rate to wait at: no figure
  status_link_figures(f, previous, stats, 100, 1128, 2, 0);
  EXPECT_EQ(f.unsent_ms, 0);
}

// The figures of a run that lost payloads as libsrt 1.5.1 reports it: 160
// payloads taken were never sent, the sender drop total says 17, and the
// buffer holds the 2 in flight. Taken less sent less that total kept 143
// "unsent" for the rest of the run; the buffer's own figures say 0 unsent,
// and the drops are the whole 160, whether the watch's count or libsrt's
// byte total says so.
TEST(StatusLineFigures, UnsentFollowsTheBufferAndDropsAreCountedWhole)
{
  const struct {
    const char *what;
    int drop_events;
    uint64_t drop_bytes;
    int snd_data, flight;
    int64_t watched, unsent_ms, dropped;
  } table[] = {
      {"the buffer holds only the flight", 17, 17 * 44 + 160 * 1316, 2, 2, 160, 0, 160},
      {"the buffer is empty", 17, 17 * 44 + 160 * 1316, 0, 0, 160, 0, 160},
      {"100 wait, 1316 B each at 2 Mbit/s", 17, 17 * 44 + 160 * 1316, 102, 2, 160, 526, 160},
      {"nothing lost", 0, 0, 0, 0, 0, 0, 0},
      {"drops of payloads that had been sent", 36, 36 * 44 + 40 * 1316, 40, 40, 0, 0, 40},
      {"the byte total short of the watch's count", 17, 17 * 44 + 100 * 1316, 0, 0, 160, 0, 160},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.what);
    SRT_TRACEBSTATS stats{};
    stats.pktSentUniqueTotal = 10000;
    stats.pktSndDropTotal = row.drop_events;
    stats.byteSndDropTotal = row.drop_bytes;
    stats.pktFlightSize = row.flight;
    stats.pktSndBuf = 57; // libsrt's average over the interval, not the level
    StatusTotals previous;
    StatusFigures f;
    status_link_figures(f, previous, stats, row.snd_data, 1316, row.watched, 2000000);
    EXPECT_EQ(std::llround(f.unsent_ms), row.unsent_ms);
    EXPECT_EQ(f.dropped, row.dropped);
    EXPECT_EQ(f.send_buffer_packets, row.snd_data);
  }
}

// While streaming, the first line 10 s after connecting; its bytes are what the receiver then hands out.
TEST(StatusLineProcess, TenSecondsAfterConnecting)
{
  if (!have_elements({"videotestsrc", "x264enc", "mpegtsmux", "appsink"}))
    GTEST_SKIP() << "a plug-in of the test pipeline is missing";
  TestListener listener;
  ASSERT_TRUE(listener.start());
  std::string settings = write_temp_file("status.bitrate", "500000\n3000000\n");
  std::string pipeline = write_temp_file("status.pipeline",
                                         "videotestsrc is-live=true ! video/x-raw,width=320,height=180,framerate=25/1"
                                         " ! x264enc name=venc_kbps tune=zerolatency speed-preset=ultrafast"
                                         " ! mpegtsmux alignment=7 ! appsink name=appsink sync=false\n");
  Child k = start_korvanta({pipeline, "127.0.0.1", listener.port_text(), "-b", settings, "-l", "200"});
  ASSERT_TRUE(wait_for_stderr(k, kConnectedLine, 5000)) << k.err;
  long connected_at = now_ms();
  ASSERT_TRUE(wait_for_stderr(k, "Status: ", 15000)) << k.err;
  ASSERT_TRUE(wait_for_stderr(k, " pkt\n", 1000)) << k.err;
  long first_at = now_ms() - connected_at;
  EXPECT_GE(first_at, 9500);
  // Measured from the connected line; catches the first line one interval
  // late (20 s).
  EXPECT_LE(first_at, bound_below(12000, 20000));

  size_t at = k.err.find("Status: ");
  std::string line = k.err.substr(at, k.err.find('\n', at) + 1 - at);
  EXPECT_LT(line.size() - 1, 140u) << line;
  int kbit = 0, low = 0, high = 0, rtt = -1, unsent = -1, buffer = -1;
  long long resent = -1, dropped = -1;
  unsigned long long sent = 0;
  char tail[4] = {};
  ASSERT_EQ(sscanf(line.c_str(),
                   "Status: %d kbit/s (%d-%d), rtt %d ms, unsent %d ms, buf %d pkt, resent %lld, sent %llu B, "
                   "dropped %lld %3s",
                   &kbit, &low, &high, &rtt, &unsent, &buffer, &resent, &sent, &dropped, tail),
            10)
      << line;
  EXPECT_STREQ(tail, "pkt");
  EXPECT_EQ(dropped, 0) << "loopback carries what is paced";
  EXPECT_EQ(low, 500);
  EXPECT_EQ(high, 3000);
  EXPECT_GE(kbit, 500);
  EXPECT_LE(kbit, 3000);
  EXPECT_GE(rtt, 0);
  EXPECT_LT(rtt, 100) << "loopback";
  EXPECT_GE(buffer, 0);
  EXPECT_EQ(resent, 0) << "loopback loses nothing";
  EXPECT_GE(unsent, 0);
  EXPECT_LT(unsent, 1000) << "loopback takes what is paced";
  EXPECT_GT(sent, 0u);

  // What was sent by the line reaches the receiver (it hands payloads out after the latency).
  long deadline = now_ms() + wait_ms(5000);
  while (static_cast<uint64_t>(bytes_in_file(listener.data_path)) < sent && now_ms() < deadline)
    usleep(50000);
  EXPECT_GE(static_cast<uint64_t>(bytes_in_file(listener.data_path)), sent);

  // One line so far: the next comes one interval later (the in-process
  // tests of the status line count what moves from one line to the next).
  k.send_signal(SIGINT);
  RunResult r = finish(k, 5000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_occurrences(r.err, "Status: "), 1) << r.err;
}

// While the connection is being retried there is no status line, only the attempts' lines.
TEST(StatusLineProcess, NoneWhileRetrying)
{
  if (!have_elements({"videotestsrc", "appsink"}))
    GTEST_SKIP() << "videotestsrc missing";
  TestListener listener;
  ASSERT_TRUE(listener.start({"--reject", "1403"}));
  Child k = start_korvanta({write_temp_file("retrying.pipeline", kLiveAppsinkText), "127.0.0.1", listener.port_text()});
  ASSERT_TRUE(wait_for_stderr(k, "rejected by the listener: access denied (code 1403). Retrying...\n", 5000)) << k.err;
  // Longer than the status interval.
  EXPECT_TRUE(stderr_stays_without(k, "Status: ", 11000)) << k.err;
  k.send_signal(SIGTERM);
  RunResult r = finish(k, 3000);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_GE(count_occurrences(r.err, "rejected by the listener: access denied (code 1403). Retrying...\n"), 10) << r.err;
}

// The overlay configuration at its fixed path is a symlink to /dev/zero: start-up takes the
// defaults and goes on (it used to read zeros for ever before the pipeline could play). The
// link is made in an overlay of /etc inside a mount namespace of the child's own.
TEST(OverlayConfigNotARegularFile, StartUpTakesTheDefaults)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces";
  if (system("command -v unshare >/dev/null && command -v ip >/dev/null") != 0)
    GTEST_SKIP() << "unshare or ip missing";
  if (!have_elements({"videotestsrc", "gdkpixbufoverlay", "fakesink"}))
    GTEST_SKIP() << "gdkpixbufoverlay missing";
  std::string base = scratch_dir() + "/etc-overlay-" + std::to_string(getpid());
  std::string upper = base + "/upper", work = base + "/work", run_dir = base + "/run";
  for (const std::string &d : {base, upper, work, run_dir})
    mkdir(d.c_str(), 0755);
  std::string overlay_etc = "mount --make-rprivate / && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + upper +
                            ",workdir=" + work + " /etc";
  if (run_program({"unshare", "--mount", "sh", "-c", overlay_etc}, 5000).status != 0)
    GTEST_SKIP() << "no overlay file system for /etc";

  std::string text = "videotestsrc num-buffers=10 ! video/x-raw,width=640,height=360 ! "
                     "gdkpixbufoverlay name=overlay ! fakesink";
  std::string file = write_temp_file("zero-conf.pipeline", text);
  std::string script = "set -e; " + overlay_etc + "; ln -sfn /dev/zero /etc/tarnvix-net-overlay.conf; "
                       "mount --bind '" + run_dir + "' /run; mount -t sysfs sysfs /sys; "
                       "ip link add kvt0 type veth peer name kvt1; ip link set kvt0 up; ip link set kvt1 up; "
                       "exec '" + korvanta_bin() + "' '" + file + "' 127.0.0.1 9";
  RunResult r = run_program({"unshare", "--mount", "--net", "sh", "-c", script}, 20000);
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, startup_lines(text) + "gstreamer eos from pipeline0\n");
  // The start-up image in the default layout: circles, the two veth ends and the total.
  Image image = read_png(run_dir + "/tarnvix-network-overlay-b.png");
  ASSERT_TRUE(image.valid());
  EXPECT_EQ(image.width, 3 * 116);
  EXPECT_EQ(image.height, 116);
}
