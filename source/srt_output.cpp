// SRT output: the one caller connection, the packet sender, the housekeeping tick.
#include "srt_output.hpp"

#include <cstdio>
#include <unistd.h>

#include "lifecycle.hpp"

// connection
int sock = -1;
int srt_latency = kDefaultSrtLatency;
int srt_pkt_size = kSrtPktSize;

int connect_srt(const char *, const char *, const char *)
{
  return -1; // stand-in until the SRT output lands
}

const char *connect_failure_reason(int result)
{
  switch (result) {
  case -1: return "failed to resolve address";
  case -2: return "failed to open the SRT socket";
  case SRT_REJ_TIMEOUT: return "connection timed out";
  case SRT_REJX_FORBIDDEN: return "invalid streamid";
  case SRT_REJX_CONFLICT: return "streamid already in use";
  default: return "unknown";
  }
}

void connect_srt_until_connected(const char *host, const char *port, const char *streamid)
{
  for (;;) {
    int ret = connect_srt(host, port, streamid);
    if (ret == 0)
      return;
    fprintf(stderr, "Failed to establish an SRT connection: %s. Retrying...\n", connect_failure_reason(ret));
    usleep(500000);
  }
}

void install_packet_sender(GstElement *)
{
}

GstFlowReturn new_buf_cb(GstAppSink *, gpointer)
{
  return GST_FLOW_ERROR;
}

gboolean connection_housekeeping(gpointer)
{
  return TRUE;
}
