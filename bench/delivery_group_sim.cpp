// Two recorded or synthetic traces at once, one per member link of a simulated socket group: broadcast and backup under the group's delivery controller against each link alone, in seconds of wall time.
//
// delivery_group_sim [-T TRACES_DIR] [-t SECONDS] [-x PAIR_IDS] [-j THREADS] [-l LATENCY_MS]
//                    [--csv FILE] [--steps-csv FILE] [--handover-share X] [--dropped-quiet MS]
//                    [--history-share X]
//
//   -T  where TMobile-LTE-short.up and ATT-LTE-driving.up are (default
//       shared/traces beside the checkout, or beside its directory of
//       worktrees)
//   -t  seconds of each run (default 120)
//   -x  only these pairs, comma-separated ids
//   -j  runs side by side (default 2)
//   -l  the latency of every run (default 2000 ms)
//   --csv        the table as CSV, one line per pair
//   --steps-csv  every controller step of every run: the pair, the run, the
//                time, each link's capacity and the group's bitrate
//   --handover-share, --dropped-quiet, --history-share  the group's knobs
//                (GroupDeliveryTuning) for every run, to measure a choice
//
// Use: payload bytes whose first copy arrived in time over Σ max(capacity A,
// capacity B), each 100 ms window up to the maximum bitrate, from 1 s on;
// the same figure for a link alone, over the same sum. Late: payloads not
// played at their time, in kB. The goal of a broadcast group: 85 % of that
// sum at least, with late bytes at most 10 % of the better link's alone (the
// one of the higher use).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "link_sim_group.hpp"
#include "trace_link.hpp"

namespace {

struct BenchParams {
  static constexpr int max_bitrate = 8000000;
  static constexpr int min_bitrate = 300000;
  static constexpr int latency_ms = 2000;
  static constexpr int queue_packets = 100;
  static constexpr int one_way_ms = 40;
  static constexpr double use_goal = 0.85;
  static constexpr double late_goal_share = 0.10;
};

enum class Source { short_trace, long_trace, synth };

struct LinkSpec {
  Source source;
  double scale = 1;
  double from_s = 0;
  double to_s = -1;
  uint64_t seed = 0;
  int one_way_ms = BenchParams::one_way_ms;
  const char *label;
};

struct Pair {
  const char *id;
  LinkSpec a;
  LinkSpec b;
};

// The trace set's links, two at a time: a fast link with a slow one, a link
// with itself half a period later, two pieces of the long trace, two
// synthetic seeds, and two slow links.
std::vector<Pair> pairs()
{
  return {
      {"short-long", {Source::short_trace, 0.5, 0, -1, 0, 40, "short ×0.5"},
       {Source::long_trace, 2.5, 500, 620, 0, 60, "long 500–620 s ×2.5"}},
      {"short-short", {Source::short_trace, 0.5, 0, -1, 0, 40, "short ×0.5"},
       {Source::short_trace, 0.5, 70, -1, 0, 30, "short ×0.5 from 70 s"}},
      {"long-long", {Source::long_trace, 2.5, 240, 360, 0, 40, "long 240–360 s ×2.5"},
       {Source::long_trace, 2.5, 500, 620, 0, 60, "long 500–620 s ×2.5"}},
      {"synth-1-2", {Source::synth, 1, 0, -1, 1, 40, "synthetic, seed 1"},
       {Source::synth, 1, 0, -1, 2, 50, "synthetic, seed 2"}},
      {"synth-3-4", {Source::synth, 1, 0, -1, 3, 40, "synthetic, seed 3"},
       {Source::synth, 1, 0, -1, 4, 50, "synthetic, seed 4"}},
      {"slow-slow", {Source::short_trace, 0.25, 0, -1, 0, 40, "short ×0.25"},
       {Source::long_trace, 2.5, 240, 360, 0, 60, "long 240–360 s ×2.5"}},
  };
}

struct Options {
  std::string traces;
  double seconds = 120;
  std::string only;
  unsigned threads = 2;
  int latency_ms = BenchParams::latency_ms;
  std::string csv;
  std::string steps_csv;
  GroupDeliveryTuning group_tuning = kGroupDeliveryTuning;
};

bool is_dir(const std::string &p)
{
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string default_traces()
{
  std::string a = std::string(KORVANTA_SOURCE_DIR) + "/../shared/traces";
  return is_dir(a) ? a : std::string(KORVANTA_SOURCE_DIR) + "/../../shared/traces";
}

bool read_trace_ms(const std::string &path, std::vector<long long> &ms)
{
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    fprintf(stderr, "delivery_group_sim: no trace %s (give -T)\n", path.c_str());
    return false;
  }
  std::vector<long long> us;
  std::string error;
  bool ok = read_opportunities(f, 0, us, error);
  fclose(f);
  if (!ok) {
    fprintf(stderr, "delivery_group_sim: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  for (long long t : us)
    ms.push_back(t / 1000);
  return true;
}

// The four runs of a pair and what they gave.
enum RunKind { kBroadcast, kBackup, kAloneA, kAloneB, kFloor, kRuns };
const char *const kRunNames[kRuns] = {"broadcast", "backup", "A alone", "B alone", "floor"};

struct Job {
  Pair pair;
  RunKind kind;
  GroupSimConfig config;
  double use = 0; // over Σ max(capacity A, capacity B)
  double own_use = 0; // a link alone: over its own capacity
  int64_t late_bytes = 0;
  int64_t late_payloads = 0;
  int switches = 0;
  std::vector<std::string> steps;
  GroupDeliveryTuning group_tuning = kGroupDeliveryTuning;
};

void run_job(Job &j, const GroupSimResult &best, bool steps)
{
  if (j.kind == kFloor) {
    // broadcast fixed at the minimum: what outages of both links at once force
    GroupSimConfig c = j.config;
    c.start_bitrate = c.min_bitrate;
    GroupSimResult r = run_group_sim(c, fixed_group_controller(c.min_bitrate));
    j.use = r.use;
    j.late_bytes = r.late_bytes;
    j.late_payloads = r.late_payloads;
    return;
  }
  if (j.kind == kBroadcast || j.kind == kBackup) {
    GroupSimConfig c = j.config;
    c.mode = j.kind == kBroadcast ? GroupMode::broadcast : GroupMode::backup;
    if (steps)
      c.on_step = [&j](const GroupSimStep &h, const GroupMemberReading *, int, const GroupDeliveryDecision &) {
        char line[256];
        snprintf(line, sizeof line, "%s,%s,%llu,%.0f,%.0f,%d,%d", j.pair.id, kRunNames[j.kind],
                 static_cast<unsigned long long>(h.t_ms), h.members[0].capacity_bps / 1000,
                 h.members[1].capacity_bps / 1000, h.applied / 1000, h.followed);
        j.steps.emplace_back(line);
      };
    GroupDeliveryState state;
    GroupSimResult r = run_group_sim(c, real_group_controller(state, c.mode, kDeliveryTuning, j.group_tuning));
    j.use = r.use;
    j.late_bytes = r.late_bytes;
    j.late_payloads = r.late_payloads;
    j.switches = r.switches;
    return;
  }
  const size_t link = j.kind == kAloneA ? 0 : 1;
  LinkSimConfig c = group_link_alone(j.config, link);
  if (steps)
    c.on_step = [&j](const SimStepRecord &h, const DeliveryInputs &, const SimControl &) {
      char line[256];
      snprintf(line, sizeof line, "%s,%s,%llu,%.0f,,%d,", j.pair.id, kRunNames[j.kind],
               static_cast<unsigned long long>(h.t_ms), h.capacity_bps / 1000, h.applied / 1000);
      j.steps.emplace_back(line);
    };
  DeliveryState state;
  SimResult r = run_link_sim(c, real_delivery_controller(state));
  // against the pair's best: the same 100 ms windows from 1 s on
  double got = 0;
  const size_t from_w = LinkSimTuning::use_from_ms / LinkSimTuning::window_ms;
  for (size_t w = from_w; w < r.window_payload_bytes.size(); ++w)
    got += r.window_payload_bytes[w];
  j.use = best.capacity_bytes > 0 ? got / best.capacity_bytes : 0;
  j.own_use = r.use;
  j.late_bytes = r.late_bytes;
  j.late_payloads = r.late_payloads;
}

GroupLinkConfig link_of(const LinkSpec &l, const std::vector<long long> &short_ms, const std::vector<long long> &long_ms,
                        double seconds)
{
  GroupLinkConfig g;
  switch (l.source) {
  case Source::short_trace: g.opportunity_us = trace_run_opportunities(short_ms, l.scale, l.from_s, l.to_s, seconds); break;
  case Source::long_trace: g.opportunity_us = trace_run_opportunities(long_ms, l.scale, l.from_s, l.to_s, seconds); break;
  case Source::synth: g.opportunity_us = cellular_run_opportunities(l.seed, seconds); break;
  }
  g.queue_packets = BenchParams::queue_packets;
  g.one_way_ms = l.one_way_ms;
  return g;
}

bool selected(const Options &o, const char *id)
{
  if (o.only.empty())
    return true;
  std::string list = "," + o.only + ",";
  return list.find("," + std::string(id) + ",") != std::string::npos;
}

int usage(const char *argv0)
{
  fprintf(stderr,
          "usage: %s [-T TRACES_DIR] [-t SECONDS] [-x PAIR_IDS] [-j THREADS] [-l LATENCY_MS] [--csv FILE]"
          " [--steps-csv FILE] [--handover-share X] [--dropped-quiet MS] [--history-share X]\npairs:",
          argv0);
  for (const Pair &p : pairs())
    fprintf(stderr, " %s", p.id);
  fprintf(stderr, "\n");
  return 2;
}

bool number(const char *text, double &out)
{
  char *end = nullptr;
  out = strtod(text, &end);
  return end != text && *end == '\0';
}

} // namespace

int main(int argc, char **argv)
{
  Options o;
  o.traces = default_traces();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc)
      return usage(argv[0]);
    const char *v = argv[++i];
    double x = 0;
    if (a == "-T")
      o.traces = v;
    else if (a == "-t" && number(v, x) && x >= 5)
      o.seconds = x;
    else if (a == "-x")
      o.only = v;
    else if (a == "-j" && number(v, x) && x >= 1 && x <= 64)
      o.threads = static_cast<unsigned>(x);
    else if (a == "-l" && number(v, x) && x >= 20)
      o.latency_ms = static_cast<int>(x);
    else if (a == "--csv")
      o.csv = v;
    else if (a == "--steps-csv")
      o.steps_csv = v;
    else if (a == "--handover-share" && number(v, x) && x >= 0)
      o.group_tuning.handover_budget_share = x;
    else if (a == "--dropped-quiet" && number(v, x) && x >= 0)
      o.group_tuning.dropped_quiet_ms = static_cast<uint64_t>(x);
    else if (a == "--history-share" && number(v, x) && x >= 0)
      o.group_tuning.history_start_share = x;
    else
      return usage(argv[0]);
  }
  std::vector<long long> short_ms, long_ms;
  if (!read_trace_ms(o.traces + "/TMobile-LTE-short.up", short_ms) ||
      !read_trace_ms(o.traces + "/ATT-LTE-driving.up", long_ms))
    return 1;

  std::vector<Pair> chosen;
  for (const Pair &p : pairs())
    if (selected(o, p.id))
      chosen.push_back(p);
  if (chosen.empty())
    return usage(argv[0]);
  std::vector<Job> jobs;
  std::vector<GroupSimResult> best(chosen.size());
  for (size_t k = 0; k < chosen.size(); ++k) {
    GroupSimConfig c;
    c.seconds = o.seconds;
    c.latency_ms = o.latency_ms;
    c.max_bitrate = BenchParams::max_bitrate;
    c.min_bitrate = BenchParams::min_bitrate;
    c.links = {link_of(chosen[k].a, short_ms, long_ms, o.seconds), link_of(chosen[k].b, short_ms, long_ms, o.seconds)};
    // the pair's Σ max(capacity A, capacity B): a short run's windows are all it needs
    GroupSimConfig empty = c;
    empty.seconds = o.seconds;
    best[k] = run_group_sim(empty, fixed_group_controller(0));
    for (int kind = 0; kind < kRuns; ++kind)
      jobs.push_back(Job{chosen[k], static_cast<RunKind>(kind), c, 0, 0, 0, 0, 0, {}, o.group_tuning});
  }
  const bool steps = !o.steps_csv.empty();
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::min<unsigned>(o.threads, static_cast<unsigned>(jobs.size())); ++t)
    pool.emplace_back([&] {
      for (size_t i = next++; i < jobs.size(); i = next++)
        run_job(jobs[i], best[i / kRuns], steps);
    });
  for (std::thread &t : pool)
    t.join();

  if (steps) {
    FILE *f = fopen(o.steps_csv.c_str(), "w");
    if (f == nullptr)
      return 1;
    fprintf(f, "pair,run,t_ms,capacity_a_kbps,capacity_b_kbps,applied_kbps,followed\n");
    for (const Job &j : jobs)
      for (const std::string &l : j.steps)
        fprintf(f, "%s\n", l.c_str());
    fclose(f);
  }
  FILE *csv = o.csv.empty() ? nullptr : fopen(o.csv.c_str(), "w");
  if (csv != nullptr)
    fprintf(csv, "pair,best_mbit,use_broadcast,use_backup,use_a,use_b,late_kb_broadcast,late_kb_backup,late_kb_a,"
                 "late_kb_b,late_kb_floor,switches_backup,goal_use,goal_late\n");

  printf("# Two links at once on the simulated group\n\n");
  printf("`build/bench/delivery_group_sim -t %.0f`: %zu pairs, %.0f s each, latency %d ms, 100-packet queues, "
         "%d–%d kbit/s.\n", o.seconds, chosen.size(), o.seconds, o.latency_ms, BenchParams::min_bitrate / 1000,
         BenchParams::max_bitrate / 1000);
  printf("Use: first copies in time over Σ max(capacity A, capacity B), each 100 ms up to the maximum; late: kB not "
         "played at their time.\nGoal (broadcast): use ≥ 85 %%, late ≤ 10 %% of the better link's alone.\n\n");
  printf("| pair | links | mean best Mbit/s | use %%: broadcast / backup / A / B | late kB: broadcast / backup / A / B "
         "| late kB at the minimum | switches | goal |\n|---|---|---|---|---|---|---|---|\n");
  for (size_t k = 0; k < chosen.size(); ++k) {
    const Job *j = &jobs[k * kRuns];
    const GroupSimResult &b = best[k];
    const double seconds_counted = o.seconds - LinkSimTuning::use_from_ms / 1000.0;
    const double best_mbit = b.capacity_bytes * 8 / seconds_counted / 1e6;
    const Job &better = j[kAloneA].use >= j[kAloneB].use ? j[kAloneA] : j[kAloneB];
    const bool use_ok = j[kBroadcast].use >= BenchParams::use_goal;
    const bool late_ok = static_cast<double>(j[kBroadcast].late_bytes) <=
                         BenchParams::late_goal_share * static_cast<double>(better.late_bytes);
    printf("| %s | %s + %s | %.2f | %.0f / %.0f / %.0f / %.0f | %.0f / %.0f / %.0f / %.0f | %.0f | %d | use %s, late %s |\n",
           chosen[k].id, chosen[k].a.label, chosen[k].b.label, best_mbit, j[kBroadcast].use * 100,
           j[kBackup].use * 100, j[kAloneA].use * 100, j[kAloneB].use * 100, j[kBroadcast].late_bytes / 1000.0,
           j[kBackup].late_bytes / 1000.0, j[kAloneA].late_bytes / 1000.0, j[kAloneB].late_bytes / 1000.0,
           j[kFloor].late_bytes / 1000.0, j[kBackup].switches, use_ok ? "met" : "missed", late_ok ? "met" : "missed");
    if (csv != nullptr)
      fprintf(csv, "%s,%.3f,%.4f,%.4f,%.4f,%.4f,%.1f,%.1f,%.1f,%.1f,%.1f,%d,%d,%d\n", chosen[k].id, best_mbit,
              j[kBroadcast].use, j[kBackup].use, j[kAloneA].use, j[kAloneB].use, j[kBroadcast].late_bytes / 1000.0,
              j[kBackup].late_bytes / 1000.0, j[kAloneA].late_bytes / 1000.0, j[kAloneB].late_bytes / 1000.0,
              j[kFloor].late_bytes / 1000.0, j[kBackup].switches, use_ok, late_ok);
  }
  if (csv != nullptr)
    fclose(csv);
  return 0;
}
