// The socket group's options: -g (the group type) and -m (one member each), parsed into data.
#include "group_options.hpp"

#include <cstdlib>
#include <cstring>

#include "destination.hpp"
#include "text_util.hpp"

namespace {

constexpr const char *kMemberForm = "ADDR,PORT,VIA or ADDR,PORT,VIA,WEIGHT";

// Puts the whole -m text in the message, not just the faulty field; the two newlines at the end
// are part of the returned message.
std::string member_fault(const char *text, const char *why)
{
  return "The group member (-m) \"" + journal_text(text) + "\" " + why + "; the form is " + kMemberForm + "\n\n";
}

// A weight is digits alone, so that "1O" is no 1 and a sign is no weight.
bool parse_weight(const std::string &text, int &weight)
{
  // Five digits at most keep strtol in range, so no overflow check is needed: "00007" passes as 7,
  // while "000007" is refused for its length.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long value = strtol(text.c_str(), nullptr, 10);
  if (value > kMaxMemberWeight)
    return false;
  weight = static_cast<int>(value);
  return true;
}

} // namespace

// The member is reset only once the field count fits and is then filled before the checks, so
// after a fault it may hold partial values; use it only when the result is empty.
std::string parse_group_member(const char *text, GroupMemberOption &member)
{
  std::vector<std::string> fields;
  std::string rest = text;
  // Each pass moves the text before the first comma into fields, and what follows the last comma
  // is pushed after the loop. Empty fields count: "H,5000,eth0," gives four, and the empty weight
  // is then refused.
  for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
    fields.push_back(rest.substr(0, comma));
  fields.push_back(rest);
  if (fields.size() != 3 && fields.size() != 4)
    return member_fault(text, "needs three or four fields");
  member = GroupMemberOption{};
  member.host = fields[0];
  member.port = fields[1];
  member.via = fields[2];
  if (member.host.empty() || member.via.empty())
    return member_fault(text, "has an empty field");
  if (const char *fault = destination_address_fault(member.host.c_str()))
    return "The group member (-m) address \"" + journal_text(member.host) + "\" " + fault + "\n\n";
  if (!destination_port_valid(member.port.c_str()))
    return "The group member (-m) port must be a number from 1 to 65535 or a UDP service name\n\n";
  if (fields.size() == 4) {
    if (!parse_weight(fields[3], member.weight))
      return "The group member (-m) weight must be a number from 0 to " + std::to_string(kMaxMemberWeight) +
             ", not \"" + journal_text(fields[3]) + "\"\n\n";
    member.has_weight = true;
  }
  return "";
}

std::string check_group_options(GroupOptions &group)
{
  if (!group_requested(group))
    return "";
  // The null test must come first, as strcmp cannot take a null type; members without -g land
  // here.
  if (group.type == nullptr || strcmp(group.type, "broadcast") == 0)
    group.mode = GroupMode::broadcast;
  else if (strcmp(group.type, "backup") == 0)
    group.mode = GroupMode::backup;
  else
    return "The group type (-g) must be broadcast or backup, not \"" + journal_text(group.type) + "\"\n\n";
  if (group.members.empty())
    return "A socket group (-g) needs at least one member (-m)\n\n";
  if (group.members.size() > static_cast<size_t>(kMaxGroupMembers))
    return "A socket group takes at most " + std::to_string(kMaxGroupMembers) + " members (-m)\n\n";
  // has_weight is tested rather than the weight, so an explicit 0 is refused here too.
  if (group.mode == GroupMode::broadcast)
    for (const GroupMemberOption &m : group.members)
      if (m.has_weight)
        return "Member weights (-m ADDR,PORT,VIA,WEIGHT) are for backup groups (-g backup)\n\n";
  return "";
}

// The index counts from 0, so index 0 is named "1".
std::string group_member_name(int index, const GroupMemberOption &member)
{
  return std::to_string(index + 1) + " (" + journal_text(member.host) + ":" + journal_text(member.port) + " via " +
         journal_text(member.via) + ")";
}
