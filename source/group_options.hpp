// The socket group's options: -g (the group type) and -m (one member each), parsed into data.
#pragma once

#include <string>
#include <vector>

#include "group_delivery.hpp"

// One -m: "ADDR,PORT,VIA" or, in a backup group, "ADDR,PORT,VIA,WEIGHT".
struct GroupMemberOption {
  std::string host; // the destination address as given (an IPv6 address may stand in brackets)
  std::string port;
  std::string via;  // the local address or the interface the member leaves by
  int weight = 0;   // backup groups: the higher, the sooner the member is the one that sends
  bool has_weight = false;
};

// libsrt's largest member weight.
constexpr int kMaxMemberWeight = 32767;

struct GroupOptions {
  const char *type = nullptr;             // -g as given; nullptr: broadcast once there are members
  GroupMode mode = GroupMode::broadcast;  // from type, once checked
  std::vector<GroupMemberOption> members; // every -m, in order (each adds one)
};

// Whether the command line asks for a group at all.
inline bool group_requested(const GroupOptions &g)
{
  return g.type != nullptr || !g.members.empty();
}

// Splits one -m text into member; the usage message of its fault, or empty.
std::string parse_group_member(const char *text, GroupMemberOption &member);

// Checks the group options together and sets mode; the usage message of the
// first fault, or empty. Nothing to check without a group.
std::string check_group_options(GroupOptions &group);

// "1 (ADDR:PORT via VIA)": a member as the lines name it, its number from 1.
std::string group_member_name(int index, const GroupMemberOption &member);
