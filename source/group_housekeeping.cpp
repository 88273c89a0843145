// Housekeeping of a socket group: its members looked at, the watchdog over the group, the controller over its members.
#include "group_housekeeping.hpp"

#include "housekeeping.hpp"
#include "clock.hpp"
#include "ending.hpp"
#include "orderly_end.hpp"

bool group_ack_watchdog(Run &run, int64_t sent, uint64_t now)
{
  int64_t acks_before = run.ack_watch.prev_ack_count;
  bool timed_out = ack_timed_out(run.ack_watch, run.group.acks, sent, now);
  if (run.ack_watch.prev_ack_count != acks_before)
    run.sender_data.last_ack_change_ms.store(now, std::memory_order_relaxed);
  return timed_out;
}

void group_delivery_controller(Run &run, const std::array<MemberReading, kMaxGroupMembers> &readings, int count,
                               int64_t taken, uint64_t now)
{
  if (run.bitrate.encoder == nullptr)
    return;
  std::array<GroupMemberReading, kMaxGroupMembers> in{};
  for (int r = 0; r < count; r++) {
    const MemberReading &mr = readings[r];
    const GroupMemberLink &m = run.group.members[mr.member];
    const SRT_TRACEBSTATS &stats = mr.stats;
    in[r].member_id = m.sock;
    // An idle backup member's figures are libsrt's placeholders: it is no
    // running link, and its figures are never read.
    in[r].running = mr.running && mr.snd_data_ok;
    // What the group took since this member began to send: its own queue.
    in[r].in = delivery_inputs(run, stats, mr.snd_data, taken - m.taken_at_start, now);
  }
  GroupDeliveryDecision dec = group_delivery_step(run.group_delivery_state, in.data(), count, run.group.mode);
  if (dec.followed < 0)
    return;
#ifdef KORVANTA_BITRATE_TRACE
  // The followed member's inputs with the group's decision: the bench's
  // trace has one line per step, as for one socket.
  char line[640];
  delivery_trace_line(line, sizeof line, in[dec.followed].in, dec.group);
  write_trace_line(kDeliveryTraceHeader, line);
#endif
  run.controller_rule = delivery_rule_name(dec.group.rule);
  update_overlay(run.overlay_state, delivery_overlay_figures(dec.group, in[dec.followed].in.ms_rtt), now);
  for (int r = 0; r < count; r++) {
    if (!in[r].running)
      continue;
    GroupMemberLink &m = run.group.members[readings[r].member];
    DeliveryDecision md = dec.group;
    // 0 leaves the member's pacing as it is.
    md.maxbw = dec.maxbw[r] != 0 ? dec.maxbw[r] : m.maxbw_in_force;
    SocketPacing pacing{m.maxbw_in_force, m.inputbw_in_force};
    apply_pacing(pacing, m.sock, md);
    m.maxbw_in_force = pacing.maxbw_in_force;
    m.inputbw_in_force = pacing.inputbw_in_force;
  }
  apply_encoder_bitrate(run.bitrate, dec.group.exact, dec.group.applied);
}

gboolean group_housekeeping(gpointer user_data)
{
  Run &run = *static_cast<Run *>(user_data);
  if (quit.load())
    return TRUE;
  uint64_t now = getms();
  int64_t taken = run.sender_data.payloads_taken.load(std::memory_order_relaxed);
  look_at_members(run.group, run.link, taken, now);
  if (!group_stands(run.group)) {
    // The last link broke: the run ends as that of one socket whose
    // connection broke, with the line its failed send would write.
    const char *line = send_failure_line(now, run.sender_data.last_ack_change_ms.load(std::memory_order_relaxed));
    request_end(line == send_failure_line(0, 0) ? EndCause::send_failed : EndCause::connection_timed_out, line);
    return TRUE;
  }
  std::array<MemberReading, kMaxGroupMembers> readings{};
  int count = read_members(run.group, readings);
  LinkReading lead;
  bool has_lead = false;
  // Only a member that sends leads: an idle one's RTT and bandwidth are
  // libsrt's placeholders, which neither controller may read.
  for (int r = 0; r < count; r++)
    if (readings[r].member == run.group.lead && readings[r].running) {
      lead.stats = readings[r].stats;
      lead.snd_data_ok = readings[r].snd_data_ok;
      lead.snd_data = readings[r].snd_data;
      has_lead = true;
    }
  // The orderly end's window follows the lead member's RTT.
  set_orderly_end_window(orderly_end_window_ms(run.link.srt_latency, has_lead ? lead.stats.msRTT : 0));
  if (group_ack_watchdog(run, taken, now))
    request_end(EndCause::connection_timed_out, "The SRT connection timed out, exiting\n");
  if (run.bitrate.bitrate_algorithm == BitrateAlgorithm::delivery)
    group_delivery_controller(run, readings, count, taken, now);
  else if (has_lead)
    // The buffer controller follows the lead member: the running one with
    // the least unacknowledged (broadcast), the active one (backup).
    controller_step(run, lead, now);
  update_image_overlay(run.overlay_state, bitrate_to_int(has_lead ? lead.stats.msRTT : 0), now);
  return TRUE;
}
