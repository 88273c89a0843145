// The simulated SRT link: one loop over 1 ms ticks that moves payloads from the encoder through the sender, the bottleneck and the receiver, and back as ACKs and NAKs.
#include "link_sim.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sstream>

#include "cellular_model.hpp"
#include "housekeeping.hpp"
#include "trace_link.hpp"

namespace {

using Tun = LinkSimTuning;

// a datagram's first byte: what it carries
enum DatagramKind : char { kKindData = 0, kKindAckAck = 1 };

// in [0, 1)
double uniform01(Rng &r) { return static_cast<double>(next_u64(r) >> 11) * 0x1.0p-53; }

// The socket's SRTO_MAXBW from a decision, as the program's housekeeping puts it.
int64_t socket_maxbw_of(const DeliveryDecision &d)
{
  return delivery_maxbw(d);
}

// Everything known of one payload, by sequence number: the sender's, the
// receiver's and the sim's own view in one record.
struct Payload {
  long long origin_us = 0;     // when the sender took it
  long long last_sent_us = -1; // its last (re)transmission
  bool received = false;
};

// A message on the unshaped return path.
struct ReturnMsg {
  long long at_us = 0; // arrival at the sender
  bool nak = false;
  int64_t ack = 0;            // ACK: the next sequence expected
  long long ack_sent_us = 0;  // ACK: its send time, which the ACKACK carries back
  long long rtt_us = 0;       // ACK: the receiver's smoothed RTT
  long long rttvar_us = 0;    // ACK: and its variation
  bool rtt_measured = false;  // ACK: from a sample, not the placeholder
  std::vector<int64_t> lost;  // NAK
};

// A datagram past the bottleneck, on its way to the receiver.
struct ForwardMsg {
  long long at_us = 0;
  char kind = kKindData;
  int64_t value = 0; // data: the sequence; ACKACK: the ACK's send time
};

// Starts from a placeholder until a first sample arrives, with the variation at half the smoothed
// value, the same ratio that a first sample sets.
struct RttEstimate {
  long long srtt_us = Tun::initial_rtt_us;
  long long rttvar_us = Tun::initial_rtt_us / 2;
  bool measured = false;
};

// The receiver's smoothing in libsrt: the first sample replaces the placeholder.
void rtt_update(RttEstimate &e, long long sample_us)
{
  if (!e.measured) {
    e.srtt_us = sample_us;
    e.rttvar_us = sample_us / 2;
    e.measured = true;
    return;
  }
  // The variation is updated first because it needs the old smoothed value. From 100000 and 50000
  // us, a sample of 140000 gives a variation of (150000 + 40000) / 4 = 47500, then a smoothed RTT
  // of (700000 + 140000) / 8 = 105000.
  e.rttvar_us = (3 * e.rttvar_us + std::llabs(e.srtt_us - sample_us)) / 4;
  e.srtt_us = (7 * e.srtt_us + sample_us) / 8;
}

// The send side's counters keep buf_begin <= next_new <= payloads taken. Sequences from buf_begin
// up to next_new are sent and not yet acknowledged; those from next_new on wait for a first slot.
struct Sender {
  int64_t buf_begin = 0; // the oldest payload still in the send buffer
  int64_t next_new = 0;  // the next payload never sent
  // Ordered, so the oldest reported loss is repaired first, and a sequence reported twice before
  // its repair is held once.
  std::set<int64_t> loss;
  // Kept as a double so that fractions of a microsecond in the packet period add up instead of
  // being rounded away at each slot.
  double next_send_us = 0;
  int64_t sent_unique = 0;
  int64_t sent_total = 0;
  int64_t snd_drop = 0;
  int64_t snd_loss = 0;
  RttEstimate rtt;
  // Above 0 it is the pace itself, 0 derives the pace from the input rate, and below 0 means
  // unpaced.
  int64_t maxbw_in_force = 0;
  int64_t inputbw_in_force = 0;
  double input_rate_bytes = 0; // libsrt's estimate; 0 before the first
  int64_t taken_at_period_start = 0;
  long long input_period_start_ms = 0;
  long long input_period_end_ms = Tun::input_rate_first_ms;
  double period_us = 0;
};

// The receive side moves three marks that only go up: the highest sequence seen, the next one to
// play and the next one to acknowledge. The holes between them sit in missing until they arrive or
// their play time passes.
struct Receiver {
  int64_t max_recv = -1;
  int64_t play_next = 0;    // the next payload to play or drop as too late
  int64_t ack_next = 0;     // the highest contiguous, plus one
  int64_t last_ack_sent = -1;
  long long last_ack_at_us = 0;
  bool last_ack_answered = false; // its ACKACK came back
  std::map<int64_t, long long> missing; // sequence -> its last NAK
  RttEstimate rtt;
};

// The encoder's position in its frame sequence. carry_bytes holds what did not fill a whole
// payload, so no bytes are lost between frames.
struct EncoderRun {
  int target = 0;
  int64_t frame = 0;
  double carry_bytes = 0;
  Rng rng{0};
};

// Bytes per second on the wire, headers included, since callers divide wire packet sizes by it.
// The result must stay above 0 for that division. With an overhead of 25 percent, a base of
// 1000000 would give 1250000.
double pacing_bytes_per_s(const Sender &s)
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

// Windows are half open: a frame exactly at the end of a still window is already moving again.
bool in_still(const SimEncoder &e, double t_s)
{
  for (const auto &[from, to] : e.still_windows_s)
    if (t_s >= from && t_s < to)
      return true;
  return false;
}

// The bytes of frame k at the encoder's target.
double frame_bytes(const SimEncoder &e, EncoderRun &enc, double t_s)
{
  // Inside a still window the still share replaces the share table altogether.
  double share = in_still(e, t_s) ? e.still_share : encoder_share(e, enc.target);
  double mean = share * enc.target / 8.0 / e.fps;
  long gop = std::max(1L, std::lround(e.fps * e.keyframe_interval_s));
  if (gop == 1)
    return mean;
  // Capping the key frame at gop times the mean keeps the other frames from going negative. With a
  // GOP of 50 and a factor of 5, the key frame takes 5 means and the other 49 take 45/49 each
  // before jitter, so the GOP still adds up to 50.
  double key = std::min(e.keyframe_factor, static_cast<double>(gop));
  if (enc.frame % gop == 0)
    return key * mean;
  double jitter = e.frame_jitter * (2 * uniform01(enc.rng) - 1);
  return mean * (static_cast<double>(gop) - key) / static_cast<double>(gop - 1) * (1 + jitter);
}

// The kind goes in byte 0 and the value right after it in host byte order; the simulation loop
// reads both back the same way. The size is raised if needed so that they always fit.
std::vector<char> datagram_bytes(char kind, int64_t value, size_t size)
{
  std::vector<char> d(std::max(size, 1 + sizeof value));
  d[0] = kind;
  std::memcpy(d.data() + 1, &value, sizeof value);
  return d;
}

// The capacity of each 100 ms window of the run, in 1500-byte opportunities' bytes.
std::vector<double> window_bytes(const std::vector<long long> &opp, long long total_ms)
{
  // Rounded up, so a run of 250 ms has three windows and the last one covers only 50 ms.
  std::vector<double> w(static_cast<size_t>((total_ms + Tun::window_ms - 1) / Tun::window_ms), 0.0);
  for (long long t : opp) {
    // A schedule can place an opportunity exactly at the end of the run, which would index one
    // window too far when the run is a whole number of windows.
    if (t < 0 || t >= total_ms * 1000)
      continue;
    w[static_cast<size_t>(t / 1000 / Tun::window_ms)] += Tun::opportunity_bytes;
  }
  return w;
}

long long run_ms(const LinkSimConfig &cfg) { return std::max(0LL, std::llround(cfg.seconds * 1000)); }

} // namespace

// Each window is capped before averaging, so a burst above max_bitrate cannot make up for a poor
// window elsewhere. At 8 Mbit/s a 100 ms window counts at most 100000 bytes, even if the link
// offered 150000.
double capped_mean_capacity_bps(const LinkSimConfig &cfg)
{
  long long total_ms = run_ms(cfg);
  std::vector<double> w = window_bytes(
      cfg.opportunity_us.empty() ? schedule_opportunities(cfg.schedule, cfg.seconds) : cfg.opportunity_us, total_ms);
  if (w.empty())
    return 0;
  double cap = static_cast<double>(cfg.max_bitrate) / 8 * Tun::window_ms / 1000, sum = 0;
  for (double b : w)
    sum += std::min(b, cap);
  return sum * 8 / (static_cast<double>(w.size()) * Tun::window_ms / 1000);
}

// Linear between table points and flat outside them, so the table must be in ascending bitrate
// order. With points 1000000 at 0.8 and 3000000 at 0.9, a bitrate of 2000000 gives 0.85.
double encoder_share(const SimEncoder &e, int bitrate)
{
  const auto &t = e.share_table;
  if (t.empty())
    return e.share;
  if (bitrate <= t.front().first)
    return t.front().second;
  for (size_t i = 1; i < t.size(); ++i) {
    if (bitrate <= t[i].first) {
      double f = static_cast<double>(bitrate - t[i - 1].first) / std::max(1, t[i].first - t[i - 1].first);
      return t[i - 1].second + f * (t[i].second - t[i - 1].second);
    }
  }
  return t.back().second;
}

// The state is captured by reference and also handed out through the result, so it must outlive
// the controller. The tuning is copied. Each call advances the state by one delivery step.
SimController real_delivery_controller(DeliveryState &state, const DeliveryTuning &tuning)
{
  return [&state, tuning](const DeliveryInputs &in) {
    SimControl c;
    c.decision = delivery_step(state, in, tuning);
    c.socket_maxbw = socket_maxbw_of(c.decision);
    c.rule = delivery_rule_name(c.decision.rule);
    c.state = &state;
    return c;
  };
}

// Gives the same bitrate at every step, whatever the inputs report. A negative maxbw reaches the
// socket unchanged, while the decision shows 0 for it.
SimController fixed_controller(int bitrate, int64_t maxbw)
{
  return [bitrate, maxbw](const DeliveryInputs &in) {
    SimControl c;
    c.decision.exact = bitrate;
    c.decision.applied = bitrate;
    c.decision.maxbw = maxbw > 0 ? maxbw : 0;
    // Scales the payload rate up to wire bytes. At 10000000 bit/s, 1316-byte payloads and 44 bytes
    // of headers, 1250000 bytes/s become 1291793.
    c.decision.inputbw = static_cast<int64_t>(static_cast<double>(bitrate) / 8 *
                                              (in.srt_pkt_size + Tun::srt_header_bytes + Tun::udp_ip_header_bytes) /
                                              in.srt_pkt_size);
    c.socket_maxbw = maxbw;
    c.rule = "fixed";
    return c;
  };
}

// Reads words of the form start:mbit, such as "0:8 10:2" for 8 Mbit/s that falls to 2 after ten
// seconds. On failure out may hold the phases parsed so far, so callers must look at the result
// first.
bool parse_schedule(const std::string &text, std::vector<SchedulePhase> &out)
{
  out.clear();
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    SchedulePhase p;
    char *end = nullptr;
    p.start_s = std::strtod(w.c_str(), &end);
    if (end == w.c_str() || *end != ':')
      return false;
    const char *m = end + 1;
    p.mbit = std::strtod(m, &end);
    // The comparisons are negated so that NaN, which strtod accepts as text, is rejected along
    // with negative numbers.
    if (end == m || *end != '\0' || !(p.mbit >= 0) || !(p.start_s >= 0))
      return false;
    // The first phase must start at 0 and later ones strictly after their predecessor, so the
    // phases cover the run without a gap or an overlap.
    if (out.empty() ? p.start_s != 0 : p.start_s <= out.back().start_s)
      return false;
    out.push_back(p);
  }
  return !out.empty();
}

// Mbit/s equals bits per microsecond, so 12 Mbit/s gives one 1500-byte opportunity every 1000 us.
// Each phase starts its own spacing, with the first opportunity one interval after the phase
// begins; a phase at 0 Mbit/s yields none.
std::vector<long long> schedule_opportunities(const std::vector<SchedulePhase> &phases, double seconds)
{
  std::vector<long long> out;
  for (size_t i = 0; i < phases.size(); ++i) {
    double from_us = phases[i].start_s * 1e6;
    double to_us = std::min(seconds, i + 1 < phases.size() ? phases[i + 1].start_s : seconds) * 1e6;
    if (phases[i].mbit <= 0 || to_us <= from_us)
      continue;
    double every_us = Tun::opportunity_bytes * 8 / phases[i].mbit;
    for (double t = from_us + every_us; t <= to_us; t += every_us)
      out.push_back(std::llround(t));
  }
  return out;
}

// Cuts the trace to from_s up to but not including to_s, shifts the cut to time 0 and repeats it
// until the run is filled. A negative to_s means up to the end of the trace.
std::vector<long long> trace_run_opportunities(const std::vector<long long> &trace_ms, double scale, double from_s,
                                               double to_s, double seconds)
{
  std::vector<long long> piece;
  for (long long t : trace_ms) {
    if (t < from_s * 1000 || (to_s >= 0 && t >= to_s * 1000))
      continue;
    piece.push_back(t - std::llround(from_s * 1000));
  }
  std::vector<long long> out;
  if (piece.empty())
    return out;
  // With a given end the loop length includes any silence after the last opportunity; with an open
  // end the last opportunity sets it. A length of 0 would never advance the loop below.
  long long period = to_s >= 0 ? std::llround((to_s - from_s) * 1000) : piece.back();
  if (period <= 0)
    return out;
  long long span = std::llround(seconds * 1000);
  double credit = 0;
  for (long long base = 0; base < span; base += period)
    for (size_t i = 0; i < piece.size() && base + piece[i] < span; ++i) {
      // Fractions carry over from one opportunity to the next and across repeats. A scale of 0.5
      // keeps every second opportunity; 2.5 emits two copies, then three.
      credit += scale;
      for (; credit >= 1; credit -= 1)
        out.push_back((base + piece[i]) * 1000);
    }
  return out;
}

// The model runs for whole seconds, so its output may end before or after a fractional run length.
std::vector<long long> cellular_run_opportunities(uint64_t seed, double seconds)
{
  CellularParams p;
  p.seed = seed;
  p.seconds = std::lround(seconds);
  std::vector<long long> out;
  cellular_opportunities(p, [&out](long ms) { out.push_back(static_cast<long long>(ms) * 1000); });
  return out;
}

// The order inside a tick matters: feedback, too-late drops, new frames, sending, the bottleneck,
// arrivals, playing, ACKs and NAKs, then the controller. A decision therefore sees the whole tick
// and first affects the next one. Both random streams are seeded from the configuration.
SimResult run_link_sim(const LinkSimConfig &cfg, const SimController &controller)
{
  SimResult r;
  const long long total_ms = run_ms(cfg);
  const int pkt = cfg.pkt_size;
  const int wire_pkt = pkt + Tun::srt_header_bytes + Tun::udp_ip_header_bytes;
  const long long latency_us = static_cast<long long>(cfg.latency_ms) * 1000;
  const long long one_way_us = static_cast<long long>(cfg.one_way_ms) * 1000;
  // The floor applies before the extra is added: with 300 ms latency, a floor of 1000 and an extra
  // of 20, a payload would be dropped after 1020 ms.
  const long long drop_after_us =
      static_cast<long long>(std::max(cfg.latency_ms, Tun::sender_drop_floor_ms) + Tun::sender_drop_extra_ms) * 1000;

  Bottleneck b;
  b.limit_in_packets = true;
  b.limit = std::max(1, cfg.queue_packets);
  b.opportunity_us = cfg.opportunity_us.empty() ? schedule_opportunities(cfg.schedule, cfg.seconds) : cfg.opportunity_us;
  const std::vector<long long> &opp = b.opportunity_us;

  // capacity by window, before the run: the use figures and the history read it
  const long long windows = (total_ms + Tun::window_ms - 1) / Tun::window_ms;
  const double window_cap_bytes = static_cast<double>(cfg.max_bitrate) / 8 * Tun::window_ms / 1000;
  const std::vector<double> raw_window_bytes = window_bytes(opp, total_ms);
  r.window_capacity_bytes.resize(static_cast<size_t>(windows));
  r.window_payload_bytes.assign(static_cast<size_t>(windows), 0.0);
  r.window_late_payloads.assign(static_cast<size_t>(windows), 0);
  r.window_late_bytes.assign(static_cast<size_t>(windows), 0);
  double raw_sum = 0, capped_sum = 0;
  for (size_t w = 0; w < raw_window_bytes.size(); ++w) {
    r.window_capacity_bytes[w] = std::min(raw_window_bytes[w], window_cap_bytes);
    raw_sum += raw_window_bytes[w];
    capped_sum += r.window_capacity_bytes[w];
  }
  // An empty run has no time to divide by. The raw mean uses the exact run time, the capped one
  // whole windows, as capped_mean_capacity_bps does.
  if (total_ms > 0) {
    r.mean_capacity_bps = raw_sum * 8 / (static_cast<double>(total_ms) / 1000);
    r.mean_capacity_capped_bps = capped_sum * 8 / (static_cast<double>(windows) * Tun::window_ms / 1000);
  }

  // The index is the sequence number and entries are never removed, so old sequences stay valid.
  // References into it are taken only after the tick's new payloads are appended, since appending
  // may move the storage.
  std::vector<Payload> all;
  Sender s;
  Receiver rc;
  EncoderRun enc;
  enc.target = cfg.start_bitrate > 0 ? cfg.start_bitrate : cfg.max_bitrate;
  // The encoder and the loss have separate generators, so turning loss on does not shift the frame
  // jitter.
  enc.rng.state = cfg.seed * 0x9e3779b97f4a7c15ULL + 1;
  Rng loss_rng{cfg.seed ^ 0x5bd1e995ULL};
  int cur_bitrate = enc.target;
  // Every message gets the same delay when it is queued, so the queue is in arrival order and
  // checking its front is enough.
  std::deque<ReturnMsg> back;
  std::deque<ForwardMsg> ahead;
  std::deque<Datagram> departed;
  s.period_us = wire_pkt * 1e6 / pacing_bytes_per_s(s);
  size_t cap_lo = 0, cap_hi = 0; // opportunities in the trailing 100 ms
  const double frame_every_us = 1e6 / std::max(1.0, cfg.encoder.fps);

  for (long long T = 0; T < total_ms; ++T) {
    const long long now_us = T * Tun::tick_us;
    // The last microsecond of the tick; a slot at exactly the next millisecond belongs to the next
    // tick.
    const long long end_us = now_us + Tun::tick_us - 1;

    // what came back first, so that a repair asked for now takes this tick's slots
    while (!back.empty() && back.front().at_us <= now_us) {
      ReturnMsg &m = back.front();
      if (m.nak) {
        for (int64_t q : m.lost) {
          // The report may be older than an ACK or a drop that already moved buf_begin past this
          // sequence.
          if (q < s.buf_begin || q >= s.next_new)
            continue;
          s.snd_loss++;
          s.loss.insert(q);
        }
      } else {
        // An ACK is cumulative and releases everything below it; one that is not ahead of
        // buf_begin changes nothing.
        if (m.ack > s.buf_begin)
          s.buf_begin = std::min(m.ack, s.next_new);
        // libsrt 1.5 gives a sender that receives no data the receiver's
        // smoothed RTT as it is, once it is measured
        if (m.rtt_measured) {
          s.rtt.srtt_us = m.rtt_us;
          s.rtt.rttvar_us = m.rttvar_us;
          s.rtt.measured = true;
        }
        // The ACKACK queues behind the data and can be lost like it, so the receiver's RTT samples
        // include the bottleneck's delay.
        Datagram ackack{now_us, datagram_bytes(kKindAckAck, m.ack_sent_us, Tun::control_bytes)};
        enqueue(b, std::move(ackack));
      }
      back.pop_front();
    }

    // libsrt's too-late drop, sent or not: before the pacing, which would
    // otherwise spend its slots on payloads nobody can play
    while (s.buf_begin < static_cast<int64_t>(all.size()) &&
           now_us - all[static_cast<size_t>(s.buf_begin)].origin_us > drop_after_us) {
      s.snd_drop++;
      s.buf_begin++;
      // Payloads dropped before their first transmission are skipped here, so they are never sent
      // as new.
      s.next_new = std::max(s.next_new, s.buf_begin);
    }

    // the stream is cut into whole payloads, not at frames: a frame's remainder
    // goes with the next one
    for (;;) {
      // Computed from the frame number rather than by adding intervals, so rounding does not build
      // up. At 30 fps and no initial offset, frame 1 falls at 33333 us, in tick 33.
      double f_us = cfg.encoder.first_frame_ms * 1000.0 + static_cast<double>(enc.frame) * frame_every_us;
      if (f_us > static_cast<double>(end_us))
        break;
      enc.carry_bytes += frame_bytes(cfg.encoder, enc, f_us / 1e6);
      enc.frame++;
      long long origin = std::llround(f_us);
      // One frame may yield several payloads with the same origin, or none. With 1316-byte
      // payloads, 5000 bytes make three and leave 1052.
      for (; enc.carry_bytes >= pkt; enc.carry_bytes -= pkt)
        all.push_back(Payload{origin, -1, false});
    }
    const int64_t taken = static_cast<int64_t>(all.size());

    // the pacing's slots in this tick; repairs first, as libsrt sends them
    double slot = std::max(s.next_send_us, static_cast<double>(now_us));
    // The slot never starts before this tick, so idle time is not saved up for a later burst.
    while (slot <= static_cast<double>(end_us)) {
      int64_t seq = -1;
      while (!s.loss.empty()) {
        int64_t q = *s.loss.begin();
        const Payload &p = all[static_cast<size_t>(q)];
        // SRTO_RETRANSMITALGO 1: a payload goes again at most once per RTT
        if (q < s.buf_begin || slot - static_cast<double>(p.last_sent_us) < static_cast<double>(s.rtt.srtt_us)) {
          // Forgotten, not postponed: if the payload is still missing, a later NAK has to put it
          // back.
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
        // A payload cannot leave before its frame exists, so a free slot at 5000 us waits for an
        // origin of 5400.
        if (origin > slot) {
          if (origin > static_cast<double>(end_us))
            break;
          slot = origin;
        }
        seq = s.next_new;
        fresh = true;
      }
      if (seq < 0)
        break;
      long long at = std::llround(slot);
      all[static_cast<size_t>(seq)].last_sent_us = at;
      enqueue(b, Datagram{at, datagram_bytes(kKindData, seq, static_cast<size_t>(pkt + Tun::srt_header_bytes))});
      s.sent_total++;
      if (fresh) {
        s.sent_unique++;
        s.next_new++;
      }
      slot += s.period_us;
      s.next_send_us = slot;
    }

    // loss after the bottleneck: a datagram lost on the way has used its capacity
    serve(b, end_us, departed);
    for (Datagram &d : departed) {
      // With no loss configured, no random number is drawn. ACKACKs are subject to the same loss
      // as data.
      if (cfg.loss > 0 && uniform01(loss_rng) < cfg.loss) {
        r.random_losses++;
        continue;
      }
      ForwardMsg f;
      f.at_us = d.at_us + one_way_us;
      f.kind = d.data[0];
      std::memcpy(&f.value, d.data.data() + 1, sizeof f.value);
      ahead.push_back(f);
    }
    departed.clear();

    // arrivals before playing: a payload that arrives at its play time is in time
    std::vector<int64_t> gap;
    while (!ahead.empty() && ahead.front().at_us <= now_us) {
      ForwardMsg f = ahead.front();
      ahead.pop_front();
      if (f.kind == kKindAckAck) {
        rtt_update(rc.rtt, now_us - f.value);
        // The send time identifies the ACK, as at most one goes out per tick. An answer to an
        // older ACK still gives an RTT sample but does not stop the latest one from being
        // repeated.
        if (f.value == rc.last_ack_at_us)
          rc.last_ack_answered = true;
        continue;
      }
      int64_t seq = f.value;
      Payload &p = all[static_cast<size_t>(seq)];
      // Duplicates and payloads past their play time add nothing to the delivered bytes.
      if (p.received || seq < rc.play_next)
        continue;
      p.received = true;
      rc.missing.erase(seq);
      r.window_payload_bytes[static_cast<size_t>(T / Tun::window_ms)] += pkt;
      // After sequence 10, an arrival of 14 marks 11, 12 and 13 as missing. A repair below the
      // highest seen leaves this loop empty.
      for (int64_t q = std::max(rc.max_recv + 1, rc.play_next); q < seq; ++q) {
        // Counts as the first NAK, so the periodic one below waits a full interval before asking
        // again.
        rc.missing[q] = now_us;
        gap.push_back(q);
      }
      rc.max_recv = std::max(rc.max_recv, seq);
    }
    if (!gap.empty()) {
      ReturnMsg m;
      m.at_us = now_us + one_way_us;
      m.nak = true;
      m.lost = std::move(gap);
      back.push_back(std::move(m));
    }
    while (rc.play_next < taken && all[static_cast<size_t>(rc.play_next)].origin_us + latency_us <= now_us) {
      const Payload &p = all[static_cast<size_t>(rc.play_next)];
      if (p.received) {
        r.played++;
      } else {
        // Charged to the window in which the payload was taken, not the one in which its play time
        // ran out.
        size_t w = static_cast<size_t>(p.origin_us / 1000 / Tun::window_ms);
        r.window_late_payloads[w]++;
        r.window_late_bytes[w] += pkt;
        rc.missing.erase(rc.play_next);
      }
      rc.play_next++;
    }

    if (T % Tun::ack_interval_ms == 0) {
      // Holes past their play time are stepped over, otherwise one lost payload would hold back
      // the ACK and the sender's buffer for good.
      while (rc.ack_next <= rc.max_recv &&
             (rc.ack_next < rc.play_next || all[static_cast<size_t>(rc.ack_next)].received))
        rc.ack_next++;
      // libsrt sends the same ACK again while it is unanswered, once per RTT + 4 RTTVar
      bool again = rc.ack_next == rc.last_ack_sent && !rc.last_ack_answered &&
                   now_us - rc.last_ack_at_us >= rc.rtt.srtt_us + 4 * rc.rtt.rttvar_us;
      if (rc.ack_next > rc.last_ack_sent || again) {
        ReturnMsg m;
        m.at_us = now_us + one_way_us;
        m.ack = rc.ack_next;
        m.ack_sent_us = now_us;
        m.rtt_us = rc.rtt.srtt_us;
        m.rttvar_us = rc.rtt.rttvar_us;
        m.rtt_measured = rc.rtt.measured;
        back.push_back(std::move(m));
        rc.last_ack_sent = rc.ack_next;
        rc.last_ack_at_us = now_us;
        rc.last_ack_answered = false;
      }
      long long nak_every_us = std::max(rc.rtt.srtt_us + 4 * rc.rtt.rttvar_us,
                                        static_cast<long long>(Tun::nak_min_interval_ms) * 1000);
      ReturnMsg m;
      // Asks again for every hole whose last NAK is old enough, all in one message, and restarts
      // the wait for each.
      for (auto &[q, last] : rc.missing) {
        if (now_us - last >= nak_every_us) {
          m.lost.push_back(q);
          last = now_us;
        }
      }
      if (!m.lost.empty()) {
        m.at_us = now_us + one_way_us;
        m.nak = true;
        back.push_back(std::move(m));
      }
    }

    if (T + 1 == s.input_period_end_ms) {
      long long period_ms = s.input_period_end_ms - s.input_period_start_ms;
      // 500 payloads of 1360 wire bytes in 500 ms give 1360000 bytes/s. The pace uses this only
      // while maxbw is 0 and no input bandwidth has been set.
      s.input_rate_bytes = static_cast<double>(taken - s.taken_at_period_start) * wire_pkt * 1000.0 / period_ms;
      s.taken_at_period_start = taken;
      s.input_period_start_ms = s.input_period_end_ms;
      s.input_period_end_ms += Tun::input_rate_period_ms;
      s.period_us = wire_pkt * 1e6 / pacing_bytes_per_s(s);
    }

    for (; cap_hi < opp.size() && opp[cap_hi] <= now_us; ++cap_hi) {
    }
    // The two cursors hold the opportunities of the last 100 ms and only move forward, so the
    // opportunity times must be in ascending order.
    for (; cap_lo < cap_hi && opp[cap_lo] <= now_us - Tun::window_ms * 1000LL; ++cap_lo) {
    }

    if (T > 0 && T % Tun::step_ms == 0) {
      DeliveryInputs in;
      in.now = Tun::now_offset_ms + static_cast<uint64_t>(T);
      in.snd_data = static_cast<int>(taken - s.buf_begin);
      in.flight_size = static_cast<int>(s.next_new - s.buf_begin);
      in.payloads_taken = taken;
      in.sent_unique = s.sent_unique;
      in.sent_total = s.sent_total;
      in.snd_drop = s.snd_drop;
      in.snd_loss = s.snd_loss;
      in.ms_rtt = static_cast<double>(s.rtt.srtt_us) / 1000;
      in.us_pkt_snd_period = s.period_us;
      in.srt_latency = cfg.latency_ms;
      in.srt_pkt_size = pkt;
      in.min_bitrate = cfg.min_bitrate;
      in.max_bitrate = cfg.max_bitrate;
      in.cur_bitrate = cur_bitrate;
      SimControl c = controller(in);
      // The exact bitrate is fed back to the controller at the next step, while the encoder
      // follows the applied one.
      cur_bitrate = c.decision.exact;
      enc.target = c.decision.applied;
      // A zero leaves the earlier input bandwidth in force.
      if (c.decision.inputbw != 0)
        s.inputbw_in_force = c.decision.inputbw;
      s.maxbw_in_force = c.socket_maxbw;
      s.period_us = wire_pkt * 1e6 / pacing_bytes_per_s(s);

      // The counters and RTT are those the controller saw; the bitrates, maxbw and packet period
      // are the ones it has just put in force.
      SimStepRecord h;
      h.t_ms = static_cast<uint64_t>(T);
      h.capacity_bps = static_cast<double>(cap_hi - cap_lo) * Tun::opportunity_bytes * 8 * 1000 / Tun::window_ms;
      h.target = c.decision.exact;
      h.applied = c.decision.applied;
      h.rule = c.rule;
      h.snd_data = in.snd_data;
      h.flight = in.flight_size;
      h.unsent = in.snd_data - in.flight_size;
      h.ms_rtt = in.ms_rtt;
      h.queue_packets = static_cast<int>(b.waiting.size());
      h.socket_maxbw = s.maxbw_in_force;
      h.us_pkt_snd_period = s.period_us;
      h.sent_unique = s.sent_unique;
      h.sent_total = s.sent_total;
      h.snd_drop = s.snd_drop;
      h.snd_loss = s.snd_loss;
      h.payloads_taken = taken;
      r.max_ms_rtt = std::max(r.max_ms_rtt, h.ms_rtt);
      r.history.push_back(h);
      if (cfg.on_step)
        cfg.on_step(h, in, c);
    }
  }

  r.taken = static_cast<int64_t>(all.size());
  r.sent_unique = s.sent_unique;
  r.sent_total = s.sent_total;
  r.snd_loss = s.snd_loss;
  r.sender_drops = s.snd_drop;
  r.bottleneck_drops = b.dropped;
  // The use figures leave out the windows before use_from_ms, but the late totals count the whole
  // run.
  const size_t from_w = static_cast<size_t>(Tun::use_from_ms / Tun::window_ms);
  for (size_t w = 0; w < static_cast<size_t>(windows); ++w) {
    r.late_payloads += r.window_late_payloads[w];
    r.late_bytes += r.window_late_bytes[w];
    if (w < from_w)
      continue;
    r.capacity_bytes += r.window_capacity_bytes[w];
    r.payload_bytes += r.window_payload_bytes[w];
  }
  if (r.capacity_bytes > 0) {
    r.use = r.payload_bytes / r.capacity_bytes;
    r.wire_use = r.use * wire_pkt / pkt;
  }

  // Phases exist only when the capacity came from the schedule; explicit opportunities take
  // precedence over it.
  if (cfg.opportunity_us.empty()) {
    for (size_t i = 0; i < cfg.schedule.size(); ++i) {
      SimPhaseResult ph;
      ph.start_s = cfg.schedule[i].start_s;
      ph.end_s = i + 1 < cfg.schedule.size() ? std::min(cfg.seconds, cfg.schedule[i + 1].start_s) : cfg.seconds;
      ph.mbit = cfg.schedule[i].mbit;
      ph.fall = i > 0 && ph.mbit < cfg.schedule[i - 1].mbit;
      if (ph.fall) {
        for (const SimStepRecord &h : r.history) {
          double t = static_cast<double>(h.t_ms) / 1000;
          if (t < ph.start_s || t >= ph.end_s)
            continue;
          // The time the encoder took to get below the new capacity: for a fall at 10 s and a
          // first lower step at 10.6 s, it is 0.6. If that never happens within the phase, drop_s
          // keeps its default.
          if (h.applied < ph.mbit * 1e6) {
            ph.drop_s = t - ph.start_s;
            break;
          }
        }
      }
      double cap = 0, got = 0;
      for (size_t w = 0; w < static_cast<size_t>(windows); ++w) {
        double ws = static_cast<double>(w) * Tun::window_ms / 1000;
        // A window belongs to the phase in which it starts, so one that straddles a change counts
        // wholly for the earlier phase.
        if (ws < ph.start_s || ws >= ph.end_s)
          continue;
        if (ws >= ph.start_s + 1)
          ph.late_after_1s += r.window_late_payloads[w];
        if (w < from_w)
          continue;
        cap += r.window_capacity_bytes[w];
        got += r.window_payload_bytes[w];
      }
      ph.use = cap > 0 ? got / cap : 0;
      r.phases.push_back(ph);
    }
  }
  return r;
}
