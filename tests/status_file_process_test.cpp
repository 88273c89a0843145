// Process-level tests of the status file (-j): a reader that polls it while the real binary streams over SRT.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <json-glib/json-glib.h>
#include <unistd.h>

#include "srt_test_util.hpp"
#include "test_support.hpp"

namespace {

// What a reader took from one read of the file.
struct Snapshot {
  // The texts are empty both for a JSON null and for an empty string, so a check that must tell
  // them apart uses cause_null.
  std::string state, cause, controller, rule;
  // link_null is taken from sent_bytes alone and stands for all the link's figures; while it is
  // true, latency_ms and the figures from rtt_ms on are not read from the text.
  bool cause_null = true, link_null = true;
  long long version = -1, latency_ms = -1, bitrate_bps = -1, min_bps = -1, max_bps = -1;
  double rtt_ms = 0, unsent_ms = 0;
  long long buffer = 0, in_flight = 0, sent = 0, resent = 0, dropped = 0;
};

// false when the text is not one JSON object with the keys a reader relies on.
bool parse_snapshot(const std::string &text, Snapshot &s, std::string &why)
{
  // The parser owns the whole tree: root and o only point into it, so each text is copied into a
  // std::string before the function returns.
  g_autoptr(JsonParser) parser = json_parser_new();
  g_autoptr(GError) error = nullptr;
  if (!json_parser_load_from_data(parser, text.c_str(), static_cast<gssize>(text.size()), &error)) {
    why = error != nullptr ? error->message : "not JSON";
    return false;
  }
  JsonNode *root = json_parser_get_root(parser);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
    why = "not an object";
    return false;
  }
  JsonObject *o = json_node_get_object(root);
  // Only the presence of a key is checked, and a null value passes. The check must come before the
  // getters below, which expect the member to exist.
  for (const char *key : {"version", "state", "ending_cause", "latency_ms", "bitrate_bps", "min_bitrate_bps",
                          "max_bitrate_bps", "controller", "rule", "rtt_ms", "unsent_ms", "send_buffer_packets",
                          "in_flight_packets", "sent_bytes", "resent_packets", "dropped_packets", "send_rate_bps"})
    if (!json_object_has_member(o, key)) {
      why = std::string("no key ") + key;
      return false;
    }
  // Null is asked for first, and the second test keeps a null pointer, which a std::string cannot
  // be built from, out of the return value.
  auto text_of = [o](const char *key) {
    const char *v = json_object_get_null_member(o, key) ? nullptr : json_object_get_string_member(o, key);
    return std::string(v != nullptr ? v : "");
  };
  s.version = json_object_get_int_member(o, "version");
  s.state = text_of("state");
  s.cause_null = json_object_get_null_member(o, "ending_cause");
  s.cause = text_of("ending_cause");
  s.controller = text_of("controller");
  s.rule = text_of("rule");
  s.min_bps = json_object_get_int_member(o, "min_bitrate_bps");
  s.max_bps = json_object_get_int_member(o, "max_bitrate_bps");
  // -1 marks a null bitrate, as in a run without an encoder, so it cannot be mistaken for a real
  // rate of 0.
  s.bitrate_bps = json_object_get_null_member(o, "bitrate_bps") ? -1 : json_object_get_int_member(o, "bitrate_bps");
  s.link_null = json_object_get_null_member(o, "sent_bytes");
  if (!s.link_null) {
    s.latency_ms = json_object_get_int_member(o, "latency_ms");
    s.rtt_ms = json_object_get_double_member(o, "rtt_ms");
    s.unsent_ms = json_object_get_double_member(o, "unsent_ms");
    s.buffer = json_object_get_int_member(o, "send_buffer_packets");
    s.in_flight = json_object_get_int_member(o, "in_flight_packets");
    s.sent = json_object_get_int_member(o, "sent_bytes");
    s.resent = json_object_get_int_member(o, "resent_packets");
    s.dropped = json_object_get_int_member(o, "dropped_packets");
  }
  return true;
}

// One status line's figures.
struct LineFigures {
  long long kbit = -1, low = -1, high = -1, rtt = -1, unsent = -1, buffer = -1, resent = -1, dropped = -1;
  unsigned long long sent = 0;
};

// A line counts only if all nine figures convert, so the -1 defaults never reach the caller.
// "Status: 2500 kbit/s (500-3000), ..." gives kbit 2500, low 500 and high 3000: the hyphen is
// matched as a literal, not read as a sign.
std::vector<LineFigures> status_lines(const std::string &err)
{
  std::vector<LineFigures> lines;
  for (size_t at = err.find("Status: "); at != std::string::npos; at = err.find("Status: ", at + 1)) {
    LineFigures f;
    if (sscanf(err.c_str() + at,
               "Status: %lld kbit/s (%lld-%lld), rtt %lld ms, unsent %lld ms, buf %lld pkt, resent %lld, sent %llu B, "
               "dropped %lld pkt",
               &f.kbit, &f.low, &f.high, &f.rtt, &f.unsent, &f.buffer, &f.resent, &f.sent, &f.dropped) == 9)
      lines.push_back(f);
  }
  return lines;
}

// The source is live and has no num-buffers, so the stream runs in real time until the test stops
// it. The bitraterecorder element needs the plug-in path from recorder_env().
const std::string kLivePipeline = "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! "
                                  "bitraterecorder name=venc_bps ! appsink name=appsink";

std::vector<std::string> recorder_env()
{
  return {"GST_PLUGIN_PATH=" BITRATE_RECORDER_PLUGIN_DIR};
}

class StatusFileProcess : public testing::Test {
protected:
  // GStreamer keeps its plug-in cache in the file GST_REGISTRY names, here one in the build
  // folder. The last argument replaces a value that the environment already has.
  static void SetUpTestSuite() { setenv("GST_REGISTRY", KORVANTA_BUILD_DIR "/gst-registry-bitrate.bin", 1); }

  void SetUp() override
  {
    // Files named after the running test keep the tests apart, and the unlink stops an object left
    // by an earlier run from being read as this one's. A file that does not exist is no error
    // here.
    name_ = testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = scratch_dir() + "/" + name_ + ".json";
    unlink(path_.c_str());
  }

  std::string name_, path_;
};

// The goal's reader: every 10 ms for 30 s, each read a whole object; the
// figures of each status line are those of an object the file held.
TEST_F(StatusFileProcess, ParsesAtEveryReadAndMatchesTheStatusLines)
{
  TestListener listener;
  ASSERT_TRUE(listener.start());
  std::string settings = write_temp_file(name_ + ".bitrate", "500000\n3000000\n");
  Child k = start_korvanta({write_temp_file(name_ + ".pipeline", kLivePipeline), "127.0.0.1", listener.port_text(),
                            "-b", settings, "-j", path_},
                           recorder_env());
  // Reading starts only once the connection stands; a read before the first write would find no
  // object and count as a failure.
  ASSERT_TRUE(wait_for_stderr(k, "SRT connected to ", 10000)) << k.err;

  // The key is the total of bytes sent, so repeated reads of one object collapse into one entry,
  // and the map's order is the order of writing as long as the total grows.
  std::map<long long, Snapshot> by_sent; // the objects seen, one per write
  int reads = 0, failures = 0;
  std::string first_failure;
  const long end = now_ms() + 30000;
  while (now_ms() < end) {
    std::string text = read_file(path_);
    ++reads;
    Snapshot s;
    std::string why;
    if (!parse_snapshot(text, s, why)) {
      if (failures++ == 0)
        first_failure = why + ": \"" + text + "\"";
    } else if (!s.link_null) {
      by_sent.emplace(s.sent, s);
    }
    keep_running(k, 10);
  }
  // Taken before the stop, so that only lines printed while the loop was reading are matched with
  // the objects it saw.
  std::string during = k.err;
  RunResult r = stop_child(k, SIGTERM, 10000);
  EXPECT_EQ(r.status, 0) << r.err;

  // Turns of about 10 ms would give up to 3000 reads in 30 s; 1000 leaves room for a slow machine
  // at 30 ms a turn.
  EXPECT_GE(reads, 1000);
  EXPECT_EQ(failures, 0) << first_failure;
  // about one object a second
  EXPECT_GE(by_sent.size(), 20u);
  // One object a second gives about 30 in the 30 s. The upper bound catches a writer that runs
  // much more often, the lower one above a writer that stalls.
  EXPECT_LE(by_sent.size(), 32u);
  const std::set<std::string> kRules = {"reset", "fast_decrease", "decrease", "increase", "hold"};
  for (const auto &[sent, s] : by_sent) {
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(s.state, "streaming");
    EXPECT_TRUE(s.cause_null);
    // None of the arguments sets a latency, so this is the value the run takes by itself.
    EXPECT_EQ(s.latency_ms, 2000);
    EXPECT_EQ(s.controller, "buffer");
    // the object written as the connection stands comes before any step
    if (sent != by_sent.begin()->first || !s.rule.empty()) {
      EXPECT_TRUE(kRules.count(s.rule)) << s.rule;
    }
    EXPECT_EQ(s.min_bps, 500000);
    EXPECT_EQ(s.max_bps, 3000000);
    EXPECT_GE(s.bitrate_bps, 500000);
    EXPECT_LE(s.bitrate_bps, 3000000);
    EXPECT_GE(s.in_flight, 0);
  }

  // Lines at 10, 20 (and 30) s; each has an object with its figures, the
  // resent count since the previous line.
  std::vector<LineFigures> lines = status_lines(during);
  ASSERT_GE(lines.size(), 2u) << during;
  // The file holds the running total of resent packets, the line only those since the line before:
  // totals of 4 and then 9 must match lines that say 4 and 5.
  long long resent_before = 0;
  for (const LineFigures &line : lines) {
    SCOPED_TRACE("sent " + std::to_string(line.sent));
    // The lookup is exact, to the byte: it succeeds only if the line and an object were made from
    // the same figures.
    auto found = by_sent.find(static_cast<long long>(line.sent));
    ASSERT_NE(found, by_sent.end()) << "no object with the line's figures";
    const Snapshot &s = found->second;
    // Integer division cuts off the rest, so 2499999 bit/s must appear in the line as 2499 kbit/s.
    EXPECT_EQ(s.bitrate_bps / 1000, line.kbit);
    EXPECT_EQ(s.min_bps / 1000, line.low);
    EXPECT_EQ(s.max_bps / 1000, line.high);
    // The line has whole milliseconds, at most 0.5 away from the figure, and the file has three
    // decimals, which adds at most 0.0005. 12.346 against 12 differs by 0.346 and passes.
    EXPECT_LE(std::fabs(s.rtt_ms - static_cast<double>(line.rtt)), 0.5005);
    EXPECT_LE(std::fabs(s.unsent_ms - static_cast<double>(line.unsent)), 0.5005);
    EXPECT_EQ(s.buffer, line.buffer);
    EXPECT_EQ(s.resent - resent_before, line.resent);
    EXPECT_EQ(s.dropped, line.dropped);
    resent_before = s.resent;
  }

  // The end: one more object, with the stop's cause and the final figures.
  Snapshot last;
  std::string why;
  ASSERT_TRUE(parse_snapshot(read_file(path_), last, why)) << why;
  EXPECT_EQ(last.state, "ending");
  EXPECT_EQ(last.cause, "signal");
  EXPECT_FALSE(last.link_null);
  // The total cannot shrink, so the final object has at least the largest key that the loop saw.
  EXPECT_GE(last.sent, by_sent.rbegin()->first);
  EXPECT_NE(access((path_ + ".tmp").c_str(), F_OK), 0) << "the temporary file is left";
}

// While the attempts are refused the file says so; the pipeline's end is
// the cause the last object names.
TEST_F(StatusFileProcess, ConnectingThenEndOfStream)
{
  TestListener listener;
  ASSERT_TRUE(listener.start({"--reject", "1403"}));
  Child k = start_korvanta({write_temp_file(name_ + ".pipeline", kLivePipeline), "127.0.0.1", listener.port_text(),
                            "-j", path_},
                           recorder_env());
  ASSERT_TRUE(wait_for_stderr(k, "Retrying...\n", 5000)) << k.err;
  Snapshot s;
  std::string why;
  ASSERT_TRUE(parse_snapshot(read_file(path_), s, why)) << why;
  EXPECT_EQ(s.state, "connecting");
  EXPECT_TRUE(s.link_null);
  EXPECT_TRUE(s.cause_null);
  // No -b is given here, so the rate is not one from a settings file; it is present before any
  // connection because the pipeline has an encoder figure to report.
  EXPECT_EQ(s.bitrate_bps, 6000000);
  EXPECT_EQ(s.controller, "buffer");
  EXPECT_EQ(s.rule, "") << "no step yet";
  // SIGKILL cannot be handled, so this run writes no ending object. finish() then waits for its
  // end before the next run uses the same path.
  k.send_signal(SIGKILL);
  finish(k, 5000);

  // a run without SRT output that ends by itself
  RunResult r = run_korvanta(
      {write_temp_file(name_ + "-eos.pipeline", "videotestsrc num-buffers=60 ! video/x-raw,framerate=30/1 ! fakesink"),
       "127.0.0.1", "9", "-j", path_});
  EXPECT_EQ(r.status, 0) << r.err;
  // s is used again without a reset, and the link's figures could still be old ones; the checks
  // below use only fields that each successful parse assigns.
  ASSERT_TRUE(parse_snapshot(read_file(path_), s, why)) << why;
  EXPECT_EQ(s.state, "ending");
  EXPECT_EQ(s.cause, "end_of_stream");
  EXPECT_TRUE(s.link_null);
  EXPECT_EQ(s.bitrate_bps, -1) << "no encoder";
  EXPECT_EQ(s.controller, "");
}

// A folder that cannot be written: one line, and the run goes on to its end.
TEST_F(StatusFileProcess, UnwritableFolderGetsOneLine)
{
  std::string path = scratch_dir() + "/no-such-folder/status.json";
  // 75 live frames at 25 a second last 3 s, long enough for several writes to fail, so a count of
  // one also shows that the later failures stay silent.
  RunResult r = run_korvanta(
      {write_temp_file(name_ + ".pipeline", "videotestsrc is-live=true num-buffers=75 ! video/x-raw,framerate=25/1 ! "
                                            "fakesink"),
       "127.0.0.1", "9", "-j", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_occurrences(r.err, "Failed to write the status file " + path +
                                         ": No such file or directory; the run goes on\n"),
            1)
      << r.err;
  EXPECT_NE(r.err.find("gstreamer eos from"), std::string::npos) << r.err;
}

} // namespace
