// SRT output: the one caller connection, the packet sender, the housekeeping tick.
#pragma once

#include <cstdint>

#include <gst/app/gstappsink.h>
#include <srt/access_control.h>
#include <srt/srt.h>

constexpr int kSrtPktSize = 1316;        // 7 MPEG-TS packets
constexpr int kSrtPktSizeReduced = 1128; // 6 MPEG-TS packets, for -r
constexpr int kDefaultSrtLatency = 2000;
constexpr unsigned kHousekeepingIntervalMs = 20;

// connection: written during start-up, then only read (appsink thread, main loop)
extern int sock;
extern int srt_latency;
extern int srt_pkt_size;

// 0 connected, -1 resolve failed, -2 no socket, -3 no address, else the reject reason.
int connect_srt(const char *host, const char *port, const char *streamid);

// The text of the retry line for a connect_srt() result.
const char *connect_failure_reason(int result);

// Retries connect_srt() every 500 ms until it succeeds.
void connect_srt_until_connected(const char *host, const char *port, const char *streamid);

// Installs new_buf_cb as the only appsink callback.
void install_packet_sender(GstElement *appsink);
GstFlowReturn new_buf_cb(GstAppSink *appsink, gpointer user_data);

gboolean connection_housekeeping(gpointer user_data);
