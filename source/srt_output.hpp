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
constexpr unsigned kConnectRetryPauseUs = 500000;
constexpr uint64_t kAckTimeoutMs = 6000;
constexpr unsigned kDeliveryPollMs = 5;
// Room for the receiver's clock offset and its wake-up, over the hold and one RTT.
constexpr uint64_t kDeliveryMarginMs = 50;

// connect_srt() results of the program's own (a positive result is the
// library's reject reason of the last address tried).
constexpr int kConnected = 0;
constexpr int kConnectResolveFailed = -1;
constexpr int kConnectNoSocket = -2;
constexpr int kConnectNoAddress = -3;
// A failed connect that libsrt gives no reason for (its SRT_REJ_UNKNOWN is
// 0, which stands for connected here).
constexpr int kConnectNoReason = -4;

// connection: written during start-up, then only read (appsink thread, main loop)
extern int sock;
extern int srt_latency;
extern int srt_pkt_size;

// One of the results above, or the reject reason of the last address tried.
// The stream ID must be one that srt_streamid_accepted() takes. The socket
// is encrypted when srt_passphrase holds a passphrase.
int connect_srt(const char *host, const char *port, const char *streamid);

// The text of the retry line for a connect_srt() result; with_passphrase
// (-k given) tells which side of an encryption mismatch korvanta is on.
const char *connect_failure_reason(int result, bool with_passphrase);

// True when libsrt takes streamid as a stream ID (it limits the length).
// Needs srt_startup().
bool srt_streamid_accepted(const char *streamid);

// Retries connect_srt() every 500 ms until it succeeds. A stream ID that the
// library can never take ends the process with the usage text instead.
void connect_srt_until_connected(const char *host, const char *port, const char *streamid);

// The payload under assembly: bytes wait here until srt_pkt_size are together.
struct PayloadAssembly {
  char pkt[kSrtPktSize];
  int pkt_len = 0;
};

// Hands one full payload to the link; returns the number of bytes taken.
using PayloadSender = int (*)(const char *payload, int len);

// Cuts size bytes of data into payloads of pkt_size bytes, continuing the
// payload already in a, and sends each full one. Returns false on the first
// send that does not take the whole payload: that payload stays in a (it is
// sent again first on the next call) and the rest of data is dropped.
bool pack_payloads(PayloadAssembly &a, int pkt_size, const uint8_t *data, int size, PayloadSender send);

// Teardown, main thread, after shutdown began: sends the partial payload
// still being assembled as one shorter final payload. Gives up at deadline_ms
// (getms) when the streaming thread does not let go of the assembly. True
// when a payload was sent.
bool send_final_payload(uint64_t deadline_ms);

// Payloads that srt_send has taken so far (any thread).
int64_t payloads_taken_total();

// Installs new_buf_cb as the only appsink callback.
void install_packet_sender(GstElement *appsink);
GstFlowReturn new_buf_cb(GstAppSink *appsink, gpointer user_data);

// The acknowledgement watchdog's memory between ticks.
struct AckWatch {
  int64_t prev_ack_count = 0;
  uint64_t prev_ack_ts = 0;
};

// One watchdog verdict for the acknowledgement total seen at now (ms): true
// when the total has not moved for more than 6000 ms since it last changed.
// A total that never left 0 never times out.
bool ack_timed_out(AckWatch &state, int64_t count, uint64_t now);

gboolean connection_housekeeping(gpointer user_data);

// What one poll of the teardown wait sees of the connection.
struct DeliveryView {
  bool connected = false;
  int unacknowledged = 0; // payloads taken by srt_send and not yet acknowledged
  int hold_ms = 0;        // how long the receiver holds a payload before handing it out
  double rtt_ms = 0;
  uint64_t last_taken_ms = 0; // getms when srt_send last took a payload; 0 for never
};

// The teardown wait's memory between polls.
struct DeliveryWait {
  bool all_acknowledged = false;
  uint64_t until = 0; // ms (getms) when the receiver has handed out the last payload
};

// One poll of the teardown wait at now (ms): true while waiting still lets
// the receiver hand out more. Never at a broken connection or from deadline
// on; otherwise until nothing is unacknowledged, then until the hold time
// after the last payload was taken (at least that poll), one RTT and
// kDeliveryMarginMs later. Nothing ever taken: no wait at all.
bool delivery_pending(DeliveryWait &wait, const DeliveryView &view, uint64_t now, uint64_t deadline);

// Teardown, main thread, before srt_close: waits while the connection stands
// until the receiver has handed out everything sent, at most until
// deadline_ms (getms), polling every kDeliveryPollMs.
void wait_for_delivery(uint64_t deadline_ms);
