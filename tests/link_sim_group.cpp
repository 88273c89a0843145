// The socket group over simulated links: one loop over 1 ms ticks that moves each payload from the encoder through every running member's sender, bottleneck and receiver, and plays the first copy at its deadline.
#include "link_sim_group.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "cellular_model.hpp"
#include "housekeeping.hpp"
#include "trace_link.hpp"

namespace {

using Tun = LinkSimTuning;
using GTun = GroupSimTuning;

// a datagram's first byte: what it carries
enum DatagramKind : char { kKindData = 0, kKindAckAck = 1 };

// libsrt's RTT before its first sample, which an idle member reports
constexpr double kPlaceholderRttMs = 100;

// The top 53 bits of the draw times 2^-53 give a value from 0 up to but not including 1, so a loss
// probability of 1 drops every datagram and 0 drops none.
double uniform01(Rng &r) { return static_cast<double>(next_u64(r) >> 11) * 0x1.0p-53; }

// The group's record of one payload; what each member did with it is the member's.
struct Payload {
  long long origin_us = 0; // when the encoder's sender took it
  // Set by whichever member delivers the sequence first, and only before its play time, so the
  // play loop needs nothing else to tell played from late.
  bool received = false;   // a first copy reached the group's receiver
};

// What a receiver's socket sends back. With nak set only lost counts; otherwise the ack and RTT
// fields do. at_us is the time it reaches the sender: the return path adds the one-way delay but
// has no queue and no loss.
struct ReturnMsg {
  long long at_us = 0;
  bool nak = false;
  int64_t ack = 0;
  long long ack_sent_us = 0;
  long long rtt_us = 0;
  long long rttvar_us = 0;
  bool rtt_measured = false;
  std::vector<int64_t> lost;
};

// A datagram that has left the bottleneck and escaped random loss, due at the receiver at at_us.
// value is the payload's sequence for data, and for an ACKACK the send time of the ACK it answers.
struct ForwardMsg {
  long long at_us = 0;
  char kind = kKindData;
  int64_t value = 0;
};

struct RttEstimate {
  long long srtt_us = Tun::initial_rtt_us;
  long long rttvar_us = Tun::initial_rtt_us / 2;
  bool measured = false;
};

// The first sample replaces the placeholder; later ones are smoothed. After a first sample of
// 80000 us the variance is 40000; a second of 120000 gives a variance of (3 * 40000 + 40000) / 4 =
// 40000 and an RTT of (7 * 80000 + 120000) / 8 = 85000. The variance goes first because it needs
// the old RTT.
void rtt_update(RttEstimate &e, long long sample_us)
{
  if (!e.measured) {
    e.srtt_us = sample_us;
    e.rttvar_us = sample_us / 2;
    e.measured = true;
    return;
  }
  e.rttvar_us = (3 * e.rttvar_us + std::llabs(e.srtt_us - sample_us)) / 4;
  e.srtt_us = (7 * e.srtt_us + sample_us) / 8;
}

// One member: its socket's sender, its path and its socket at the receiver.
struct Member {
  // sender
  bool running = false;
  // Sequences are indexes into the group's payload list, the same for every member. Those from
  // buf_begin up to next_new are sent and unacknowledged, those from next_new on are still to be
  // sent, and buf_begin must not pass next_new.
  int64_t buf_begin = 0;
  int64_t next_new = 0;
  // Ordered, so the oldest loss is sent again first, and a sequence reported twice is held once.
  std::set<int64_t> loss;
  std::map<int64_t, long long> last_sent_us; // by sequence, while in its buffer
  double next_send_us = 0;
  int64_t sent_unique = 0;
  int64_t sent_total = 0;
  int64_t snd_drop = 0;
  int64_t snd_loss = 0;
  RttEstimate rtt;
  long long last_ack_in_us = 0; // its last acknowledgement that moved: the backup group's stability
  int64_t maxbw_in_force = 0;
  int64_t inputbw_in_force = 0;
  double input_rate_bytes = 0;
  int64_t taken_at_period_start = 0;
  long long input_period_start_ms = 0;
  long long input_period_end_ms = Tun::input_rate_first_ms;
  double period_us = 0;
  // path
  Bottleneck b;
  // Filled in time order, since the one-way delay is constant for a link; the loop that reads it
  // looks at the front only and relies on that.
  std::deque<ReturnMsg> back;
  std::deque<ForwardMsg> ahead;
  std::deque<Datagram> departed;
  Rng loss_rng{0};
  // The opportunities from index cap_lo up to cap_hi are those of the last 100 ms; both only move
  // forward over the sorted times.
  size_t cap_lo = 0, cap_hi = 0;
  // receiver
  std::set<int64_t> got; // what this member's socket received, at or over play_next
  int64_t max_recv = -1;
  int64_t play_next = 0;
  int64_t ack_next = 0;
  int64_t last_ack_sent = -1;
  long long last_ack_at_us = 0;
  bool last_ack_answered = false;
  // Sequences skipped by a later arrival, each with the time it was last put in a NAK, which
  // spaces the repeats.
  std::map<int64_t, long long> missing;
  RttEstimate rc_rtt;
};

// Bytes per second on the wire, headers included. A cap wins, a negative value means unpaced, and
// 0 paces by input: the rate the controller gave, else the measured one, plus 20 percent. An input
// of 1000000 bytes/s gives 1200000. With no rate known yet the socket runs unpaced.
double pacing_bytes_per_s(const Member &s)
{
  if (s.maxbw_in_force > 0)
    return static_cast<double>(s.maxbw_in_force);
  if (s.maxbw_in_force < 0)
    return static_cast<double>(Tun::unpaced_bytes_per_s);
  double base = s.inputbw_in_force > 0 ? static_cast<double>(s.inputbw_in_force) : s.input_rate_bytes;
  if (base <= 0)
    return static_cast<double>(Tun::unpaced_bytes_per_s);
  return base * (100 + Tun::overhead_percent) / 100;
}

bool in_still(const SimEncoder &e, double t_s)
{
  for (const auto &[from, to] : e.still_windows_s)
    if (t_s >= from && t_s < to)
      return true;
  return false;
}

struct EncoderRun {
  int target = 0;
  int64_t frame = 0;
  // Bytes that did not fill a payload, carried into the next frame so that cutting frames into
  // payloads loses no bitrate.
  double carry_bytes = 0;
  Rng rng{0};
};

// The bytes of the next frame at the encoder's target, as the single-link sim's encoder.
double frame_bytes(const SimEncoder &e, EncoderRun &enc, double t_s)
{
  double share = in_still(e, t_s) ? e.still_share : encoder_share(e, enc.target);
  // At a target of 8000000, a share of 0.85 and 30 fps, the mean frame is 28333 bytes.
  double mean = share * enc.target / 8.0 / e.fps;
  long gop = std::max(1L, std::lround(e.fps * e.keyframe_interval_s));
  // With every frame a keyframe there is nothing to balance, and the P-frame formula below would
  // divide by zero.
  if (gop == 1)
    return mean;
  // Capped at the frames in a GOP, because a larger keyframe would leave the P frames a negative
  // size.
  double key = std::min(e.keyframe_factor, static_cast<double>(gop));
  if (enc.frame % gop == 0)
    return key * mean;
  double jitter = e.frame_jitter * (2 * uniform01(enc.rng) - 1);
  // P frames pay for the keyframe so the GOP keeps its mean: with 60 frames and a factor of 8,
  // each is 52/59 of the mean, and 8 + 59 * 52/59 = 60 means. Jitter then spreads them evenly
  // either way.
  return mean * (static_cast<double>(gop) - key) / static_cast<double>(gop - 1) * (1 + jitter);
}

// Byte 0 holds the kind and the next 8 the value in the host's byte order, which the receiving
// side copies out the same way. The size is raised to at least 9 so both fit; the rest stays zero
// and only takes up room on the link.
std::vector<char> datagram_bytes(char kind, int64_t value, size_t size)
{
  std::vector<char> d(std::max(size, 1 + sizeof value));
  d[0] = kind;
  std::memcpy(d.data() + 1, &value, sizeof value);
  return d;
}

std::vector<double> window_bytes(const std::vector<long long> &opp, long long total_ms)
{
  // Rounded up, so a run of 1050 ms has 11 windows, the last one partial. Opportunities outside
  // the run are skipped below because they would index past the end.
  std::vector<double> w(static_cast<size_t>((total_ms + Tun::window_ms - 1) / Tun::window_ms), 0.0);
  for (long long t : opp) {
    if (t < 0 || t >= total_ms * 1000)
      continue;
    w[static_cast<size_t>(t / 1000 / Tun::window_ms)] += Tun::opportunity_bytes;
  }
  return w;
}

// The member starts to run: libsrt sends it, from the first payload the
// group's other members left unacknowledged, everything in the group's buffer.
void start_member(Member &m, int64_t from, int64_t play_next)
{
  m.running = true;
  m.buf_begin = from;
  m.next_new = from;
  m.loss.clear();
  m.last_sent_us.clear();
  m.got.clear();
  m.missing.clear();
  // These three never move back, since the member may have run before. Starting max_recv just
  // below the first payload keeps everything before it from looking like a gap, and ack_next
  // starts there because this link will not carry the earlier ones.
  m.play_next = std::max(m.play_next, play_next);
  m.max_recv = std::max(m.max_recv, from - 1);
  m.ack_next = std::max(m.ack_next, from);
}

} // namespace

// The link's opportunities without those inside a cut. A cut from 10 to 12 s removes times from
// 10000000 up to but not including 12000000 us; datagrams keep queueing meanwhile, as nothing can
// leave.
std::vector<long long> group_link_opportunities(const GroupLinkConfig &link, double seconds)
{
  std::vector<long long> all =
      link.opportunity_us.empty() ? schedule_opportunities(link.schedule, seconds) : link.opportunity_us;
  if (link.cuts_s.empty())
    return all;
  std::vector<long long> out;
  out.reserve(all.size());
  for (long long t : all) {
    bool cut = false;
    for (const auto &[from, to] : link.cuts_s)
      cut = cut || (t >= from * 1e6 && t < to * 1e6);
    if (!cut)
      out.push_back(t);
  }
  return out;
}

// The state is held by reference and must outlive the returned controller, which updates it at
// each step; the tunings are copied.
GroupSimController real_group_controller(GroupDeliveryState &state, GroupMode mode, const DeliveryTuning &tuning,
                                         const GroupDeliveryTuning &group_tuning)
{
  return [&state, mode, tuning, group_tuning](const GroupMemberReading *readings, int count) {
    return group_delivery_step(state, readings, count, mode, tuning, group_tuning);
  };
}

GroupSimController fixed_group_controller(int bitrate)
{
  return [bitrate](const GroupMemberReading *readings, int count) {
    GroupDeliveryDecision d;
    d.group.exact = bitrate;
    d.group.applied = bitrate;
    const int pkt = count > 0 ? readings[0].in.srt_pkt_size : kSrtPktSize;
    // The payload rate grown by its headers: 8000000 bit/s with 1316-byte payloads gives 1000000 *
    // 1360 / 1316, about 1033435 bytes/s.
    d.group.inputbw = static_cast<int64_t>(static_cast<double>(bitrate) / 8 *
                                           (pkt + Tun::srt_header_bytes + Tun::udp_ip_header_bytes) / pkt);
    for (int r = 0; r < count; ++r)
      if (readings[r].running)
        d.followed = d.followed < 0 ? r : d.followed;
    return d;
  };
}

// Turns one link of the group into a single-link run with the same seed, encoder and limits. Cuts
// are already taken out of the opportunities, so the schedule stays empty. link must be a valid
// index, as it is not checked.
LinkSimConfig group_link_alone(const GroupSimConfig &config, size_t link)
{
  LinkSimConfig c;
  const GroupLinkConfig &l = config.links[link];
  c.seed = config.seed;
  c.seconds = config.seconds;
  c.opportunity_us = group_link_opportunities(l, config.seconds);
  c.queue_packets = l.queue_packets;
  c.one_way_ms = l.one_way_ms;
  c.loss = l.loss;
  c.latency_ms = config.latency_ms;
  c.pkt_size = config.pkt_size;
  c.min_bitrate = config.min_bitrate;
  c.max_bitrate = config.max_bitrate;
  c.start_bitrate = config.start_bitrate;
  c.encoder = config.encoder;
  return c;
}

// Each tick runs in a fixed order: senders take ACKs and NAKs and drop what is too old, the
// encoder adds payloads, senders send, bottlenecks serve, receivers take arrivals, the group
// plays, ACKs and NAKs go back, rates and backup roles are updated, and every 20 ms the controller
// steps. A decision therefore affects sending from the next tick on.
GroupSimResult run_group_sim(const GroupSimConfig &cfg, const GroupSimController &controller)
{
  GroupSimResult r;
  const long long total_ms = std::max(0LL, std::llround(cfg.seconds * 1000));
  const int pkt = cfg.pkt_size;
  const int wire_pkt = pkt + Tun::srt_header_bytes + Tun::udp_ip_header_bytes;
  const long long latency_us = static_cast<long long>(cfg.latency_ms) * 1000;
  // With a latency of 2000 ms a payload is dropped after 2020 ms; with 500 ms the floor applies
  // and it is 1020 ms.
  const long long drop_after_us =
      static_cast<long long>(std::max(cfg.latency_ms, Tun::sender_drop_floor_ms) + Tun::sender_drop_extra_ms) * 1000;
  // The decision is indexed by member further down, so links past the group's maximum are left
  // out.
  const size_t n = std::min<size_t>(cfg.links.size(), kMaxGroupMembers);

  std::vector<Member> members(n);
  const long long windows = (total_ms + Tun::window_ms - 1) / Tun::window_ms;
  const double window_cap_bytes = static_cast<double>(cfg.max_bitrate) / 8 * Tun::window_ms / 1000;
  r.window_capacity_bytes.assign(static_cast<size_t>(windows), 0.0);
  r.window_payload_bytes.assign(static_cast<size_t>(windows), 0.0);
  r.window_late_payloads.assign(static_cast<size_t>(windows), 0);
  r.window_late_bytes.assign(static_cast<size_t>(windows), 0);
  for (size_t i = 0; i < n; ++i) {
    Member &m = members[i];
    m.b.limit_in_packets = true;
    m.b.limit = std::max(1, cfg.links[i].queue_packets);
    m.b.opportunity_us = group_link_opportunities(cfg.links[i], cfg.seconds);
    // the first member draws as the single-link sim's one link does
    m.loss_rng.state = (cfg.seed ^ 0x5bd1e995ULL) + i * 0x9e3779b97f4a7c15ULL;
    m.period_us = wire_pkt * 1e6 / pacing_bytes_per_s(m);
    const std::vector<double> w = window_bytes(m.b.opportunity_us, total_ms);
    // A window's capacity is that of its best link, not the sum, because members carry copies of
    // the same payloads. Links of 60000 and 90000 bytes count as 90000, and max_bitrate caps each:
    // 100000 bytes at 8 Mbit/s.
    for (size_t k = 0; k < w.size(); ++k)
      r.window_capacity_bytes[k] = std::max(r.window_capacity_bytes[k], std::min(w[k], window_cap_bytes));
  }
  // broadcast: every member runs; backup: the first, and the rest wait idle
  for (size_t i = 0; i < n; ++i)
    members[i].running = cfg.mode == GroupMode::broadcast || i == 0;

  r.links.resize(n);
  std::vector<Payload> all;
  EncoderRun enc;
  enc.target = cfg.start_bitrate > 0 ? cfg.start_bitrate : cfg.max_bitrate;
  enc.rng.state = cfg.seed * 0x9e3779b97f4a7c15ULL + 1;
  int cur_bitrate = enc.target;
  int64_t play_next = 0;
  const double frame_every_us = 1e6 / std::max(1.0, cfg.encoder.fps);

  for (long long T = 0; T < total_ms; ++T) {
    const long long now_us = T * Tun::tick_us;
    const long long end_us = now_us + Tun::tick_us - 1;

    for (Member &s : members) {
      while (!s.back.empty() && s.back.front().at_us <= now_us) {
        ReturnMsg &m = s.back.front();
        if (m.nak) {
          for (int64_t q : m.lost) {
            // Already acknowledged or dropped here, or not sent by this member, so there is
            // nothing to send again.
            if (q < s.buf_begin || q >= s.next_new)
              continue;
            s.snd_loss++;
            s.loss.insert(q);
          }
        } else {
          // only an acknowledgement that moves says the link carries: a
          // cut link's receiver repeats its last one over the unshaped
          // return path, where a real cut would take it too
          if (m.ack > s.buf_begin || s.next_new == s.buf_begin)
            s.last_ack_in_us = now_us;
          if (m.ack > s.buf_begin) {
            // Held at next_new so the in-flight range cannot turn negative.
            s.buf_begin = std::min(m.ack, s.next_new);
            s.last_sent_us.erase(s.last_sent_us.begin(), s.last_sent_us.lower_bound(s.buf_begin));
          }
          if (m.rtt_measured) {
            s.rtt.srtt_us = m.rtt_us;
            s.rtt.rttvar_us = m.rttvar_us;
            s.rtt.measured = true;
          }
          // The ACKACK queues at the bottleneck behind the data, so the RTT the receiver measures
          // from it includes the forward queue.
          enqueue(s.b, Datagram{now_us, datagram_bytes(kKindAckAck, m.ack_sent_us, Tun::control_bytes)});
        }
        s.back.pop_front();
      }
      // libsrt's too-late drop, member by member
      while (s.running && s.buf_begin < static_cast<int64_t>(all.size()) &&
             now_us - all[static_cast<size_t>(s.buf_begin)].origin_us > drop_after_us) {
        s.snd_drop++;
        s.last_sent_us.erase(s.buf_begin);
        s.buf_begin++;
        // A payload can grow too old before this member ever sent it; next_new then has to move
        // along with the buffer's start.
        s.next_new = std::max(s.next_new, s.buf_begin);
      }
    }

    for (;;) {
      // Computed from the frame count rather than summed, so rounding does not drift over a long
      // run.
      double f_us = cfg.encoder.first_frame_ms * 1000.0 + static_cast<double>(enc.frame) * frame_every_us;
      if (f_us > static_cast<double>(end_us))
        break;
      enc.carry_bytes += frame_bytes(cfg.encoder, enc, f_us / 1e6);
      enc.frame++;
      long long origin = std::llround(f_us);
      // A frame of 28333 bytes gives 21 payloads of 1316 and leaves 697 for the next one. All
      // payloads of a frame share its time and so its deadline.
      for (; enc.carry_bytes >= pkt; enc.carry_bytes -= pkt)
        all.push_back(Payload{origin, false});
    }
    const int64_t taken = static_cast<int64_t>(all.size());

    for (Member &s : members) {
      if (!s.running)
        continue;
      // Idle time is not saved up: a sender that fell silent starts from now instead of bursting
      // through missed slots.
      double slot = std::max(s.next_send_us, static_cast<double>(now_us));
      while (slot <= static_cast<double>(end_us)) {
        int64_t seq = -1;
        while (!s.loss.empty()) {
          int64_t q = *s.loss.begin();
          auto sent = s.last_sent_us.find(q);
          // Skipped if it has left the buffer or was sent less than an RTT ago, as that copy may
          // still be on its way. It leaves the list for good here; only another NAK brings it
          // back.
          if (q < s.buf_begin || sent == s.last_sent_us.end() ||
              slot - static_cast<double>(sent->second) < static_cast<double>(s.rtt.srtt_us)) {
            s.loss.erase(s.loss.begin());
            continue;
          }
          seq = q;
          s.loss.erase(s.loss.begin());
          break;
        }
        bool fresh = false;
        if (seq < 0 && s.next_new < taken) {
          double origin = static_cast<double>(all[static_cast<size_t>(s.next_new)].origin_us);
          if (origin > slot) {
            if (origin > static_cast<double>(end_us))
              break;
            // The frame comes later in this tick than the slot, so the send waits for it.
            slot = origin;
          }
          seq = s.next_new;
          fresh = true;
        }
        if (seq < 0)
          break;
        long long at = std::llround(slot);
        // the stability time counts from the first payload of a flight
        if (s.next_new == s.buf_begin)
          s.last_ack_in_us = std::max(s.last_ack_in_us, at);
        s.last_sent_us[seq] = at;
        enqueue(s.b, Datagram{at, datagram_bytes(kKindData, seq, static_cast<size_t>(pkt + Tun::srt_header_bytes))});
        s.sent_total++;
        if (fresh) {
          s.sent_unique++;
          s.next_new++;
        }
        // Resends use up pacing slots like new payloads. A slot beyond this tick is kept in
        // next_send_us, fractions included, so the rate holds across ticks.
        slot += s.period_us;
        s.next_send_us = slot;
      }
    }

    for (size_t i = 0; i < n; ++i) {
      Member &s = members[i];
      serve(s.b, end_us, s.departed);
      const long long one_way_us = static_cast<long long>(cfg.links[i].one_way_ms) * 1000;
      for (Datagram &d : s.departed) {
        // Loss is drawn after the bottleneck, so a lost datagram has still used capacity, and
        // ACKACKs can be lost too. A link without loss makes no draw.
        if (cfg.links[i].loss > 0 && uniform01(s.loss_rng) < cfg.links[i].loss)
          continue;
        ForwardMsg f;
        f.at_us = d.at_us + one_way_us;
        f.kind = d.data[0];
        std::memcpy(&f.value, d.data.data() + 1, sizeof f.value);
        s.ahead.push_back(f);
      }
      s.departed.clear();

      std::vector<int64_t> gap;
      while (!s.ahead.empty() && s.ahead.front().at_us <= now_us) {
        ForwardMsg f = s.ahead.front();
        s.ahead.pop_front();
        if (f.kind == kKindAckAck) {
          // The datagram carried the ACK's send time, so the difference is one full round trip on
          // the receiver's clock.
          rtt_update(s.rc_rtt, now_us - f.value);
          if (f.value == s.last_ack_at_us)
            s.last_ack_answered = true;
          continue;
        }
        int64_t seq = f.value;
        // Past its play time or already here, for instance a resend that crossed with the first
        // copy.
        if (seq < s.play_next || s.got.count(seq) != 0)
          continue;
        s.got.insert(seq);
        s.missing.erase(seq);
        Payload &p = all[static_cast<size_t>(seq)];
        if (!p.received && seq >= play_next) {
          p.received = true;
          // Counted in the window of arrival, while a late payload is counted in the window it was
          // taken in.
          r.window_payload_bytes[static_cast<size_t>(T / Tun::window_ms)] += pkt;
          r.links[i].first_copies++;
        }
        // With max_recv at 10, an arrival of 13 marks 11 and 12 missing and reports them at once.
        // Sequences past their play time are not asked for.
        for (int64_t q = std::max(s.max_recv + 1, s.play_next); q < seq; ++q) {
          s.missing[q] = now_us;
          gap.push_back(q);
        }
        s.max_recv = std::max(s.max_recv, seq);
      }
      if (!gap.empty()) {
        ReturnMsg m;
        m.at_us = now_us + one_way_us;
        m.nak = true;
        m.lost = std::move(gap);
        s.back.push_back(std::move(m));
      }
    }

    // the group's receiver plays the first copy; each member's socket skips
    // what is past its time as well
    while (play_next < taken && all[static_cast<size_t>(play_next)].origin_us + latency_us <= now_us) {
      const Payload &p = all[static_cast<size_t>(play_next)];
      if (p.received) {
        r.played++;
      } else {
        size_t w = static_cast<size_t>(p.origin_us / 1000 / Tun::window_ms);
        r.window_late_payloads[w]++;
        r.window_late_bytes[w] += pkt;
      }
      play_next++;
    }
    for (Member &s : members) {
      // Dropping what is past its time keeps both sets small and stops NAKs for payloads that
      // could no longer be played.
      for (; s.play_next < play_next; ++s.play_next) {
        s.missing.erase(s.play_next);
        s.got.erase(s.play_next);
      }
    }

    if (T % Tun::ack_interval_ms == 0) {
      for (size_t i = 0; i < n; ++i) {
        Member &s = members[i];
        const long long one_way_us = static_cast<long long>(cfg.links[i].one_way_ms) * 1000;
        // Moves over what arrived and over what is past its time, so a hole holds the ACK back
        // only until its deadline. With 5, 6 and 8 received it stops at 7, then goes to 9 once 7
        // has been skipped.
        while (s.ack_next <= s.max_recv && (s.ack_next < s.play_next || s.got.count(s.ack_next) != 0))
          s.ack_next++;
        // An ACK whose ACKACK has not come back is repeated after the RTT plus four variances: 300
        // ms before the first sample.
        bool again = s.ack_next == s.last_ack_sent && !s.last_ack_answered &&
                     now_us - s.last_ack_at_us >= s.rc_rtt.srtt_us + 4 * s.rc_rtt.rttvar_us;
        if (s.running && (s.ack_next > s.last_ack_sent || again)) {
          ReturnMsg m;
          m.at_us = now_us + one_way_us;
          m.ack = s.ack_next;
          m.ack_sent_us = now_us;
          m.rtt_us = s.rc_rtt.srtt_us;
          m.rttvar_us = s.rc_rtt.rttvar_us;
          m.rtt_measured = s.rc_rtt.measured;
          s.back.push_back(std::move(m));
          s.last_ack_sent = s.ack_next;
          s.last_ack_at_us = now_us;
          s.last_ack_answered = false;
        }
        long long nak_every_us = std::max(s.rc_rtt.srtt_us + 4 * s.rc_rtt.rttvar_us,
                                          static_cast<long long>(Tun::nak_min_interval_ms) * 1000);
        ReturnMsg m;
        for (auto &[q, last] : s.missing) {
          if (now_us - last >= nak_every_us) {
            m.lost.push_back(q);
            last = now_us;
          }
        }
        if (!m.lost.empty()) {
          m.at_us = now_us + one_way_us;
          m.nak = true;
          s.back.push_back(std::move(m));
        }
      }
    }

    for (Member &s : members) {
      if (T + 1 == s.input_period_end_ms) {
        long long period_ms = s.input_period_end_ms - s.input_period_start_ms;
        // 100 payloads of 1360 wire bytes in the first 500 ms make 272000 bytes/s. An idle member
        // keeps its old rate but still moves its period on.
        if (s.running)
          s.input_rate_bytes = static_cast<double>(taken - s.taken_at_period_start) * wire_pkt * 1000.0 / period_ms;
        s.taken_at_period_start = taken;
        s.input_period_start_ms = s.input_period_end_ms;
        s.input_period_end_ms += Tun::input_rate_period_ms;
        s.period_us = wire_pkt * 1e6 / pacing_bytes_per_s(s);
      }
      for (; s.cap_hi < s.b.opportunity_us.size() && s.b.opportunity_us[s.cap_hi] <= now_us; ++s.cap_hi) {
      }
      for (; s.cap_lo < s.cap_hi && s.b.opportunity_us[s.cap_lo] <= now_us - Tun::window_ms * 1000LL; ++s.cap_lo) {
      }
    }

    // libsrt's backup group: an active member silent past its stability
    // time hands over to an idle one whose link carries; the new one gets
    // what the old one left unacknowledged
    if (cfg.mode == GroupMode::backup && T > 0) {
      for (size_t i = 0; i < n; ++i) {
        Member &a = members[i];
        if (!a.running)
          continue;
        const long long stable_us =
            std::max(static_cast<long long>(GTun::backup_stable_least_ms) * 1000,
                     GTun::backup_stable_rtts * a.rtt.srtt_us + 4 * a.rtt.rttvar_us);
        // With nothing in flight, silence says nothing about the link, so the member stays active.
        if (a.next_new == a.buf_begin || now_us - a.last_ack_in_us <= stable_us)
          continue;
        for (size_t j = 0; j < n; ++j) {
          Member &b = members[j];
          // An idle member sends nothing that could prove its link, so a recent opportunity at its
          // bottleneck stands in for that.
          const bool alive = b.cap_hi > 0 && b.b.opportunity_us[b.cap_hi - 1] > now_us - GTun::backup_alive_ms * 1000LL;
          if (j == i || b.running || !alive)
            continue;
          start_member(b, a.buf_begin, play_next);
          // Gives the new member a full stability time before it can be judged silent itself. It
          // also takes over the measured input rate, so it need not run unpaced until its own
          // first period ends.
          b.last_ack_in_us = now_us;
          b.next_send_us = static_cast<double>(now_us);
          b.input_rate_bytes = a.input_rate_bytes;
          b.period_us = wire_pkt * 1e6 / pacing_bytes_per_s(b);
          a.running = false;
          r.switches++;
          break;
        }
        break;
      }
    }

    if (T > 0 && T % Tun::step_ms == 0) {
      std::vector<GroupMemberReading> readings(n);
      for (size_t i = 0; i < n; ++i) {
        const Member &s = members[i];
        GroupMemberReading &g = readings[i];
        g.member_id = static_cast<int>(i) + 1;
        g.running = s.running;
        DeliveryInputs &in = g.in;
        in.now = Tun::now_offset_ms + static_cast<uint64_t>(T);
        if (s.running) {
          // Everything from the buffer's start, sent or not. With 1000 taken, a start at 900 and
          // next_new at 960, snd_data is 100 and flight 60, so 40 are unsent.
          in.snd_data = static_cast<int>(taken - s.buf_begin);
          in.flight_size = static_cast<int>(s.next_new - s.buf_begin);
          in.sent_unique = s.sent_unique;
          in.sent_total = s.sent_total;
          in.snd_drop = s.snd_drop;
          in.snd_loss = s.snd_loss;
          in.ms_rtt = static_cast<double>(s.rtt.srtt_us) / 1000;
          in.us_pkt_snd_period = s.period_us;
        } else {
          // what libsrt reports for an idle member, which nobody may read
          in.ms_rtt = kPlaceholderRttMs;
        }
        in.payloads_taken = taken;
        in.srt_latency = cfg.latency_ms;
        in.srt_pkt_size = pkt;
        in.min_bitrate = cfg.min_bitrate;
        in.max_bitrate = cfg.max_bitrate;
        in.cur_bitrate = cur_bitrate;
      }
      GroupDeliveryDecision d = controller(readings.data(), static_cast<int>(n));
      // The controller gets its exact value back at the next step, while the encoder follows the
      // applied one from its next frame.
      cur_bitrate = d.group.exact;
      enc.target = d.group.applied;

      GroupSimStep h;
      h.t_ms = static_cast<uint64_t>(T);
      h.target = d.group.exact;
      h.applied = d.group.applied;
      h.followed = d.followed;
      h.members.resize(n);
      for (size_t i = 0; i < n; ++i) {
        Member &s = members[i];
        if (s.running) {
          // Zero leaves the previous input rate in force. Idle members keep their old pacing.
          if (d.group.inputbw != 0)
            s.inputbw_in_force = d.group.inputbw;
          s.maxbw_in_force = d.maxbw[i] != 0 ? d.maxbw[i] : kPacedByInput;
          s.period_us = wire_pkt * 1e6 / pacing_bytes_per_s(s);
        }
        GroupSimMemberStep &ms = h.members[i];
        // 30 opportunities in the last 100 ms read as 3600000 bit/s.
        ms.capacity_bps = static_cast<double>(s.cap_hi - s.cap_lo) * Tun::opportunity_bytes * 8 * 1000 / Tun::window_ms;
        ms.running = s.running;
        ms.rule = s.running ? delivery_rule_name(d.member[i].rule) : "";
        ms.snd_data = readings[i].in.snd_data;
        ms.flight = readings[i].in.flight_size;
        ms.ms_rtt = readings[i].in.ms_rtt;
        ms.queue_packets = static_cast<int>(s.b.waiting.size());
        ms.maxbw = s.maxbw_in_force;
      }
      if (cfg.on_step)
        cfg.on_step(h, readings.data(), static_cast<int>(n), d);
      // Moved only after on_step has read the record.
      r.history.push_back(std::move(h));
    }
  }

  r.taken = static_cast<int64_t>(all.size());
  r.links.resize(n);
  for (size_t i = 0; i < n; ++i) {
    r.links[i].sent_unique = members[i].sent_unique;
    r.links[i].sent_total = members[i].sent_total;
    r.links[i].sender_drops = members[i].snd_drop;
    r.links[i].bottleneck_drops = members[i].b.dropped;
  }
  // Late counts cover the whole run, but use starts at window 10, that is 1 s. Payloads whose
  // deadline falls after the end are neither played nor late, so those two can add up to less than
  // taken.
  const size_t from_w = static_cast<size_t>(Tun::use_from_ms / Tun::window_ms);
  for (size_t w = 0; w < static_cast<size_t>(windows); ++w) {
    r.late_payloads += r.window_late_payloads[w];
    r.late_bytes += r.window_late_bytes[w];
    if (w < from_w)
      continue;
    r.capacity_bytes += r.window_capacity_bytes[w];
    r.payload_bytes += r.window_payload_bytes[w];
  }
  if (r.capacity_bytes > 0)
    r.use = r.payload_bytes / r.capacity_bytes;
  return r;
}
