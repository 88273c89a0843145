// In-process tests of the status file: the JSON object, read back with a JSON parser, and its atomic write.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include <json-glib/json-glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "status_file.hpp"
#include "test_support.hpp"

namespace {

// The report of a connected run with an encoder and an image overlay.
StatusReport streaming_report()
{
  // Each caller gets its own copy, which EachStateParses changes to make its other cases.
  StatusReport r;
  r.state = RunState::streaming;
  r.latency_ms = 2000;
  r.has_link = true;
  r.figures.has_encoder = true;
  r.figures.encoder_bps = 2500000;
  r.figures.min_bitrate = 500000;
  r.figures.max_bitrate = 3000000;
  // Chosen to show the rounding to three decimals: 12.3456 becomes 12.346 in the text, while 4.5
  // below is filled up to 4.500.
  r.figures.rtt_ms = 12.3456;
  r.figures.unsent_ms = 4.5;
  r.figures.send_buffer_packets = 17;
  r.figures.bytes_sent = 1316000;
  r.figures.dropped = 2;
  r.controller = "buffer";
  r.rule = "increase";
  r.in_flight_packets = 9;
  r.resent_packets = 3;
  r.send_rate_bps = 2480000;
  r.image_overlay = true;
  r.total_rate_bps = 2600000;
  // The labels hold a quote, a backslash and a newline, which JSON must escape. The rates add up
  // to the total of 2600000, and the shares follow from them: 2000000 of 2600000 is 76.9 percent.
  r.interfaces = {{"eth0", "LAN \"1\"\\", 2000000, 76.9}, {"wwan0", "LTE\n", 600000, 23.1}};
  return r;
}

TEST(StatusJson, StreamingRunExactly)
{
  EXPECT_EQ(format_status_json(streaming_report()),
            "{\"version\":1,\"state\":\"streaming\",\"ending_cause\":null,\"latency_ms\":2000,"
            "\"bitrate_bps\":2500000,\"min_bitrate_bps\":500000,\"max_bitrate_bps\":3000000,"
            "\"controller\":\"buffer\",\"rule\":\"increase\",\"rtt_ms\":12.346,\"unsent_ms\":4.500,"
            "\"send_buffer_packets\":17,\"in_flight_packets\":9,\"sent_bytes\":1316000,\"resent_packets\":3,"
            "\"dropped_packets\":2,\"send_rate_bps\":2480000.000,\"overlay_total_rate_bps\":2600000.000,"
            "\"overlay_interfaces\":[{\"name\":\"eth0\",\"label\":\"LAN \\\"1\\\"\\\\\",\"rate_bps\":2000000.000,"
            "\"share_percent\":76.900},{\"name\":\"wwan0\",\"label\":\"LTE\\u000a\",\"rate_bps\":600000.000,"
            "\"share_percent\":23.100}]}\n");
}

// A JsonParser is a GObject, so the unique_ptr below must drop a reference instead of calling
// delete.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// A parsed object; fails the test when the text is not one.
struct Parsed {
  // Members are initialised in this order, so owner must stay above parser. object points into the
  // parser's tree and is valid only as long as this Parsed lives.
  std::unique_ptr<JsonParser, ObjectUnref> owner{json_parser_new()};
  JsonParser *parser = owner.get();
  JsonObject *object = nullptr;

  // A failed EXPECT does not leave the constructor, so object can still be null afterwards; a test
  // must check it before it calls an accessor.
  explicit Parsed(const std::string &text)
  {
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(json_parser_load_from_data(parser, text.c_str(), static_cast<gssize>(text.size()), &error))
        << (error ? error->message : "") << "\n" << text;
    JsonNode *root = json_parser_get_root(parser);
    if (root != nullptr && JSON_NODE_HOLDS_OBJECT(root))
      object = json_node_get_object(root);
    EXPECT_NE(object, nullptr) << text;
  }

  bool is_null(const char *key) const { return json_object_get_null_member(object, key); }
  // Only for a key that holds a string: a null from the getter cannot be made into a std::string,
  // so is_null() has to settle that first.
  std::string text(const char *key) const { return json_object_get_string_member(object, key); }
  gint64 integer(const char *key) const { return json_object_get_int_member(object, key); }
  double number(const char *key) const { return json_object_get_double_member(object, key); }
};

// What a reader finds in each state: the figures that do not exist are null,
// never left out or made up; the overlay's keys only with an image overlay.
TEST(StatusJson, EachStateParses)
{
  const char *const kLinkKeys[] = {"rtt_ms", "unsent_ms", "send_buffer_packets", "in_flight_packets",
                                   "sent_bytes", "resent_packets", "dropped_packets", "send_rate_bps"};
  // Apart from the two bitrate bounds this is a default StatusReport, so the case also fixes what
  // the defaults mean: connecting, with no link, encoder or overlay.
  StatusReport connecting;
  connecting.figures.min_bitrate = 300000;
  connecting.figures.max_bitrate = 6000000;
  StatusReport ending = streaming_report();
  ending.state = RunState::ending;
  ending.ending_cause = "end_of_stream";
  ending.image_overlay = false;
  StatusReport no_encoder = streaming_report();
  no_encoder.figures.has_encoder = false;
  no_encoder.controller = nullptr;
  no_encoder.rule = nullptr;
  // JSON has no form for NaN or infinity, so both of these figures must come out as null although
  // the link exists.
  no_encoder.send_rate_bps = NAN;
  no_encoder.figures.rtt_ms = INFINITY;
  StatusReport cause_while_streaming = streaming_report();
  cause_while_streaming.ending_cause = "signal"; // a stop already claimed: only the end says so

  // A null report stands for the plain streaming one, which is declared only after the table.
  const struct {
    const char *name;
    const StatusReport *report;
    const char *state;
    const char *cause; // nullptr: null
    bool link, encoder, overlay;
  } cases[] = {
      {"connecting", &connecting, "connecting", nullptr, false, false, false},
      {"streaming", nullptr, "streaming", nullptr, true, true, true},
      {"ending", &ending, "ending", "end_of_stream", true, true, false},
      {"no encoder", &no_encoder, "streaming", nullptr, true, false, true},
      {"cause before the end", &cause_while_streaming, "streaming", nullptr, true, true, true},
  };
  StatusReport streaming = streaming_report();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p(format_status_json(c.report != nullptr ? *c.report : streaming));
    ASSERT_NE(p.object, nullptr);
    EXPECT_EQ(p.integer("version"), kStatusFileVersion);
    EXPECT_EQ(p.text("state"), c.state);
    if (c.cause != nullptr)
      EXPECT_EQ(p.text("ending_cause"), c.cause);
    else
      EXPECT_TRUE(p.is_null("ending_cause"));
    EXPECT_EQ(p.is_null("latency_ms"), !c.link);
    for (const char *key : kLinkKeys) {
      // Without a link all eight keys are null. The no-encoder case has a link, so only the two
      // figures set to NaN and infinity are null there, and the other six keep their values.
      bool expected_null = !c.link || (c.report == &no_encoder && (std::string(key) == "send_rate_bps" ||
                                                                   std::string(key) == "rtt_ms"));
      EXPECT_EQ(p.is_null(key), expected_null) << key;
    }
    // The encoder flag decides, not the number: the no-encoder report still carries encoder_bps
    // 2500000, yet the key must be null.
    EXPECT_EQ(p.is_null("bitrate_bps"), !c.encoder);
    EXPECT_EQ(p.is_null("controller"), !c.encoder);
    EXPECT_EQ(p.is_null("rule"), !c.encoder);
    EXPECT_FALSE(p.is_null("min_bitrate_bps"));
    EXPECT_FALSE(p.is_null("max_bitrate_bps"));
    // The overlay's keys are tested for presence, since without an overlay they are left out and
    // not set to null.
    EXPECT_EQ(json_object_has_member(p.object, "overlay_interfaces"), c.overlay);
    EXPECT_EQ(json_object_has_member(p.object, "overlay_total_rate_bps"), c.overlay);
  }
  Parsed p(format_status_json(streaming));
  JsonArray *interfaces = json_object_get_array_member(p.object, "overlay_interfaces");
  ASSERT_EQ(json_array_get_length(interfaces), 2u);
  JsonObject *first = json_array_get_object_element(interfaces, 0);
  // The escapes must come back as the characters that went in, as a reader would see them.
  EXPECT_STREQ(json_object_get_string_member(first, "label"), "LAN \"1\"\\");
  EXPECT_DOUBLE_EQ(json_object_get_double_member(first, "share_percent"), 76.9);
  EXPECT_STREQ(json_object_get_string_member(json_array_get_object_element(interfaces, 1), "label"), "LTE\n");
}

class StatusFileWrite : public testing::Test {
protected:
  void SetUp() override
  {
    dir = scratch_dir() + "/status-" + testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(dir.c_str(), 0755);
  }
  std::string dir;
};

TEST_F(StatusFileWrite, ReplacesTheFileWhole)
{
  std::string path = dir + "/status.json";
  StatusFile file;
  file.path = path.c_str();
  // Zeroed, so that the first turn has no earlier inode to collide with; from the second turn on
  // the comparison is with the file just replaced.
  struct stat before_st {};
  for (const char *text : {"{\"version\":1}\n", "{\"version\":1,\"state\":\"ending\"}\n"}) {
    SCOPED_TRACE(text);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(write_status_file(file, text));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(path), text);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "the temporary file is left";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // a new file each time: a reader that opened the old one reads it whole
    EXPECT_NE(st.st_ino, before_st.st_ino);
    before_st = st;
  }
}

// A folder that cannot be written: one line, the next failures silent, a
// line again after a write that worked.
TEST_F(StatusFileWrite, UnwritableFolderSaysSoOnce)
{
  std::string folder = dir + "/later";
  std::string path = folder + "/status.json";
  StatusFile file;
  file.path = path.c_str();
  const std::string line = "Failed to write the status file " + path + ": No such file or directory; the run goes on\n";
  // The second failure is silent because the first was reported; the write that works in the third
  // step ends that silence, so the fourth step must print the line again.
  const struct {
    bool folder_there;
    bool written;
    std::string said;
  } steps[] = {{false, false, line}, {false, false, ""}, {true, true, ""}, {false, false, line}};
  for (const auto &s : steps) {
    if (s.folder_there)
      mkdir(folder.c_str(), 0755);
    else
      system(("rm -rf '" + folder + "'").c_str());
    // The capture starts after the folder is made or removed, so it holds only what
    // write_status_file() prints.
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_status_file(file, "{}\n"), s.written);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), s.said);
  }
}

} // namespace
