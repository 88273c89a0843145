// Housekeeping: the 20 ms tick (statistics, acknowledgement watchdog, controller, apply, image overlay), the status line and file.
#include "housekeeping.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "clock.hpp"
#include "ending.hpp"
#include "orderly_end.hpp"
#include "sender_drops.hpp"
#include "srt_group.hpp"

bool read_link(const SrtLink &link, LinkReading &reading)
{
  // The buffer before the statistics: a payload acknowledged in between is
  // then still in the buffer and out of the flight, which makes the sender's
  // drop count come out low for a tick rather than invent a drop that stays.
  int bs = send_buffer_payloads(link.sock);
  if (srt_bstats(link.sock, &reading.stats, 1) != 0)
    return false;
  reading.snd_data_ok = bs >= 0;
  reading.snd_data = reading.snd_data_ok ? bs : 0;
  return true;
}

void connection_started(Run &run, uint64_t now)
{
  run.sender_data.last_ack_change_ms.store(now, std::memory_order_relaxed);
  // Until the first statistics tick: the window without an RTT yet.
  set_orderly_end_window(orderly_end_window_ms(run.link.srt_latency, 0));
}

bool ack_watchdog(Run &run, const SRT_TRACEBSTATS &stats, uint64_t now)
{
  int64_t acks_before = run.ack_watch.prev_ack_count;
  int64_t acks = peer_ack_count(stats.pktRecvACKTotal, stats.pktSentACKTotal);
  bool timed_out = ack_timed_out(run.ack_watch, acks, stats.pktSentUniqueTotal, now);
  if (run.ack_watch.prev_ack_count != acks_before)
    run.sender_data.last_ack_change_ms.store(now, std::memory_order_relaxed);
  return timed_out;
}

void follow_orderly_end_window(const Run &run, const SRT_TRACEBSTATS &stats)
{
  set_orderly_end_window(orderly_end_window_ms(run.link.srt_latency, stats.msRTT));
}

#ifdef KORVANTA_BITRATE_TRACE
// Benchmark builds only: one line per step on standard error, tagged so that
// it can be told from the program's own lines, with the wall clock beside the
// step's monotonic time to line it up with the other logs of a run. A run
// has one controller, so one header.
void write_trace_line(const char *header, const char *line)
{
  // main loop only, and only in a benchmark build
  static bool header_written = false;
  if (!header_written) {
    fprintf(stderr, "bitrate_trace,wall_ms,%s\n", header);
    header_written = true;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  fprintf(stderr, "bitrate_trace,%lld,%s\n", static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000, line);
}
#endif

OverlayFigures buffer_overlay_figures(const BitrateDecision &d)
{
  // the overlay keeps showing whole milliseconds
  OverlayFigures f;
  f.bitrate = d.applied;
  f.rtt = bitrate_to_int(d.rtt);
  f.rtt_marks = {bitrate_to_int(d.limits.rtt_incr_limit), bitrate_to_int(d.limits.rtt_decr_limit)};
  f.queued = d.bs;
  f.queue_marks = {d.limits.bs_decr_limit, d.limits.bs_fast_decr_limit, d.limits.bs_reset_limit};
  f.throughput = d.throughput;
  return f;
}

OverlayFigures delivery_overlay_figures(const DeliveryDecision &d, double ms_rtt)
{
  const DeliveryModel &m = d.model;
  OverlayFigures f;
  f.bitrate = d.applied;
  f.rtt = bitrate_to_int(ms_rtt);
  f.rtt_marks = {bitrate_to_int(m.rtt_floor), bitrate_to_int(m.repair_ms)};
  f.queued = m.queued;
  f.queue_marks = {bitrate_to_int(m.drain_ms), bitrate_to_int(m.budget_ms), bitrate_to_int(m.forecast_bps / 1000)};
  f.throughput = m.capacity_bps / 1000;
  return f;
}

static void run_buffer_controller(Run &run, const LinkReading &reading, uint64_t now)
{
  const SRT_TRACEBSTATS &stats = reading.stats;
  BitrateInputs in;
  in.bs = reading.snd_data;
  in.ms_rtt = stats.msRTT;
  in.mbps_send_rate = stats.mbpsSendRate;
  in.now = now;
  in.srt_latency = run.link.srt_latency;
  in.srt_pkt_size = run.link.srt_pkt_size;
  in.min_bitrate = run.bitrate.min_bitrate;
  in.max_bitrate = run.bitrate.max_bitrate;
  in.cur_bitrate = run.bitrate.cur_bitrate;

  BitrateDecision d = bitrate_step(run.bitrate_state, in);
#ifdef KORVANTA_BITRATE_TRACE
  char line[512];
  bitrate_trace_line(line, sizeof line, run.bitrate_state, in, d);
  write_trace_line(kBitrateTraceHeader, line);
#endif
  run.controller_rule = bitrate_rule_name(d.rule);
  update_overlay(run.overlay_state, buffer_overlay_figures(d), now);
  apply_encoder_bitrate(run.bitrate, d.exact, d.applied);
}

int64_t delivery_maxbw(const DeliveryDecision &d)
{
  return d.maxbw != 0 ? d.maxbw : kPacedByInput;
}

void apply_pacing(SocketPacing &pacing, int sock, const DeliveryDecision &d)
{
  if (d.inputbw != 0 && d.inputbw != pacing.inputbw_in_force) {
    int64_t inputbw = d.inputbw;
    if (srt_setsockflag(sock, SRTO_INPUTBW, &inputbw, sizeof inputbw) == 0)
      pacing.inputbw_in_force = inputbw;
  }
  int64_t maxbw = delivery_maxbw(d);
  if (maxbw != pacing.maxbw_in_force) {
    if (srt_setsockflag(sock, SRTO_MAXBW, &maxbw, sizeof maxbw) == 0)
      pacing.maxbw_in_force = maxbw;
  }
}

DeliveryInputs delivery_inputs(const Run &run, const SRT_TRACEBSTATS &stats, int snd_data, int64_t taken,
                               uint64_t now)
{
  DeliveryInputs in;
  in.now = now;
  in.snd_data = snd_data;
  in.flight_size = stats.pktFlightSize;
  in.payloads_taken = taken;
  in.sent_unique = stats.pktSentUniqueTotal;
  in.sent_total = stats.pktSentTotal;
  in.snd_drop = stats.pktSndDropTotal;
  in.snd_loss = stats.pktSndLossTotal;
  in.ms_rtt = stats.msRTT;
  in.us_pkt_snd_period = stats.usPktSndPeriod;
  in.srt_latency = run.link.srt_latency;
  in.srt_pkt_size = run.link.srt_pkt_size;
  in.min_bitrate = run.bitrate.min_bitrate;
  in.max_bitrate = run.bitrate.max_bitrate;
  in.cur_bitrate = run.bitrate.cur_bitrate;
  return in;
}

static void run_delivery_controller(Run &run, const LinkReading &reading, uint64_t now)
{
  DeliveryInputs in = delivery_inputs(run, reading.stats, reading.snd_data,
                                      run.sender_data.payloads_taken.load(std::memory_order_relaxed), now);

  DeliveryDecision d = delivery_step(run.delivery_state, in);
#ifdef KORVANTA_BITRATE_TRACE
  char line[640];
  delivery_trace_line(line, sizeof line, in, d);
  write_trace_line(kDeliveryTraceHeader, line);
#endif
  run.controller_rule = delivery_rule_name(d.rule);
  update_overlay(run.overlay_state, delivery_overlay_figures(d, in.ms_rtt), now);
  apply_pacing(run.pacing, run.link.sock, d);
  apply_encoder_bitrate(run.bitrate, d.exact, d.applied);
}

void watch_sender_drops(Run &run, int64_t taken, const LinkReading &reading, uint64_t now)
{
  if (!reading.snd_data_ok)
    return;
  const SRT_TRACEBSTATS &stats = reading.stats;
  SenderCounts c{taken, stats.pktSentUniqueTotal, reading.snd_data, stats.pktFlightSize, stats.pktSndDropTotal,
                 stats.byteSndDropTotal};
  watch_drops(run.drop_watch, c, stats.pktFlowWindow, run.link.srt_latency, run.link.srt_pkt_size, now);
}

void controller_step(Run &run, const LinkReading &reading, uint64_t now)
{
  if (run.bitrate.encoder == nullptr || !reading.snd_data_ok)
    return;
  if (run.bitrate.bitrate_algorithm == BitrateAlgorithm::delivery)
    run_delivery_controller(run, reading, now);
  else
    run_buffer_controller(run, reading, now);
}

gboolean connection_housekeeping(gpointer user_data)
{
  Run &run = *static_cast<Run *>(user_data);
  uint64_t now = getms();
  // Before the link: a payload taken after this is not counted as taken, so
  // it cannot count as dropped either.
  int64_t taken = run.sender_data.payloads_taken.load(std::memory_order_relaxed);
  LinkReading reading;
  if (!read_link(run.link, reading))
    return TRUE;
  follow_orderly_end_window(run, reading.stats);
  if (ack_watchdog(run, reading.stats, now))
    request_end(EndCause::connection_timed_out, "The SRT connection timed out, exiting\n");
  watch_sender_drops(run, taken, reading, now);
  controller_step(run, reading, now);
  update_image_overlay(run.overlay_state, bitrate_to_int(reading.stats.msRTT), now);
  return TRUE;
}

// The status line's figures from statistics read without clearing;
// moves totals on to them.
static StatusFigures status_figures(Run &run, const SRT_TRACEBSTATS &stats, int snd_data, StatusTotals &totals)
{
  StatusFigures figures;
  figures.has_encoder = read_encoder_bps(run.bitrate, figures.encoder_bps);
  figures.min_bitrate = run.bitrate.min_bitrate;
  figures.max_bitrate = run.bitrate.max_bitrate;
  status_link_figures(figures, totals, stats, snd_data, run.link.srt_pkt_size, run.drop_watch.dropped_unsent,
                      figures.has_encoder ? static_cast<double>(figures.encoder_bps) : stats.mbpsSendRate * 1e6);
  return figures;
}

size_t status_line_step(Run &run, const SRT_TRACEBSTATS &stats, int snd_data, char (&line)[kStatusLineSize])
{
  return format_status_line(line, status_figures(run, stats, snd_data, run.status_totals));
}

// The totals of the link (read without clearing) and its send buffer: of
// the one socket, or of a group's lead member.
static bool read_link_totals(const Run &run, SRT_TRACEBSTATS &stats, int &snd_data)
{
  if (run.link.group != nullptr)
    return group_lead_totals(*run.link.group, stats, snd_data);
  snd_data = send_buffer_payloads(run.link.sock);
  return snd_data >= 0 && srt_bstats(run.link.sock, &stats, 0) == 0;
}

// Each member of the group as the status file shows it: an idle member's
// figures are placeholders and stay null.
static void add_group_members(StatusReport &r, const SrtGroup &group, int pkt_size)
{
  r.group_type = group.mode == GroupMode::backup ? "backup" : "broadcast";
  for (int i = 0; i < group.count; i++) {
    const GroupMemberLink &m = group.members[i];
    StatusMember s;
    s.number = i + 1;
    s.destination = m.option.host + ":" + m.option.port;
    s.via = m.option.via;
    s.state = member_state_name(m);
    s.weight = m.option.weight;
    s.has_totals = m.connected && m.has_totals;
    s.measured = s.has_totals && member_figures_measured(m.state);
    if (s.has_totals) {
      const SRT_TRACEBSTATS &t = m.totals;
      s.rtt_ms = t.msRTT;
      s.bandwidth_bps = t.mbpsBandwidth * 1e6;
      s.send_buffer_packets = m.snd_data;
      s.in_flight_packets = t.pktFlightSize;
      s.sent_bytes = t.pktSentUniqueTotal > 0 ? t.pktSentUniqueTotal * static_cast<int64_t>(pkt_size) : 0;
      s.resent_packets = t.pktRetransTotal;
      s.dropped_packets = payloads_dropped(t.pktSndDropTotal, t.byteSndDropTotal, pkt_size);
    }
    r.members.push_back(std::move(s));
  }
}

StatusReport status_report(const Run &run, RunState state, const StatusFigures &figures,
                           const SRT_TRACEBSTATS *stats, double send_rate_bps)
{
  StatusReport r;
  r.state = state;
  r.ending_cause = stop_cause();
  r.figures = figures;
  r.has_link = stats != nullptr;
  if (stats != nullptr) {
    r.latency_ms = run.link.srt_latency;
    r.in_flight_packets = stats->pktFlightSize;
    r.resent_packets = stats->pktRetransTotal;
    r.send_rate_bps = send_rate_bps;
  }
  if (run.link.group != nullptr)
    add_group_members(r, *run.link.group, run.link.srt_pkt_size);
  if (run.bitrate.encoder != nullptr) {
    r.controller = run.bitrate.bitrate_algorithm == BitrateAlgorithm::delivery ? "delivery" : "buffer";
    r.rule = run.controller_rule;
  }
  const OverlayState &o = run.overlay_state;
  if (o.overlay != nullptr && o.properties.location && o.net_overlay_last_update != 0) {
    const NetOverlayRegistry &reg = o.registry;
    r.image_overlay = true;
    r.total_rate_bps = reg.total_mbps * 1e6;
    for (int i = 0; i < reg.active_sample_count && i < kMaxInterfaces; ++i) {
      const InterfaceSample &sample = reg.active_samples[i];
      if (sample.interface_index < 0 || sample.interface_index >= reg.net_overlay_interface_count)
        continue;
      const NetOverlayInterface &iface = reg.net_overlay_interfaces[sample.interface_index];
      r.interfaces.push_back({iface.name, iface.label, sample.rate_mbps * 1e6, sample.share_percent});
    }
  }
  return r;
}

// The encoder and limits alone, for a report without a link.
static StatusFigures encoder_figures(const Run &run)
{
  StatusFigures figures;
  figures.has_encoder = read_encoder_bps(run.bitrate, figures.encoder_bps);
  figures.min_bitrate = run.bitrate.min_bitrate;
  figures.max_bitrate = run.bitrate.max_bitrate;
  return figures;
}

// The stream's rate over the time since the previous call, from its bytes.
static double stream_rate(StatusFile &file, uint64_t bytes, uint64_t now)
{
  double rate = -1;
  if (file.prev_ms != 0 && now > file.prev_ms && bytes >= file.prev_bytes)
    rate = static_cast<double>(bytes - file.prev_bytes) * 8 * 1000 / static_cast<double>(now - file.prev_ms);
  file.prev_bytes = bytes;
  file.prev_ms = now;
  return rate;
}

void write_status_without_link(Run &run, RunState state)
{
  if (run.status_file.path == nullptr)
    return;
  write_status_file(run.status_file, format_status_json(status_report(run, state, encoder_figures(run), nullptr, -1)));
}

void write_final_status(Run &run)
{
  if (run.status_file.path == nullptr)
    return;
  SRT_TRACEBSTATS stats;
  int snd_data = 0;
  if (run.link.group != nullptr) {
    if (!group_lead_totals(*run.link.group, stats, snd_data)) {
      write_status_without_link(run, RunState::ending);
      return;
    }
  } else {
    if (run.link.sock < 0 || srt_bstats(run.link.sock, &stats, 0) != 0) {
      write_status_without_link(run, RunState::ending);
      return;
    }
    // A broken connection still has its totals; its buffer is gone.
    snd_data = std::max(send_buffer_payloads(run.link.sock), 0);
  }
  StatusTotals totals = run.status_totals;
  StatusFigures figures = status_figures(run, stats, snd_data, totals);
  double rate = stream_rate(run.status_file, figures.bytes_sent, getms());
  write_status_file(run.status_file,
                    format_status_json(status_report(run, RunState::ending, figures, &stats, rate)));
}

// The file from one reading of the link, and the line from the same
// figures when line_due.
static void write_status_with_link(Run &run, bool line_due)
{
  StatusFile &file = run.status_file;
  // The buffer, then the statistics, as the housekeeping tick reads them;
  // without clearing (the tick owns the interval figures).
  int snd_data = -1;
  SRT_TRACEBSTATS stats;
  if (!read_link_totals(run, stats, snd_data))
    return;
  // Only the line moves the totals: its resent count is since the previous line.
  StatusTotals unmoved = run.status_totals;
  StatusFigures figures = status_figures(run, stats, snd_data, line_due ? run.status_totals : unmoved);
  // The file before the line, so that a reader that sees the line finds the
  // same figures in the file.
  if (file.path != nullptr) {
    double rate = stream_rate(file, figures.bytes_sent, getms());
    write_status_file(file, format_status_json(status_report(run, RunState::streaming, figures, &stats, rate)));
  }
  if (line_due) {
    char line[kStatusLineSize];
    format_status_line(line, figures);
    fputs(line, stderr);
    if (run.link.group != nullptr)
      for (int i = 0; i < run.link.group->count; i++)
        fputs(member_status_line(run.link.group->members[i], run.link.srt_pkt_size).c_str(), stderr);
  }
}

void write_connected_status(Run &run)
{
  if (run.status_file.path != nullptr && run.link.sock >= 0)
    write_status_with_link(run, false);
}

gboolean status_tick(gpointer user_data)
{
  Run &run = *static_cast<Run *>(user_data);
  StatusFile &file = run.status_file;
  constexpr unsigned kTicksPerLine = kStatusLineIntervalMs / kStatusFileIntervalMs;
  static_assert(kTicksPerLine * kStatusFileIntervalMs == kStatusLineIntervalMs, "the line comes on a tick");
  const bool line_due = ++file.ticks % kTicksPerLine == 0 && run.link.sock >= 0;
  if (quit.load() || (!line_due && file.path == nullptr))
    return TRUE;
  if (run.link.sock < 0)
    write_status_without_link(run, RunState::streaming);
  else
    write_status_with_link(run, line_due);
  return TRUE;
}
