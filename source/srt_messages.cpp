// What libsrt has to say, as korvanta writes it: its log lines and the texts of its reject reasons.
#include "srt_messages.hpp"

#include <cstdio>

#include <srt/access_control.h>
#include <srt/srt.h>

#include "text_util.hpp"

std::string srt_log_line(const char *message)
{
  std::string_view text = message != nullptr ? message : "";
  // With its prefixes switched off libsrt still leaves their separator
  // (": "), and it ends some messages with a line end, some with blanks.
  while (!text.empty() && (text.front() == ':' || text.front() == ' '))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  return "libsrt: " + journal_text(text) + "\n";
}

// Runs on whichever thread libsrt logs from (its receive and send queues,
// the caller of a connect): one write of a whole line, which stdio keeps
// apart from the lines of other threads.
static void cb_srt_log(void *, int, const char *, int, const char *, const char *message)
{
  fputs(srt_log_line(message).c_str(), stderr);
}

void route_srt_log()
{
  srt_setloglevel(LOG_ERR);
  srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                  SRT_LOGF_DISABLE_EOL);
  srt_setloghandler(nullptr, cb_srt_log);
}

struct ReasonText {
  int reason;
  const char *text;
};

// libsrt's own reasons (srt.h), those that the retry line does not name
// with a text of its own (timeout, passphrase).
constexpr ReasonText kLibraryReasons[] = {
    {SRT_REJ_SYSTEM, "a system call failed"},
    {SRT_REJ_PEER, "rejected by the listener"},
    {SRT_REJ_RESOURCE, "out of resources (memory or threads)"},
    {SRT_REJ_ROGUE, "the listener found the handshake malformed"},
    {SRT_REJ_BACKLOG, "the listener's backlog is full"},
    {SRT_REJ_IPE, "internal error of the SRT library"},
    {SRT_REJ_CLOSE, "the socket was closed meanwhile"},
    {SRT_REJ_VERSION, "the listener's SRT version is too old for this one, or this one for it"},
    {SRT_REJ_RDVCOOKIE, "rendezvous cookie collision"},
    {SRT_REJ_MESSAGEAPI, "the listener uses another transmission type (transtype=file or messageapi=0)"},
    {SRT_REJ_CONGESTION, "the listener uses another congestion control (congestion=file)"},
    {SRT_REJ_FILTER, "the listener uses another packet filter"},
    {SRT_REJ_GROUP, "the listener does not take this kind of group connection"},
};

// The listener's predefined codes (access_control.h), which a server sets
// from its own check of the stream ID.
constexpr ReasonText kListenerReasons[] = {
    {SRT_REJX_FALLBACK, "rejected by the listener: no reason given (code 1000)"},
    {SRT_REJX_KEY_NOTSUP, "rejected by the listener: a key of the stream ID is not supported (code 1001)"},
    {SRT_REJX_FILEPATH, "rejected by the listener: the file path is wrong or not found (code 1002)"},
    {SRT_REJX_HOSTNOTFOUND, "rejected by the listener: the stream ID's host is not known (code 1003)"},
    {SRT_REJX_BAD_REQUEST, "rejected by the listener: bad request, check the stream ID (code 1400)"},
    {SRT_REJX_UNAUTHORIZED, "rejected by the listener: unauthorized (code 1401)"},
    {SRT_REJX_OVERLOAD, "rejected by the listener: overloaded or out of credit (code 1402)"},
    {SRT_REJX_FORBIDDEN, "rejected by the listener: access denied (code 1403)"},
    {SRT_REJX_NOTFOUND, "rejected by the listener: resource not found (code 1404)"},
    {SRT_REJX_BAD_MODE, "rejected by the listener: mode not supported (code 1405)"},
    {SRT_REJX_UNACCEPTABLE, "rejected by the listener: parameters not acceptable (code 1406)"},
    {SRT_REJX_CONFLICT, "streamid already in use"},
    {SRT_REJX_NOTSUP_MEDIA, "rejected by the listener: media type not supported (code 1415)"},
    {SRT_REJX_LOCKED, "rejected by the listener: resource locked (code 1423)"},
    {SRT_REJX_FAILED_DEPEND, "rejected by the listener: a session it depends on is gone (code 1424)"},
    {SRT_REJX_ISE, "rejected by the listener: internal server error (code 1500)"},
    {SRT_REJX_UNIMPLEMENTED, "rejected by the listener: not implemented (code 1501)"},
    {SRT_REJX_GW, "rejected by the listener: the gateway's target refused (code 1502)"},
    {SRT_REJX_DOWN, "rejected by the listener: service down (code 1503)"},
    {SRT_REJX_VERSION, "rejected by the listener: SRT version not supported (code 1505)"},
    {SRT_REJX_NOROOM, "rejected by the listener: no room to store the stream (code 1507)"},
};

const char *srt_reject_reason_text(int reason)
{
  for (const ReasonText &row : kLibraryReasons)
    if (row.reason == reason)
      return row.text;
  for (const ReasonText &row : kListenerReasons)
    if (row.reason == reason)
      return row.text;
  return nullptr;
}
