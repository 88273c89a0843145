// The socket group's options (-g, -m) as data: one table of command lines; the status file's members; and, in a
// build without groups, the options' refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"
#include "srt_group.hpp"
#include "status_file.hpp"
#include "test_support.hpp"

namespace {

// One command line and the result it must give. The message field picks one of three checks: empty
// means the line must parse, and only then are mode and members compared; "(usage)" means the
// usage outcome with no message of its own; any other text must match the refusal exactly, line
// ends included.
struct GroupCase {
  const char *name;
  std::vector<std::string> args; // after argv[0]
  std::string message;           // empty: the run's options
  GroupMode mode = GroupMode::broadcast;
  // each member as "host|port|via|weight"
  std::vector<std::string> members = {};
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const GroupCase &c, std::ostream *os) { *os << c.name; }

// The tail shared by the refusals for a wrong number of fields and for an empty field.
const char *const kForm = "; the form is ADDR,PORT,VIA or ADDR,PORT,VIA,WEIGHT\n\n";

// Each name becomes part of a test name, so it must be unique and use only letters, digits and
// underscores. Options are given before and after the operand p, as both orders must parse. A
// member without a weight is expected to read 0, the same as one given 0. Both ends of the weight
// range are covered: 0 and 32767 pass, -1 and 32768 are refused.
const GroupCase kCases[] = {
    {"TwoMembersBroadcastByDefault", {"p", "-m", "10.0.0.1,4000,wwan0", "-m", "[fd00::2],4001,fd00::1"}, "",
     GroupMode::broadcast, {"10.0.0.1|4000|wwan0|0", "[fd00::2]|4001|fd00::1|0"}},
    {"BackupWithWeights", {"-g", "backup", "-m", "a.example,4000,10.1.0.1,10", "p", "-m", "10.2.0.2,4000,eth1,0"}, "",
     GroupMode::backup, {"a.example|4000|10.1.0.1|10", "10.2.0.2|4000|eth1|0"}},
    {"BackupWithoutWeights", {"p", "-g", "backup", "-m", "10.0.0.1,4000,wwan0"}, "", GroupMode::backup,
     {"10.0.0.1|4000|wwan0|0"}},
    {"HighestWeight", {"p", "-g", "backup", "-m", "10.0.0.1,4000,wwan0,32767"}, "", GroupMode::backup,
     {"10.0.0.1|4000|wwan0|32767"}},
    {"WeightTooHigh", {"p", "-g", "backup", "-m", "10.0.0.1,4000,wwan0,32768"},
     "The group member (-m) weight must be a number from 0 to 32767, not \"32768\"\n\n"},
    {"WeightNotANumber", {"p", "-g", "backup", "-m", "10.0.0.1,4000,wwan0,-1"},
     "The group member (-m) weight must be a number from 0 to 32767, not \"-1\"\n\n"},
    {"WeightInBroadcast", {"p", "-m", "10.0.0.1,4000,wwan0,3"},
     "Member weights (-m ADDR,PORT,VIA,WEIGHT) are for backup groups (-g backup)\n\n"},
    {"TwoFields", {"p", "-m", "10.0.0.1,4000"}, std::string("The group member (-m) \"10.0.0.1,4000\" needs three or four fields") + kForm},
    {"FiveFields", {"p", "-m", "a,1,b,2,3"}, std::string("The group member (-m) \"a,1,b,2,3\" needs three or four fields") + kForm},
    {"EmptyVia", {"p", "-m", "10.0.0.1,4000,"}, std::string("The group member (-m) \"10.0.0.1,4000,\" has an empty field") + kForm},
    {"BadPort", {"p", "-m", "10.0.0.1,0,wwan0"},
     "The group member (-m) port must be a number from 1 to 65535 or a UDP service name\n\n"},
    {"PortGluedToAddress", {"p", "-m", "10.0.0.1:4000,4000,wwan0"},
     "The group member (-m) address \"10.0.0.1:4000\" has a port glued to it; give the port as its own argument\n\n"},
    {"UnknownType", {"p", "-g", "balancing", "-m", "10.0.0.1,4000,wwan0"},
     "The group type (-g) must be broadcast or backup, not \"balancing\"\n\n"},
    {"TypeWithoutMembers", {"p", "-g", "backup"}, "A socket group (-g) needs at least one member (-m)\n\n"},
    {"FiveMembers",
     {"p", "-m", "a,1,b", "-m", "a,1,b", "-m", "a,1,b", "-m", "a,1,b", "-m", "a,1,b"},
     "A socket group takes at most 4 members (-m)\n\n"},
    // A group's destinations are its members': the address and port operands go.
    {"GroupWithThreeOperands", {"p", "h", "4000", "-m", "10.0.0.1,4000,wwan0"}, "(usage)"},
};

class GroupOptionsTable : public testing::TestWithParam<GroupCase> {};

TEST_P(GroupOptionsTable, Parses)
{
  const GroupCase &c = GetParam();
  std::vector<std::string> words = {"korvanta"};
  words.insert(words.end(), c.args.begin(), c.args.end());
  // These pointers lead into the strings of words, so words must not grow or change from here on,
  // or they would dangle.
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  // As in main, argv ends with a null pointer that the count leaves out, which is why words.size()
  // is passed below and not argv.size().
  argv.push_back(nullptr);
  OptionsResult r = parse_options(static_cast<int>(words.size()), argv.data());
  // The marker is never compared as text: a wrong number of operands gives the usage outcome and
  // an empty message.
  if (c.message == "(usage)") {
    EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(OptionsOutcome::usage));
    EXPECT_EQ(r.message, "");
    return;
  }
  if (!c.message.empty()) {
    EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(OptionsOutcome::usage));
    EXPECT_EQ(r.message, c.message);
    return;
  }
  // An assertion, so that the options of a refused line are not read; the refusal's text is
  // printed on failure.
  ASSERT_EQ(static_cast<int>(r.outcome), static_cast<int>(OptionsOutcome::run)) << r.message;
  const Options &o = r.options;
  EXPECT_STREQ(o.pipeline_path, "p");
  // With members given, the pipeline is the only operand and no single destination is set.
  EXPECT_EQ(o.host, nullptr);
  EXPECT_EQ(static_cast<int>(o.group.mode), static_cast<int>(c.mode));
  std::vector<std::string> members;
  for (const GroupMemberOption &m : o.group.members)
    members.push_back(m.host + "|" + m.port + "|" + m.via + "|" + std::to_string(m.weight));
  EXPECT_EQ(members, c.members);
}

INSTANTIATE_TEST_SUITE_P(GroupOptions, GroupOptionsTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<GroupCase> &i) { return std::string(i.param.name); });

// How the lines name a member.
TEST(GroupOptions, MemberNameShowsDestinationAndVia)
{
  GroupMemberOption m;
  m.host = "10.0.0.1";
  m.port = "4000";
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the 0
  // would join the escape and its value would not fit a char.
  m.via = "wwan\x1b" "0";
  // The index counts from 0 and the name from 1, so index 1 shows as 2. The escape byte must come
  // out as the four visible characters \x1b.
  EXPECT_EQ(group_member_name(1, m), "2 (10.0.0.1:4000 via wwan\\x1b0)");
}

// The status file's members: an idle member's RTT and bandwidth are
// placeholders and stay null, a member that never stood has no figures.
TEST(GroupStatus, JsonGivesEachMemberWithoutPlaceholders)
{
  StatusReport r;
  r.state = RunState::streaming;
  r.group_type = "backup";
  StatusMember running;
  running.number = 1;
  running.destination = "10.1.0.2:4000";
  running.via = "wwan0";
  running.state = "running";
  running.weight = 9;
  // Two flags decide what is null. Without measured, RTT and bandwidth are null; without
  // has_totals the counters are null too. The idle member below keeps has_totals, so its send
  // buffer reads 0 and not null.
  running.has_totals = running.measured = true;
  running.rtt_ms = 48;
  running.bandwidth_bps = 5e6;
  running.sent_bytes = 1316;
  // Copied from the running member, so it has the same destination, via and weight in the expected
  // text.
  StatusMember idle = running;
  idle.number = 2;
  idle.state = "idle";
  idle.measured = false;
  idle.rtt_ms = 100; // libsrt's placeholders
  idle.bandwidth_bps = 12e6;
  // State, weight and both flags keep their defaults, which must read as "down", 0 and all figures
  // null.
  StatusMember down;
  down.number = 3;
  down.destination = "10.3.0.2:4000";
  down.via = "10.3.0.1";
  r.members = {running, idle, down};
  std::string json = format_status_json(r);
  EXPECT_NE(json.find("\"group_type\":\"backup\",\"group_members\":[{\"number\":1,\"destination\":\"10.1.0.2:4000\","
                      "\"via\":\"wwan0\",\"state\":\"running\",\"weight\":9,\"rtt_ms\":48.000,\"bandwidth_bps\":5000000.000,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"number\":2,\"destination\":\"10.1.0.2:4000\",\"via\":\"wwan0\",\"state\":\"idle\",\"weight\":9,"
                      "\"rtt_ms\":null,\"bandwidth_bps\":null,\"send_buffer_packets\":0,"),
            std::string::npos)
      << json;
  // The closing brackets are part of the match: the down member ends the list, and the list ends
  // its object.
  EXPECT_NE(json.find("{\"number\":3,\"destination\":\"10.3.0.2:4000\",\"via\":\"10.3.0.1\",\"state\":\"down\",\"weight\":0,"
                      "\"rtt_ms\":null,\"bandwidth_bps\":null,\"send_buffer_packets\":null,\"in_flight_packets\":null,"
                      "\"sent_bytes\":null,\"resent_packets\":null,\"dropped_packets\":null}]}"),
            std::string::npos)
      << json;
  // One socket's file has neither key.
  r.group_type = nullptr;
  // The members are still in the report here, so the null group type alone must leave out both
  // keys.
  EXPECT_EQ(format_status_json(r).find("group_"), std::string::npos);
}

// A member's status line: an idle one shows neither RTT nor bandwidth.
TEST(GroupStatus, IdleMemberLineHasNoPlaceholders)
{
  GroupMemberLink m;
  m.name = "2 (10.2.0.2:4000 via wwan1)";
  m.sock = 5;
  m.connected = true;
  m.has_totals = true;
  m.state = SRT_GST_IDLE;
  // Set although the member is idle, so the first line shows they are withheld; the same values
  // appear once it runs.
  m.totals.msRTT = 100;
  m.totals.mbpsBandwidth = 12;
  EXPECT_EQ(member_status_line(m, 1316), "Status member 2 (10.2.0.2:4000 via wwan1): idle, buf 0 pkt, resent 0, sent 0 B, dropped 0 pkt\n");
  m.state = SRT_GST_RUNNING;
  // Bytes sent are the unique packets times the payload size passed in: 10 * 1316 = 13160.
  m.totals.pktSentUniqueTotal = 10;
  EXPECT_EQ(member_status_line(m, 1316),
            "Status member 2 (10.2.0.2:4000 via wwan1): running, rtt 100 ms, bw 12000 kbit/s, buf 0 pkt, resent 0, sent 13160 B, dropped 0 pkt\n");
  // The totals stay filled in, yet a member that is down must show none of them.
  m.connected = false;
  m.sock = SRT_INVALID_SOCK;
  EXPECT_EQ(member_status_line(m, 1316), "Status member 2 (10.2.0.2:4000 via wwan1): down\n");
}

#ifndef KORVANTA_BONDING
// Debian's libsrt has no groups: the options are refused with one line
// before anything starts, the plain run's lines and status unchanged otherwise.
TEST(GroupOptions, RefusedWithOneLineWithoutGroups)
{
  // The pipeline file exists, so the refusal cannot come from a missing file.
  std::string pipeline = write_temp_file("group-refused.pipeline", "fakesrc num-buffers=1 ! appsink name=appsink\n");
  RunResult r = run_korvanta({pipeline, "-m", "127.0.0.1,4000,127.0.0.1"}, 20000);
  EXPECT_EQ(r.status, 1);
  // The whole of stderr is compared, so a second line of any kind fails the test.
  EXPECT_EQ(r.err, "Socket groups (-g, -m) need a libsrt built with groups; this korvanta was built without them\n");
  EXPECT_EQ(r.out, "");
}
#endif

} // namespace
