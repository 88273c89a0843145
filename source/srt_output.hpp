// SRT output: the one caller connection and the packet sender.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <gst/app/gstappsink.h>
#include <srt/access_control.h>
#include <srt/srt.h>

#include "link_sizes.hpp"
#include "srt_passphrase.hpp"

constexpr unsigned kConnectRetryPauseUs = 500000;
// libsrt's own connection timeout is 3 s. An attempt that timed out goes on
// through what would be the pause after it, sending the handshake all the
// while, so that a listener that comes up then is found at once rather than
// after the pause; an attempt against a silent peer lasts 3.5 s and its line
// comes every 3.5 s, as with the 3 s timeout and the pause.
constexpr int kConnectTimeoutMs = 3000 + static_cast<int>(kConnectRetryPauseUs / 1000);
constexpr uint64_t kAckTimeoutMs = 6000;
// libsrt breaks a link after 5 s without any packet from the peer
// (SRTO_PEERIDLETIMEO), which comes before the acknowledgement watchdog. A
// send that fails after this long without a new acknowledgement failed for
// that reason: the peer stopped answering. A peer that closes breaks the
// link within tens of milliseconds of its last acknowledgement.
constexpr uint64_t kPeerSilentMs = 4000;

// connect_srt() results of the program's own (a positive result is the
// library's reject reason of the last address tried).
constexpr int kConnected = 0;
constexpr int kConnectResolveFailed = -1;
constexpr int kConnectNoSocket = -2;
constexpr int kConnectNoAddress = -3;
// A failed connect that libsrt gives no reason for (its SRT_REJ_UNKNOWN is
// 0, which stands for connected here).
constexpr int kConnectNoReason = -4;
// A peer that went through the handshake but agreed to less latency than
// korvanta asked for. An SRT listener takes the larger of the two sides'
// latencies, so this is none: a UDP responder that sends every datagram
// back completes libsrt's handshake with korvanta's own packets and agrees
// to 0 ms.
constexpr int kConnectNotAListener = -5;

// libsrt failed for want of a system resource (a thread under a task
// limit, a descriptor under the open-file limit, memory): retrying may
// help once the machine has it again, and the errno says which.
constexpr int kConnectNoResource = -6;

// Whether libsrt's last error (its code and the system errno it saw) is a
// want of a system resource: its system-resource errors, or a setup error
// whose errno is EAGAIN, EMFILE, ENFILE, ENOMEM or ENOBUFS.
bool srt_error_is_resource(int code, int sys_errno);

// The retry line's text for kConnectNoResource with the errno libsrt saw
// (0 for none).
std::string resource_failure_reason(int sys_errno);

struct SrtGroup; // srt_group.hpp

// The run's one connection: written during start-up, then only read (the
// appsink streaming thread, the main loop).
struct SrtLink {
  int sock = -1;                         // -1 while there is none; a socket group's id over several links
  const SrtGroup *group = nullptr;       // the group that sock is, or nullptr for one socket
  int srt_latency = kDefaultSrtLatency;  // requested, then negotiated (ms)
  int srt_pkt_size = kSrtPktSize;        // payload size in bytes
  SrtPassphrase srt_passphrase;          // from -k; wiped once connected
  int resource_errno = -1;               // during an attempt: the errno of libsrt's want of a resource, -1 for none
};

// One of the results above, or the reject reason of the last address tried.
// The stream ID must pass streamid_length_valid() (srt_streamid.hpp). The socket
// is encrypted when link.srt_passphrase holds a passphrase. For
// kConnectNotAListener, refused_latency (when given) gets the latency that
// the peer agreed to; for kConnectNoResource, resource_errno the errno that
// libsrt saw.
int connect_srt(SrtLink &link, const char *host, const char *port, const char *streamid,
                int *refused_latency = nullptr, int *resource_errno = nullptr);

// The text of the retry line for a connect_srt() result; with_passphrase
// (-k given) tells which side of an encryption mismatch korvanta is on. A
// listener's own code (1000 and up) that has no text here is shown as its
// number.
std::string connect_failure_reason(int result, bool with_passphrase);

// Retries connect_srt() until it succeeds, 500 ms after a failure (at once
// after a timeout, whose attempt took the pause in). The stream ID was
// checked at start-up, before libsrt started. before_attempt, when given,
// is called with context before each attempt.
void connect_srt_until_connected(SrtLink &link, const char *host, const char *port, const char *streamid,
                                 void (*before_attempt)(void *) = nullptr, void *context = nullptr);

// The payload under assembly: bytes wait here until srt_pkt_size are together.
struct PayloadAssembly {
  char pkt[kSrtPktSize];
  int pkt_len = 0;
};

// Hands one full payload to the link for the sender context; returns the
// number of bytes taken.
using PayloadSender = int (*)(void *context, const char *payload, int len);

// Cuts size bytes of data into payloads of pkt_size bytes, continuing the
// payload already in a, and sends each full one, one after the other (a
// payload that lies whole in data is sent from there). Returns false on the
// first send that does not take the whole payload: that payload stays in a
// (it is sent again first on the next call) and the rest of data is dropped.
bool pack_payloads(PayloadAssembly &a, int pkt_size, const uint8_t *data, int size, PayloadSender send,
                   void *context);

// The payloads that the link took within one kTakenBucketMs of getms: the
// close counts from them what the receiver still holds. 4096 buckets of
// 20 ms reach 82 s back, beyond any hold that a receiver can be asked for
// in practice.
constexpr uint64_t kTakenBucketMs = 20;
constexpr size_t kTakenBuckets = 4096;
struct TakenBucket {
  uint64_t index = UINT64_MAX; // getms / kTakenBucketMs of these payloads; UINT64_MAX for none
  int64_t payloads = 0;
};

// Everything of the packet sender in one record: the appsink streaming
// thread packs into it, the teardown on the main thread sends its rest and
// waits on its counters. The lock keeps the two apart: a sample is packed
// whole or not at all once shutdown began, and the teardown sees the
// assembly only between samples.
struct SenderData {
  std::mutex lock;
  PayloadAssembly assembly; // under lock
  // the connection the payloads go to: its socket and payload size
  const SrtLink *link = nullptr;
  // Hands a payload to libsrt; nullptr means srt_send on link->sock. A test
  // puts its own link here.
  int (*link_send)(const char *payload, int len) = nullptr;
  // payloads the link took, and when it last took one (getms, 0 for never)
  std::atomic<int64_t> payloads_taken{0};
  std::atomic<uint64_t> last_taken_ms{0};
  std::array<TakenBucket, kTakenBuckets> taken_buckets; // under lock
  // getms when the send under way began, 0 while none is: a full send
  // buffer holds the streaming thread in srt_send, which the stall check
  // tells from a source that stopped.
  std::atomic<uint64_t> send_began_ms{0};
  // getms when the acknowledgement total last moved (or the connection came
  // up): written by the housekeeping tick, read here for a failed send's line
  std::atomic<uint64_t> last_ack_change_ms{0};
};

// Sends one payload for data (a SenderData) and counts it when the link
// took it whole. Any thread that holds data's lock, or owns the record alone.
int send_counted(void *data, const char *payload, int len);

// Installs new_buf_cb as the only appsink callback, with data as its user
// data; data sends on link.
void install_packet_sender(GstElement *appsink, SenderData &data, const SrtLink &link);
GstFlowReturn new_buf_cb(GstAppSink *appsink, gpointer user_data);

// The acknowledgement watchdog's memory between ticks.
struct AckWatch {
  int64_t prev_ack_count = 0;
  uint64_t prev_ack_ts = 0;
  // the count moved once, or data went out: from then on silence times out
  bool armed = false;
};

// The acknowledgements that the peer made itself, from libsrt's totals of
// acknowledgements received and sent. korvanta acknowledges only data that
// the peer sends it, which a receiver never does; a peer that sends every
// datagram back returns korvanta's data, then korvanta's acknowledgements
// of it, which libsrt counts as received ones (they even name the packets
// that were sent, so the send window moves as for a real receiver).
int64_t peer_ack_count(int64_t acks_received, int64_t acks_sent);

// One watchdog verdict for the acknowledgement count seen at now (ms), with
// the data packets sent so far: true when the count has not moved for more
// than 6000 ms since it last changed, or, when it never moved, for more
// than 6000 ms since the first tick that saw data sent. A link that has
// neither carried data nor been acknowledged never times out.
bool ack_timed_out(AckWatch &state, int64_t count, int64_t sent, uint64_t now);

// The line for a send that failed at now (ms) when the acknowledgement total
// last moved at last_ack_ms: the peer that stopped answering is named as a
// timeout, like the watchdog's own verdict; anything else is a failure.
const char *send_failure_line(uint64_t now, uint64_t last_ack_ms);

