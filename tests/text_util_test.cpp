// Tests of the shared text helpers: trimming, hex colours and the UTF-8-safe cut.
#include <gtest/gtest.h>

#include <string>

#include "text_util.hpp"

// Expected result for one input; the set covers text without blanks, blanks inside the text, which
// stay, and input that is nothing but blanks.
struct TrimCase {
  const char *input;
  const char *expected;
};

TEST(TrimWhitespace, TrimsBothEndsInPlace)
{
  const TrimCase cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc", "abc"},
      {"abc \t\n\v\f\r", "abc"},
      {" \t a b \r\n", "a b"},
      {" \t\n\v\f\r", ""},
      {"#x", "#x"},
  };
  for (const TrimCase &c : cases) {
    // trim_whitespace writes into the text it is given, so each case gets a writable copy of its
    // literal.
    std::string buffer = c.input;
    char *start = trim_whitespace(buffer.data());
    EXPECT_STREQ(start, c.expected) << "input '" << c.input << "'";
    // the result lies inside the caller's buffer, not in a copy
    EXPECT_GE(start, buffer.data());
    // The upper bound is inclusive because empty or all-blank input may yield a pointer to a
    // terminator at the very end. size() still gives the untrimmed length, as a NUL written
    // through data() does not change it.
    EXPECT_LE(start, buffer.data() + buffer.size());
  }
}

TEST(TrimWhitespace, WritesTerminatorAfterLastCharacter)
{
  char buffer[] = "  ab  ";
  char *start = trim_whitespace(buffer);
  // Two leading blanks put the start at index 2; "ab" fills 2 and 3, so the terminator replaces
  // the blank at index 4.
  EXPECT_EQ(start, buffer + 2);
  EXPECT_EQ(buffer[4], '\0');
}

// The three components count only when accepted is true.
struct ColorCase {
  const char *text;
  bool accepted;
  double red, green, blue;
};

TEST(ParseHexColor, AcceptsSixHexDigitsWithOptionalHash)
{
  // Lies outside the 0 to 1 range of a component, so a rejected text that still wrote an output
  // shows up.
  constexpr double kUnchanged = -7;
  const ColorCase cases[] = {
      {"ff8800", true, 1.0, 136 / 255.0, 0.0},
      {"#ff8800", true, 1.0, 136 / 255.0, 0.0},
      {"#FF8800", true, 1.0, 136 / 255.0, 0.0},
      {"#000000", true, 0.0, 0.0, 0.0},
      {"0a1B2c", true, 10 / 255.0, 27 / 255.0, 44 / 255.0},
      {"#ff880", false, 0, 0, 0},
      {"#ff88001", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"#", false, 0, 0, 0},
      {"##ff8800", false, 0, 0, 0},
      {"gg0000", false, 0, 0, 0},
      // a scanf-style reading would take these; none of them is a colour
      {"-1-1-1", false, 0, 0, 0},
      {"+f+f+f", false, 0, 0, 0},
      {" f f f", false, 0, 0, 0},
      {"0x0x0x", false, 0, 0, 0},
  };
  for (const ColorCase &c : cases) {
    double r = kUnchanged, g = kUnchanged, b = kUnchanged;
    EXPECT_EQ(parse_hex_color(c.text, &r, &g, &b), c.accepted) << "text '" << c.text << "'";
    if (c.accepted) {
      EXPECT_DOUBLE_EQ(r, c.red) << c.text;
      EXPECT_DOUBLE_EQ(g, c.green) << c.text;
      EXPECT_DOUBLE_EQ(b, c.blue) << c.text;
    } else {
      EXPECT_EQ(r, kUnchanged) << c.text;
      EXPECT_EQ(g, kUnchanged) << c.text;
      EXPECT_EQ(b, kUnchanged) << c.text;
    }
  }
}

TEST(ParseHexColor, ComponentIsByteOver255)
{
  double r = 0, g = 0, b = 0;
  ASSERT_TRUE(parse_hex_color("ff8800", &r, &g, &b));
  // 0x88 is 136, and 136 / 255 is about 0.5333. Dividing by 256 would give 0.53125, outside the
  // tolerance.
  EXPECT_NEAR(g, 0.533, 0.0005);
}

// size counts the terminator too: "abcdef" with size 4 keeps three bytes.
struct CutCase {
  const char *src;
  size_t size;
  const char *expected;
};

TEST(CopyTextCut, CutsAtSizeButNeverInsideACharacter)
{
  // The literal before "b" is split because a hex escape takes in every hex digit that follows it.
  const CutCase cases[] = {
      {"Gesamt", 32, "Gesamt"},
      {"abcdef", 4, "abc"},
      {"abc", 4, "abc"},
      {"", 4, ""},
      {"ab\xC3\xBC", 4, "ab"},          // ü would need bytes 3 and 4
      {"a\xC3\xBC", 4, "a\xC3\xBC"},     // ü ends exactly at the cut
      {"a\xC3\xBCx", 4, "a\xC3\xBC"},
      {"a\xE2\x82\xAC" "b", 5, "a\xE2\x82\xAC"}, // € fits
      {"a\xE2\x82\xAC", 4, "a"},                // € does not
      {"ab\xE2\x82\xAC", 5, "ab"},
      {"\xF0\x9F\x98\x80z", 4, ""},           // a 4-byte character into 3 bytes
  };
  for (const CutCase &c : cases) {
    char dst[64];
    // With no zero byte beforehand, the terminator that ends the comparison has to come from the
    // copy, also for an empty result.
    memset(dst, 'X', sizeof dst);
    copy_text_cut(dst, c.size, c.src);
    EXPECT_STREQ(dst, c.expected) << "src '" << c.src << "' size " << c.size;
  }
}

// Outside text for the journal: nothing can split a line or reach a terminal as an escape
// sequence, and what is plain text (UTF-8 included) stays as it is.
TEST(JournalText, ControlBytesBecomeVisibleEscapes)
{
  const struct {
    std::string text;
    LineBreaks breaks;
    std::string shown;
  } cases[] = {
      {"/etc/korvanta/cam1.pipeline", LineBreaks::escape, "/etc/korvanta/cam1.pipeline"},
      {"", LineBreaks::escape, ""},
      {"a\x1b[31mred", LineBreaks::escape, "a\\x1b[31mred"},
      {"two\nlines\r\tend", LineBreaks::escape, "two\\nlines\\r\\tend"},
      {std::string("nul\0byte", 8), LineBreaks::escape, "nul\\x00byte"},
      {"bell\a del\x7f", LineBreaks::escape, "bell\\x07 del\\x7f"},
      // A backslash is kept as it is.
      {"C:\\cam", LineBreaks::escape, "C:\\cam"},
      // UTF-8 is kept; the C1 controls (CSI is U+009B) and broken sequences are escaped.
      {"Gerät ✓ 𝄞", LineBreaks::escape, "Gerät ✓ 𝄞"},
      {"\xc2\x9b" "2J", LineBreaks::escape, "\\xc2\\x9b2J"},
      {"\x9b" "2J", LineBreaks::escape, "\\x9b2J"},
      {"cut \xe2\x9c", LineBreaks::escape, "cut \\xe2\\x9c"},
      {"overlong \xc0\xaf", LineBreaks::escape, "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", LineBreaks::escape, "surrogate \\xed\\xa0\\x80"},
      {"\xc2\xa0nbsp", LineBreaks::escape, "\xc2\xa0nbsp"},
      // GStreamer's debug texts: line breaks and tabs read as blanks, the rest is escaped.
      {"pipeline0:\nstreaming\tstopped\r", LineBreaks::as_spaces, "pipeline0: streaming stopped "},
      {"a\x1b" "b\n", LineBreaks::as_spaces, "a\\x1bb "},
      // The pipeline echo keeps its own layout but no carriage return or escape.
      {"src !\n\tsink\r\n\x1b[2J", LineBreaks::keep_lf, "src !\n\tsink\\r\n\\x1b[2J"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(journal_text(c.text, c.breaks), c.shown) << c.text;
}
