// What libsrt has to say, as korvanta writes it: its log lines through the one handler, and
// the texts of reject reasons by libsrt's and the listener's tables.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <srt/access_control.h>
#include <srt/srt.h>

#include "srt_messages.hpp"

TEST(SrtLogLine, OwnPrefixOneLineControlBytesEscaped)
{
  const struct {
    const char *message;
    const char *line;
  } cases[] = {
      {": pthread_create failed with 11", "libsrt: pthread_create failed with 11\n"},
      {"ROGUE HANDSHAKE - rejecting\n", "libsrt: ROGUE HANDSHAKE - rejecting\n"},
      {"streamid [\x1b[2J]\nsecond", "libsrt: streamid [\\x1b[2J]\\nsecond\n"},
      {"", "libsrt: \n"},
      {nullptr, "libsrt: \n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(srt_log_line(c.message), c.line) << (c.message ? c.message : "(null)");
}

TEST(SrtRejectReasonText, EveryNamedReasonHasItsOwnText)
{
  // Every reason of libsrt's table but the three the retry line names itself (timeout,
  // passphrase), and every predefined listener code, has a text; no two are the same.
  std::vector<int> named;
  for (int r = SRT_REJ_SYSTEM; r < SRT_REJ_E_SIZE; ++r)
    if (r != SRT_REJ_TIMEOUT && r != SRT_REJ_BADSECRET && r != SRT_REJ_UNSECURE)
      named.push_back(r);
  for (int code : {SRT_REJX_FALLBACK, SRT_REJX_KEY_NOTSUP, SRT_REJX_FILEPATH, SRT_REJX_HOSTNOTFOUND,
                   SRT_REJX_BAD_REQUEST, SRT_REJX_UNAUTHORIZED, SRT_REJX_OVERLOAD, SRT_REJX_FORBIDDEN,
                   SRT_REJX_NOTFOUND, SRT_REJX_BAD_MODE, SRT_REJX_UNACCEPTABLE, SRT_REJX_CONFLICT,
                   SRT_REJX_NOTSUP_MEDIA, SRT_REJX_LOCKED, SRT_REJX_FAILED_DEPEND, SRT_REJX_ISE,
                   SRT_REJX_UNIMPLEMENTED, SRT_REJX_GW, SRT_REJX_DOWN, SRT_REJX_VERSION, SRT_REJX_NOROOM})
    named.push_back(code);
  std::set<std::string> texts;
  for (int r : named) {
    const char *text = srt_reject_reason_text(r);
    ASSERT_NE(text, nullptr) << r;
    EXPECT_TRUE(texts.insert(text).second) << r << ": " << text;
    // A listener's code is shown with its number, so whoever runs the listener can look it up.
    if (r >= SRT_REJC_PREDEFINED && r != SRT_REJX_CONFLICT) {
      EXPECT_NE(std::string(text).find("(code " + std::to_string(r) + ")"), std::string::npos) << text;
    }
  }
  for (int unnamed : std::initializer_list<int>{SRT_REJ_UNKNOWN, SRT_REJ_E_SIZE, 999, 1410, 2000, -1})
    EXPECT_EQ(srt_reject_reason_text(unnamed), nullptr) << unnamed;
}
