// SRT output over a socket group: the members' connections, their re-adding, and the figures each member reads.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <srt/srt.h>

#include "group_delivery.hpp"
#include "group_options.hpp"
#include "srt_output.hpp"

// How long libsrt's start-up connection and a member's connection may take
// before the member counts as failed: libsrt's own timeout, as for the one
// socket (SRTO_CONNTIMEO).
constexpr int kMemberConnectTimeoutMs = kConnectTimeoutMs;
// The pause after a member's failed attempt, as after a failed connection:
// a timed-out attempt goes on at once (it took the pause in), any other
// waits this long, so that a member whose peer refuses it comes back at
// most twice a second.
constexpr uint64_t kMemberRetryPauseMs = kConnectRetryPauseUs / 1000;
// The orderly end's room for the receiver over the hold and one RTT, in
// place of one socket's 50 ms: a group's receiver takes its time base and
// drift from whichever member it synchronises with, and a member added
// again can move them by a few hundred milliseconds. The window (the
// latency, the RTT and 500 ms) still bounds the wait.
constexpr uint64_t kGroupDeliveryMarginMs = 450;
// The shortest silence of the sending member after which a backup group
// wakes another (SRTO_GROUPMINSTABLETIMEO; libsrt's own is 60 ms, and the
// RTT's own variation counts on top). A board that encodes video while it
// sends answers late now and then by more than 60 ms, and each switch that
// this wakes risks the payloads that the switch sends again.
constexpr int kBackupMinStableMs = 250;
// How often the start-up looks at the members while none stands yet.
constexpr unsigned kGroupStartPollMs = 20;

// One member as the run knows it: its option, its current socket in the
// group and what the last look saw. Main thread only.
struct GroupMemberLink {
  GroupMemberOption option;
  std::string name;                        // group_member_name(): how the lines name it
  SRTSOCKET sock = SRT_INVALID_SOCK;       // the attempt or connection in the group; invalid while none
  bool connected = false;                  // its connection stands and its line was written
  bool ever_connected = false;             // it stood once: a new connection is a re-add
  uint64_t next_attempt_ms = 0;            // getms from which a new attempt may begin
  uint64_t attempt_began_ms = 0;           // getms when the attempt under way began
  SRT_MEMBERSTATUS state = SRT_GST_BROKEN; // libsrt's member state at the last look
  int64_t acks_seen = 0;                   // this connection's own acknowledgement count at the last look
  int64_t taken_at_start = 0;              // payloads the group had taken when this member began to send
  int64_t maxbw_in_force = 0;              // the pacing set on this connection (SRTO_MAXBW, SRTO_INPUTBW)
  int64_t inputbw_in_force = 0;
  // The last look's totals (read without clearing): the status line and file.
  bool has_totals = false;
  SRT_TRACEBSTATS totals{};
  int snd_data = 0;
};

// The run's group: written at start-up and by the main loop's member
// housekeeping; the streaming thread only sends on id.
struct SrtGroup {
  SRTSOCKET id = SRT_INVALID_SOCK;
  GroupMode mode = GroupMode::broadcast;
  int count = 0;
  std::array<GroupMemberLink, kMaxGroupMembers> members{};
  int requested_latency = kDefaultSrtLatency; // what each member's peer must agree to at least (ms)
  int64_t acks = 0;    // acknowledgements over every connection the group had: only ever grows
  bool stood = false;  // a member's connection stood once
  int lead = -1;       // the member whose figures stand for the group's; -1 for none
  // Why each member's last connection failed, as libsrt's thread saw it
  // when the connection broke: the socket is gone from the group by the
  // time the main loop looks. Under reasons_lock; SRT_INVALID_SOCK for none.
  std::mutex reasons_lock;
  std::array<SRTSOCKET, kMaxGroupMembers> failed_sock{SRT_INVALID_SOCK, SRT_INVALID_SOCK, SRT_INVALID_SOCK,
                                                      SRT_INVALID_SOCK};
  std::array<int, kMaxGroupMembers> failed_reason{};
};

// The members of the options, none connected yet.
void setup_group(SrtGroup &group, const GroupOptions &options);

// True while a member's connection stands.
bool group_stands(const SrtGroup &group);

// Members whose connection stands.
int members_standing(const SrtGroup &group);

// Main thread, at start-up: creates the group with the options of the one
// socket (latency, stream ID, passphrase) and connects its members without
// blocking, until one connection stands. Each failed attempt of a member
// writes one line; the member tries again after kMemberRetryPauseMs (at
// once after a timeout). before_attempt, when given, is called with context
// before each round of new attempts. Once one member stands, its negotiated
// latency is the group's (link.srt_latency) and korvanta's copy of the
// passphrase goes: libsrt keeps the group's for the members it adds later.
void connect_group_until_connected(SrtLink &link, SrtGroup &group, const char *streamid,
                                   void (*before_attempt)(void *) = nullptr, void *context = nullptr);

// One look at the members at now (ms), main loop: a member whose
// connection stands is announced once, one that broke is named once and
// tried again in the rhythm above, each attempt's failure one line. Also
// moves the group's acknowledgement total and chooses the lead member;
// taken is the payloads the group has taken so far. The first connection
// that stands sets link.srt_latency, before the pipeline plays.
void look_at_members(SrtGroup &group, SrtLink &link, int64_t taken, uint64_t now);

// What one tick read of one member.
struct MemberReading {
  int member = -1;            // index into the group's members
  bool running = false;       // libsrt sends on it now (an idle backup member does not)
  SRT_TRACEBSTATS stats{};    // the tick's interval figures (read with clearing)
  bool snd_data_ok = false;
  int snd_data = 0;
};

// Reads every standing member's interval figures; the count read (at most
// kMaxGroupMembers).
int read_members(const SrtGroup &group, std::array<MemberReading, kMaxGroupMembers> &readings);

// Which standing member's figures stand for the group's.
enum class GroupLead {
  best,    // the running member with the fewest payloads unacknowledged: the status line and file
  slowest, // the running member with the most: the orderly end, which must not close before it
};

// The lead member's totals (read without clearing) and send buffer, with
// the group's own count of unique payloads sent; a running member before
// an idle one. False when no member stands.
bool group_lead_totals(const SrtGroup &group, SRT_TRACEBSTATS &stats, int &snd_data,
                       GroupLead lead = GroupLead::best);

// Whether a member state's figures are measurements: an idle backup member
// reports libsrt's placeholders (RTT 100 ms, bandwidth 12 Mbit/s).
bool member_figures_measured(SRT_MEMBERSTATUS state);

// "running", "idle", "connecting" or "down".
const char *member_state_name(const GroupMemberLink &member);

// One status line of a member, with its newline: its state and, when
// measured, its RTT and bandwidth; the figures of its connection since it
// stood. Empty for a member without figures.
std::string member_status_line(const GroupMemberLink &member, int pkt_size);
