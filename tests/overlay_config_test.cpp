// Tests of the overlay configuration reader over small files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "interfaces.hpp"
#include "overlay_config.hpp"
#include "test_support.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
// The two references alias members of overlay_state, so assigning a fresh object to them
// overwrites the record in place. Pointers taken to a field of settings, as the case tables below
// do, therefore stay valid across every reset.
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;

namespace {

class OverlayConfigFile : public ::testing::Test {
protected:
  // Each test starts from default settings, an empty registry and a directory of its own. The sys
  // directory below it stays empty unless a test fills it, so no real network interface can affect
  // a result.
  void SetUp() override
  {
    settings = NetOverlaySettings{};
    registry = NetOverlayRegistry{};
    // The serial tells apart the fixtures of one process and the pid tells apart processes that
    // run at the same time, so no two tests share a directory.
    static int serial = 0;
    dir_ = scratch_dir() + "/config-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    std::filesystem::create_directories(dir_ + "/sys");
  }
  // The record is static and outlives the fixture, so it is put back to its defaults here as well
  // as in SetUp; nothing a test loaded reaches the next one.
  void TearDown() override
  {
    std::filesystem::remove_all(dir_);
    settings = NetOverlaySettings{};
    registry = NetOverlayRegistry{};
  }

  // Writes the file and reads it; interfaces see an empty sysfs tree.
  void load(const std::string &text)
  {
    // The path is the same for every call in a test and the file is truncated, so a later load
    // replaces the earlier text. This helper resets nothing itself: a test that loads several
    // files assigns fresh settings between them.
    std::string path = dir_ + "/net-overlay.conf";
    // The stream is a temporary that is closed at the end of this statement, which flushes the
    // text before the reader opens the file. Binary mode keeps the bytes as written, the "\r\n"
    // row included.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    load_net_overlay_config(settings, registry, path.c_str(), sysfs_root().c_str());
  }
  std::string sysfs_root() const { return dir_ + "/sys"; }

  std::string dir_;
};

// The values are spelled out instead of being compared with a fresh NetOverlaySettings, so a
// changed default fails here. The tables below use the same numbers to mean "unchanged", such as
// 2000 for the interval and 0.4 for the opacity; change them together.
void expect_defaults()
{
  EXPECT_EQ(settings.net_overlay_layout, 0);
  EXPECT_EQ(settings.net_overlay_value_mode, 0);
  EXPECT_EQ(settings.net_overlay_position, 0);
  EXPECT_EQ(settings.net_overlay_update_ms, 2000u);
  EXPECT_STREQ(settings.net_overlay_total_label, "Gesamt");
  EXPECT_DOUBLE_EQ(settings.net_overlay_total_red, 0.72);
  EXPECT_DOUBLE_EQ(settings.net_overlay_total_green, 0.76);
  EXPECT_DOUBLE_EQ(settings.net_overlay_total_blue, 0.82);
  EXPECT_DOUBLE_EQ(settings.net_overlay_text_red, 0.93);
  EXPECT_DOUBLE_EQ(settings.net_overlay_text_green, 0.95);
  EXPECT_DOUBLE_EQ(settings.net_overlay_text_blue, 0.98);
  EXPECT_EQ(settings.net_overlay_show_total, 1);
  EXPECT_EQ(settings.net_overlay_show_total_values, 1);
  EXPECT_EQ(settings.net_overlay_show_temperature, 1);
  EXPECT_DOUBLE_EQ(settings.net_overlay_inner_opacity, 0.4);
}

} // namespace

TEST_F(OverlayConfigFile, MissingFileKeepsEveryDefault)
{
  load_net_overlay_config(settings, registry, (dir_ + "/absent.conf").c_str(), sysfs_root().c_str());
  expect_defaults();
  EXPECT_EQ(registry.net_overlay_interface_count, 0);
}

// On Linux a directory can be opened for reading although reads from it fail, so this reaches a
// different failure than the absent file does.
TEST_F(OverlayConfigFile, DirectoryInsteadOfFileKeepsEveryDefault)
{
  load_net_overlay_config(settings, registry, dir_.c_str(), sysfs_root().c_str());
  expect_defaults();
  EXPECT_EQ(registry.net_overlay_interface_count, 0);
}

TEST_F(OverlayConfigFile, CommentsBlankLinesAndUnknownKeysChangeNothing)
{
  // Most of these lines carry a value that would be noticed if accepted: "bars" would turn the
  // layout from 0 to 1. A '#' starts a comment at the beginning of a line, leading blanks allowed;
  // after a value it belongs to the value, so "bars # with a note" matches no layout word.
  load("# @layout=bars\n"
       "   # @position=oben_rechts\n"
       "\n"
       "   \t \n"
       "@Layout=bars\n"
       "@LAYOUT=bars\n"
       "@colour=#ff0000\n"
       "@layout\n"
       "@layout=bars # with a note\n"
       "=bars\n");
  expect_defaults();
  EXPECT_EQ(registry.net_overlay_interface_count, 0);
}

struct WordCase {
  const char *text;
  // Points into the file's settings record. It is read after the load, so it sees what that row's
  // file left there.
  int *setting;
  int expected;
};

TEST_F(OverlayConfigFile, WordSettingsIgnoreLetterCaseOfValuesOnly)
{
  // Each file first moves the setting away from its default where needed, so
  // "unchanged" and "set to the default" are told apart.
  const WordCase cases[] = {
      {"@layout=BARS\n", &settings.net_overlay_layout, 1},
      {"@layout=balken\n", &settings.net_overlay_layout, 1},
      {"@layout=Striche\n", &settings.net_overlay_layout, 1},
      {"@layout=bars\n@layout=kreise\n", &settings.net_overlay_layout, 0},
      {"@layout=bars\n@layout=CIRCLES\n", &settings.net_overlay_layout, 0},
      {"@layout=bars\n@layout=squares\n", &settings.net_overlay_layout, 1},
      {"@layout=bars\n@layout=\n", &settings.net_overlay_layout, 1},
      {"@Layout=bars\n", &settings.net_overlay_layout, 0},
      {"  @layout  =  bars  \n", &settings.net_overlay_layout, 1},
      {"@layout=bars\r\n", &settings.net_overlay_layout, 1},
      {"@interface_value=kbit\n", &settings.net_overlay_value_mode, 1},
      {"@interface_value=KBIT/S\n", &settings.net_overlay_value_mode, 1},
      {"@interface_value=kbps\n", &settings.net_overlay_value_mode, 1},
      {"@interface_value=status\n", &settings.net_overlay_value_mode, 2},
      {"@interface_value=Ohne_Zahl\n", &settings.net_overlay_value_mode, 2},
      {"@interface_value=none\n", &settings.net_overlay_value_mode, 2},
      {"@interface_value=none\n@interface_value=prozent\n", &settings.net_overlay_value_mode, 0},
      {"@interface_value=none\n@interface_value=PERCENT\n", &settings.net_overlay_value_mode, 0},
      {"@interface_value=none\n@interface_value=mbit\n", &settings.net_overlay_value_mode, 2},
      {"@position=unten_links\n", &settings.net_overlay_position, 0},
      {"@position=unten_rechts\n", &settings.net_overlay_position, 1},
      {"@position=OBEN_LINKS\n", &settings.net_overlay_position, 2},
      {"@position=oben_rechts\n", &settings.net_overlay_position, 3},
      {"@position=oben_rechts\n@position=unten_links\n", &settings.net_overlay_position, 0},
      {"@position=oben_rechts\n@position=top_right\n", &settings.net_overlay_position, 3},
      {"@position=2\n", &settings.net_overlay_position, 0},
      {"@show_total=JA\n", &settings.net_overlay_show_total, 1},
      {"@show_total=nein\n", &settings.net_overlay_show_total, 0},
      {"@show_total=nein\n@show_total=maybe\n", &settings.net_overlay_show_total, 0},
      {"@show_total=maybe\n", &settings.net_overlay_show_total, 1},
      {"@show_total=nein\n@show_total=\n", &settings.net_overlay_show_total, 0},
      {"@show_total_values=off\n", &settings.net_overlay_show_total_values, 0},
      {"@show_total_values=off\n@show_total_values=On\n", &settings.net_overlay_show_total_values, 1},
      {"@show_temperature=FALSE\n", &settings.net_overlay_show_temperature, 0},
      {"@show_temperature=0\n@show_temperature=yes\n", &settings.net_overlay_show_temperature, 1},
  };
  for (const WordCase &c : cases) {
    // Without this reset a row would inherit the previous one's result: "@Layout=bars" expects 0
    // and follows a row that leaves the layout at 1.
    settings = NetOverlaySettings{};
    load(c.text);
    EXPECT_EQ(*c.setting, c.expected) << "file:\n" << c.text;
  }
}

TEST(ParseBoolean, WordsOfBothLanguagesAnyCase)
{
  struct Case {
    const char *text;
    int expected; // -1: unchanged
  };
  // The whole text has to be one of the words: "y" and "jawohl" are refused. So is "yes " with its
  // blank, because parse_boolean does not trim; blanks around a value in a file are dropped before
  // the words are compared.
  const Case cases[] = {
      {"1", 1},   {"yes", 1},  {"TRUE", 1},  {"On", 1},     {"ja", 1},    {"JA", 1},
      {"0", 0},   {"no", 0},   {"False", 0}, {"OFF", 0},    {"nein", 0},  {"NEIN", 0},
      {"", -1},   {"maybe", -1}, {"2", -1},  {"yes ", -1},  {"jawohl", -1}, {"y", -1},
  };
  for (const Case &c : cases) {
    // Starting from -1, which is neither of the two results, shows whether the function wrote to
    // the flag at all.
    int flag = -1;
    parse_boolean(c.text, &flag);
    EXPECT_EQ(flag, c.expected) << "'" << c.text << "'";
  }
  // A null text must leave the flag alone; 5 is a value that none of the rows above produces.
  int flag = 5;
  parse_boolean(nullptr, &flag);
  EXPECT_EQ(flag, 5);
}

TEST_F(OverlayConfigFile, UpdateIntervalNumberRules)
{
  struct Case {
    const char *value;
    uint64_t expected;
  };
  // Both ends of the range 500 to 10000 are accepted; 499 and 10001 leave the default of 2000.
  // Digits are read as decimal: "0750" gives 750, where octal would give 488. "0x1f4" is refused
  // although it would be 500 in hexadecimal. One leading plus is allowed, but no minus, unit,
  // inner blank or fraction.
  const Case cases[] = {
      {"500", 500},
      {"10000", 10000},
      {"+750", 750},
      {"0750", 750},
      {"499", 2000},
      {"10001", 2000},
      {"600ms", 2000},
      {"", 2000},
      {"-600", 2000},
      {"+", 2000},
      {"+-600", 2000},
      {"6 00", 2000},
      {"0x1f4", 2000},
      {"600.0", 2000},
      {"18446744073709551616", 2000},
      // 2^64 + 600: a reading that wraps instead of refusing would land inside the range
      {"18446744073709552216", 2000},
  };
  for (const Case &c : cases) {
    // A refused value has to show as the default 2000, not as the number the previous row stored.
    settings = NetOverlaySettings{};
    load(std::string("@update_ms=") + c.value + "\n");
    EXPECT_EQ(settings.net_overlay_update_ms, c.expected) << "value '" << c.value << "'";
  }
}

TEST_F(OverlayConfigFile, InnerOpacityNumberRules)
{
  struct Case {
    const char *value;
    double expected;
  };
  // The value is a percentage that is divided by 100, so "12.5" gives 0.125 and ".5" gives 0.005.
  // Both 0 and 100 are accepted, while 100.01 leaves 0.4. An empty value gives 0.0 here, unlike
  // "@update_ms=", which keeps its default. "1e400" is too large for a double and is refused like
  // "inf".
  const Case cases[] = {
      {"40", 0.4},    {"100", 1.0},  {"0", 0.0},     {"", 0.0},    {"12.5", 0.125},
      {"4e1", 0.4},   {"+40", 0.4},  {".5", 0.005},  {"101", 0.4}, {"40%", 0.4},
      {"-1", 0.4},    {"100.01", 0.4}, {"nan", 0.4}, {"inf", 0.4}, {"0x10", 0.4},
      {"4 0", 0.4},   {"40,5", 0.4}, {"abc", 0.4},   {"e", 0.4},   {"1e400", 0.4},
  };
  for (const Case &c : cases) {
    settings = NetOverlaySettings{};
    load(std::string("@inner_opacity=") + c.value + "\n");
    EXPECT_DOUBLE_EQ(settings.net_overlay_inner_opacity, c.expected) << "value '" << c.value << "'";
  }
}

TEST_F(OverlayConfigFile, Colours)
{
  struct Case {
    const char *text;
    // Each row names the three channels it checks, so one table serves both the total's colour and
    // the text colour.
    double *red, *green, *blue;
    double r, g, b;
  };
  // A channel is its byte divided by 255: hexadecimal 88 is 136, and 136 / 255 is about 0.5333.
  const double kOrangeG = 136 / 255.0;
  // The '#' is optional, but exactly six hexadecimal digits are needed. Five or seven digits leave
  // all three channels as they were, so a refused colour is never half stored, and "red" after
  // "#00ff00" keeps the green.
  const Case cases[] = {
      {"@total_color=ff8800\n", &settings.net_overlay_total_red, &settings.net_overlay_total_green, &settings.net_overlay_total_blue, 1.0, kOrangeG, 0.0},
      {"@total_color=#ff8800\n", &settings.net_overlay_total_red, &settings.net_overlay_total_green, &settings.net_overlay_total_blue, 1.0, kOrangeG, 0.0},
      {"@total_color = #FF8800 \n", &settings.net_overlay_total_red, &settings.net_overlay_total_green, &settings.net_overlay_total_blue, 1.0, kOrangeG, 0.0},
      {"@total_color=#ff880\n", &settings.net_overlay_total_red, &settings.net_overlay_total_green, &settings.net_overlay_total_blue, 0.72, 0.76, 0.82},
      {"@total_color=#ff88001\n", &settings.net_overlay_total_red, &settings.net_overlay_total_green, &settings.net_overlay_total_blue, 0.72, 0.76, 0.82},
      {"@total_color=\n", &settings.net_overlay_total_red, &settings.net_overlay_total_green, &settings.net_overlay_total_blue, 0.72, 0.76, 0.82},
      {"@text_color=#000000\n", &settings.net_overlay_text_red, &settings.net_overlay_text_green, &settings.net_overlay_text_blue, 0.0, 0.0, 0.0},
      {"@text_color=#00ff00\n@text_color=red\n", &settings.net_overlay_text_red, &settings.net_overlay_text_green, &settings.net_overlay_text_blue, 0.0, 1.0, 0.0},
      {"@Text_color=#000000\n", &settings.net_overlay_text_red, &settings.net_overlay_text_green, &settings.net_overlay_text_blue, 0.93, 0.95, 0.98},
  };
  for (const Case &c : cases) {
    settings = NetOverlaySettings{};
    load(c.text);
    EXPECT_DOUBLE_EQ(*c.red, c.r) << c.text;
    EXPECT_DOUBLE_EQ(*c.green, c.g) << c.text;
    EXPECT_DOUBLE_EQ(*c.blue, c.b) << c.text;
  }
  settings = NetOverlaySettings{};
  load("@total_color=#ff8800\n");
  // A check with a rounded literal, independent of the division used in the table. The tolerance
  // is narrow enough to tell 136 / 255 (0.5333) from 136 / 256 (0.5313).
  EXPECT_NEAR(settings.net_overlay_total_green, 0.533, 0.0005);
  // the other colour is a separate setting
  EXPECT_DOUBLE_EQ(settings.net_overlay_text_red, 0.93);
}

TEST_F(OverlayConfigFile, TotalLabel)
{
  struct Case {
    std::string text;
    std::string expected;
  };
  // The letters all differ, so the result shows where the cut falls: 31 bytes are kept, which ends
  // the label at the small 'e'.
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
  ASSERT_EQ(forty.size(), 40u);
  // The line is split at its first '=', so "a = b" survives as a label, and a '#' inside the value
  // is plain text. A value of blanks counts as empty and keeps the default. In the last row 30
  // bytes plus a two-byte character would make 32, over the limit of 31, so the label ends after
  // the 30th byte.
  const Case cases[] = {
      {"@total_label=Summe\n", "Summe"},
      {"@total_label=\n", "Gesamt"},
      {"@total_label=   \n", "Gesamt"},
      {"@total_label=" + forty + "\n", forty.substr(0, 31)},
      {"@total_label = a = b \n", "a = b"},
      {"@total_label=Netz #1\n", "Netz #1"},
      {"@total_label=Eins\n@total_label=Zwei\n", "Zwei"},
      // a cut that would split a two-byte character drops it whole
      {"@total_label=" + std::string(30, 'x') + "\xC3\xBC" "z\n", std::string(30, 'x')},
  };
  for (const Case &c : cases) {
    settings = NetOverlaySettings{};
    load(c.text);
    EXPECT_EQ(std::string(settings.net_overlay_total_label), c.expected) << c.text;
  }
}

TEST_F(OverlayConfigFile, InterfaceLines)
{
  load("eth0\n"              // no '=': skipped
       "wlan0=\n"            // name alone: its name is the label
       "  usb0 = Modem | #ff8800 \n"
       "bad name=x\n"        // refused by the name rules
       "lo=Loopback\n"       // refused
       "@wwan0=x\n");        // an unknown setting, not an interface
  // Two of the six lines register, in file order: wlan0 gets index 0 and usb0 index 1.
  ASSERT_EQ(registry.net_overlay_interface_count, 2);
  EXPECT_STREQ(registry.net_overlay_interfaces[0].name, "wlan0");
  EXPECT_STREQ(registry.net_overlay_interfaces[0].label, "wlan0");
  EXPECT_STREQ(registry.net_overlay_interfaces[1].name, "usb0");
  // The '|' separates the label from the colour, and the blanks around both are dropped.
  EXPECT_STREQ(registry.net_overlay_interfaces[1].label, "Modem");
  EXPECT_DOUBLE_EQ(registry.net_overlay_interfaces[1].red, 1.0);
  EXPECT_DOUBLE_EQ(registry.net_overlay_interfaces[1].green, 136 / 255.0);
  EXPECT_DOUBLE_EQ(registry.net_overlay_interfaces[1].blue, 0.0);
  // no carrier file in the tree: registered without a sample
  EXPECT_EQ(registry.net_overlay_interfaces[0].has_sample, 0);
  EXPECT_EQ(registry.net_overlay_interfaces[0].last_tx_bytes, 0u);
}

TEST_F(OverlayConfigFile, InterfaceLineReadsCarrierBelowGivenRoot)
{
  // The tree has to exist before the load, because the first sample is taken while the interface
  // line is being read.
  std::filesystem::create_directories(sysfs_root() + "/eth0/statistics");
  std::ofstream(sysfs_root() + "/eth0/carrier") << "1\n";
  std::ofstream(sysfs_root() + "/eth0/statistics/tx_bytes") << "4242\n";
  load("eth0=Kabel\n");
  ASSERT_EQ(registry.net_overlay_interface_count, 1);
  EXPECT_EQ(registry.net_overlay_interfaces[0].has_sample, 1);
  // The counter is stored as the starting value, without the newline of the file.
  EXPECT_EQ(registry.net_overlay_interfaces[0].last_tx_bytes, 4242u);
}

TEST_F(OverlayConfigFile, LongLineIsReadInPiecesOf255)
{
  // 300 characters: the first 255 are one line, the last 45 another.
  std::string head = "@total_label=" + std::string(255 - 13, 'A');
  // The key and value take 21 characters; 24 blanks fill the piece up to 45. The reader trims
  // them, so the position word still matches.
  std::string tail = "@position=oben_rechts";
  tail += std::string(45 - tail.size(), ' ');
  // Guards the arithmetic above: "@total_label=" is 13 characters, so 242 letters bring the head
  // to exactly 255 and the tail starts a new piece.
  ASSERT_EQ(head.size() + tail.size(), 300u);
  // The layout line after the newline shows that the reader is back in step with the real lines
  // once the long one is used up.
  load(head + tail + "\n@layout=bars\n");
  EXPECT_EQ(std::string(settings.net_overlay_total_label), std::string(31, 'A'));
  EXPECT_EQ(settings.net_overlay_position, 3);
  EXPECT_EQ(settings.net_overlay_layout, 1);

  // The split can also cut a line into a part without '=', which is skipped:
  // here the value of the first piece ends at character 255.
  settings = NetOverlaySettings{};
  // 13 + 239 + 3 makes 255, so the first piece ends with "XYZ". The other 45 characters, Q and 44
  // R, form a piece without '='.
  std::string label_line = "@total_label=" + std::string(255 - 13 - 3, 'B') + "XYZ";
  load(label_line + "Q" + std::string(44, 'R') + "\n");
  EXPECT_EQ(std::string(settings.net_overlay_total_label), std::string(31, 'B'));
  EXPECT_EQ(registry.net_overlay_interface_count, 0);

  // A piece of 255 characters that is an interface line, followed by the rest.
  settings = NetOverlaySettings{};
  // The 10 characters are padded with blanks to 255, so "eth1=" begins the next piece and is read
  // as a line of its own, although no newline separates the two.
  std::string iface = "eth0=Label";
  iface += std::string(255 - iface.size(), ' ');
  load(iface + "eth1=" + std::string(40, 'L') + "\n");
  // The registry was not reset between these loads; the count starts from 0 because the earlier
  // two registered no interface.
  ASSERT_EQ(registry.net_overlay_interface_count, 2);
  EXPECT_STREQ(registry.net_overlay_interfaces[0].label, "Label");
  EXPECT_STREQ(registry.net_overlay_interfaces[1].name, "eth1");
  EXPECT_EQ(std::string(registry.net_overlay_interfaces[1].label), std::string(31, 'L'));
}

TEST_F(OverlayConfigFile, LaterLineWinsAndFileWithoutFinalNewlineIsRead)
{
  // The last line ends at the end of the file instead of a newline and must still count; position
  // 2 can only come from it.
  load("@update_ms=700\n@update_ms=900\n@position=oben_links");
  EXPECT_EQ(settings.net_overlay_update_ms, 900u);
  EXPECT_EQ(settings.net_overlay_position, 2);
}
