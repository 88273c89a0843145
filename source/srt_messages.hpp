// What libsrt has to say, as korvanta writes it: its log lines and the texts of its reject reasons.
#pragma once

#include <string>

// libsrt's own log lines (errors and worse) go through one handler: one
// line each, "libsrt: " and the message without libsrt's time, thread and
// severity prefix, control bytes escaped. Before srt_startup(). Warnings
// stay off for the whole run: a listener's rejection of a connect that does
// not block makes libsrt warn at every attempt ("processAsyncConnectRequest:
// REJECT ..."), which korvanta's retry line already says.
void route_srt_log();

// The line that the handler writes for one message of libsrt.
std::string srt_log_line(const char *message);

// The text for a reject reason that libsrt or the listener gave (a
// positive connect_srt() result), with the listener's code where it chose
// one; nullptr for a value that names no reason.
const char *srt_reject_reason_text(int reason);
