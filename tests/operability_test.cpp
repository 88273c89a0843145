// Operability of the real binary: bad input is refused with a line, every ending names its
// cause and only its cause, a run that can never send anything ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include "destination.hpp"
#include "lifecycle.hpp"
#include "srt_test_util.hpp"
#include "test_support.hpp"

namespace {

const std::string kUsage = kUsageText;
const std::string kDelayRange = "Maximum sound delay +/- 10000\n\n";
const std::string kLatencyRange = "The SRT latency must be between 100 and 10000 ms\n\n";
const std::string kPortRefused = "The destination port must be a number from 1 to 65535 or a UDP service name\n\n";
const std::string kNotAnAppsink = "The element named appsink is not an appsink, no SRT output\n";
const std::string kSrtFailed = "The SRT connection failed, exiting\n";
constexpr const char *kConnectedLine = "SRT connected to ";

bool have_elements(std::initializer_list<const char *> names)
{
  static bool init = (gst_init(nullptr, nullptr), true);
  (void)init;
  for (const char *name : names) {
    g_autoptr(GstElementFactory) f = gst_element_factory_find(name);
    if (f == nullptr)
      return false;
  }
  return true;
}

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

// Ends a child that a failed assertion left running; one that was finished is left alone.
struct ChildGuard {
  Child &child;
  ~ChildGuard()
  {
    if (child.pid > 0 && waitpid(child.pid, nullptr, WNOHANG) == 0) {
      kill(child.pid, SIGKILL);
      finish(child, 2000);
    }
  }
};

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
  for (const auto &row : table) {
    std::string text = row.host;
    EXPECT_STREQ(unbracket_host(text.data()), row.bare) << row.host;
  }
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
      {"two\r\nlines\tand a tab", "bell\a", "gstreamer error details: two  lines and a tab (bell )\n"},
      // Text beyond ASCII is kept as it is.
      {"Gerät belegt", nullptr, "gstreamer error details: Gerät belegt\n"},
  };
  for (const auto &row : table)
    EXPECT_EQ(error_details_line(row.message, row.debug), row.line) << (row.message ? row.message : "(null)");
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
  stop_because("The SRT connection failed, exiting\n");
  stop_because("The SRT connection timed out, exiting\n");
  g_autoptr(GstElement) pipeline = gst_pipeline_new("pipeline0");
  g_autoptr(GstMessage) eos = gst_message_new_eos(GST_OBJECT(pipeline));
  cb_pipeline(nullptr, eos, nullptr);
  g_autoptr(GError) error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "late");
  g_autoptr(GstMessage) err = gst_message_new_error(GST_OBJECT(pipeline), error, "debug");
  cb_pipeline(nullptr, err, nullptr);
  stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kSrtFailed);
  EXPECT_EQ(quit.load(), 1);
}

TEST_F(FirstCauseOnly, EndingBeforeShutdownWritesBothLines)
{
  testing::internal::CaptureStderr();
  g_autoptr(GstElement) source = gst_element_factory_make("fakesrc", "camera");
  ASSERT_NE(source, nullptr);
  g_autoptr(GError) error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY, "Device busy.");
  g_autoptr(GstMessage) err = gst_message_new_error(GST_OBJECT(source), error, "v4l2 says:\nbusy");
  cb_pipeline(nullptr, err, nullptr);
  stop_because(kSrtFailed.c_str());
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
    ChildGuard guard{k};
    RunResult r = finish(k, 20000);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 0);
    size_t connected = r.err.find(kConnectedLine);
    ASSERT_NE(connected, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find('\n', connected) + 1), kSrtFailed);
  }
}

// A pipeline built with a missing element says so before it runs, and the run's own ending
// follows (the source that lost its neighbour is not linked).
TEST(MissingElement, ParserMessageComesBeforeTheRun)
{
  if (!have_elements({"videotestsrc", "fakesink"}))
    GTEST_SKIP() << "videotestsrc missing";
  std::string text = "videotestsrc num-buffers=3 ! korvanta_missing_encoder ! fakesink";
  RunResult r = run_korvanta({write_temp_file("missing.pipeline", text), "h", "p"});
  EXPECT_EQ(r.status, 0);
  std::string head = startup_lines(text, "no element \"korvanta_missing_encoder\"") +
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
  ChildGuard guard{k};
  EXPECT_TRUE(wait_for_stderr(k, "SRT connected to ::1:" + listener.port_text() + ". Negotiated latency: ", 5000))
      << k.err;
  EXPECT_TRUE(listener.wait_for("first payload", 3000));
  kill(k.pid, SIGINT);
  RunResult r = finish(k, 5000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Failed to establish"), std::string::npos) << r.err;
}
