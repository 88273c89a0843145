// The receiver's SRT listener: socket groups and single callers, one at a time, with their member lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <srt/srt.h>

#include "srt_passphrase.hpp"

struct GroupListenerTuning {
  int backlog = 4;
  int epoll_wait_ms = 100;                              // the longest the loop sleeps without an event
  std::chrono::milliseconds member_check_interval{100}; // between two looks at the group's members
  int max_reads_per_wakeup = 256;                       // so that the listener is served during a flood
};

// A member of the group being received, as its line names it.
struct ReceiverMember {
  SRTSOCKET id = SRT_INVALID_SOCK;
  std::string peer; // "ADDR:PORT", escaped
};

struct MemberChanges {
  std::vector<ReceiverMember> joined;
  std::vector<ReceiverMember> left;
};

// Who joined and who left between two looks, by socket id, in the order of
// each list.
MemberChanges member_changes(const std::vector<ReceiverMember> &before, const std::vector<ReceiverMember> &now);

// "ADDR:PORT" of an IPv4 or IPv6 address; "?" for another family.
std::string peer_text(const sockaddr *sa);

// What the listen callback checks every caller against. Set up before the
// listener, read by libsrt's receive thread, which calls the callback.
struct CallerCheck {
  bool streamid_required = false;
  std::string streamid;
};

// The one connection being received: a group or a single caller.
struct Reception {
  SRTSOCKET id = SRT_INVALID_SOCK;
  bool group = false;
  std::string peer;
  std::vector<ReceiverMember> members;
  uint64_t bytes = 0;
  std::chrono::steady_clock::time_point next_member_check{};
};

// The receiver's state, created in main and handed to each step.
struct Receiver {
  GroupListenerTuning tuning;
  CallerCheck check;
  SRTSOCKET listener = SRT_INVALID_SOCK;
  int epoll = -1;
  Reception current;
  uint64_t groups_ended = 0;
};

// Makes the listener on address:port (SRTO_GROUPCONNECT on, the passphrase
// and latency set for every connection it accepts) and routes libsrt's log
// lines, the refusal of a wrong passphrase among them. False with error set
// (libsrt's words) when it cannot listen.
bool open_group_listener(Receiver &r, const char *address, int port, int latency_ms, const SrtPassphrase &passphrase,
                         std::string &error);

// Waits for at most tuning.epoll_wait_ms, then accepts, reads and follows the
// members. Each payload goes to deliver(user, data, length). Returns false
// only when the listener itself failed.
using DeliverFn = void (*)(void *user, const char *data, int length);
bool group_listener_step(Receiver &r, DeliverFn deliver, void *user, std::chrono::steady_clock::time_point now);

// Ends the connection being received (with its line) and the listener.
void close_group_listener(Receiver &r);
