// The trace set and step schedules on the simulated link: the real delivery controller beside a fixed-rate sender, in seconds of wall time.
//
// delivery_sim [-T TRACES_DIR] [-t SECONDS] [-x RUN_IDS] [-l LATENCY_MS] [-q QUEUE_PACKETS]
//              [-L LOSS_PERCENT] [--trace-csv FILE]
//
//   -T  where TMobile-LTE-short.up and ATT-LTE-driving.up are (default
//       shared/traces beside the checkout, or beside its directory of
//       worktrees, as bench/trace_set.sh finds them)
//   -t  seconds of each run (default 120; the step schedules keep 60)
//   -x  only these runs, comma-separated ids
//   -l, -q, -L  the latency, the bottleneck's queue and the random loss of
//       every run, in place of each run's own
//   --trace-csv  the controller's trace line of every step of every
//       delivery run, with the run's id and the simulated capacity before it
//
// Every run is simulated twice, with the controller and with a fixed rate
// at 80 % of the run's mean capacity (each 100 ms up to 8 Mbit/s), each on a
// thread of its own up to the machine's cores. A markdown table goes to
// standard output.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "link_sim.hpp"
#include "trace_link.hpp"

namespace {

// The defaults every row starts from. Rows may replace the queue, latency and run length, and -q
// and -l replace the first two again in main; the one-way delay and the bitrate limits are the
// same for every run.
struct BenchParams {
  static constexpr int max_bitrate = 8000000;
  static constexpr int min_bitrate = 300000;
  static constexpr int latency_ms = 2000;
  static constexpr int queue_packets = 100;
  static constexpr int one_way_ms = 40;
  static constexpr double fixed_share = 0.8;  // the fixed sender, of the mean capacity up to max_bitrate
  static constexpr double schedule_seconds = 60; // as bench/bitrate_link_all.sh runs its schedules
};

enum class Source { short_trace, long_trace, synth, schedule };

// One row of the table: a link, and what differs from the set's defaults.
struct BenchRun {
  // Matched against -x and written as the first CSV column, so it must hold no comma. The text is
  // not owned: BenchRun is copied freely and relies on these pointers leading to string literals.
  const char *id;
  const char *label;
  Source source;
  // scale, from_s and to_s reach only the two trace sources; main ignores them for synthetic and
  // schedule rows.
  double scale = 1;
  double from_s = 0;
  double to_s = -1;
  // Picks the synthetic link. main also derives the simulator's own seed from it as seed + 1, so
  // rows that leave it at 0 all run with seed 1.
  uint64_t seed = 0;
  // Space-separated second:Mbit/s pairs, read only for Source::schedule: "0:8 20:2" holds 8 Mbit/s
  // until second 20, then 2.
  const char *schedule = "";
  // A share, not a percentage: 0.01 is 1 %. The -L option is divided by 100 to match.
  double loss = 0;
  int queue = BenchParams::queue_packets;
  int latency_ms = BenchParams::latency_ms;
  double keyframe_s = 2;
  // Taken from a default SimEncoder, so rows that do not set it follow the simulator if its
  // default changes.
  double keyframe_factor = SimEncoder{}.keyframe_factor;
  double seconds = 0; // 0: -t SECONDS
};

// bench/trace_set.sh's RUNS, then the rows that vary one thing of the
// short trace at ×1, then bench/bitrate_link_all.sh's step schedules.
std::vector<BenchRun> bench_runs()
{
  std::vector<BenchRun> v;
  auto add = [&v](BenchRun r) { v.push_back(r); };
  add({"short-x0.5", "short LTE trace ×0.5", Source::short_trace, 0.5});
  add({"short-x1", "short LTE trace ×1", Source::short_trace});
  // The braces fill BenchRun by position, here scale, from_s and to_s after the source. Reordering
  // the struct's fields would silently change what these numbers mean.
  add({"long-240", "long trace 240–360 s ×1", Source::long_trace, 1, 240, 360});
  add({"long-500", "long trace 500–620 s ×2.5", Source::long_trace, 2.5, 500, 620});
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    static const char *const ids[] = {"synth-1", "synth-2", "synth-3"};
    static const char *const labels[] = {"synthetic, seed 1", "synthetic, seed 2", "synthetic, seed 3"};
    BenchRun r{ids[seed - 1], labels[seed - 1], Source::synth};
    r.seed = seed;
    add(r);
  }
  BenchRun r{"short-x1-loss", "short LTE trace ×1, 1 % loss", Source::short_trace};
  r.loss = 0.01;
  add(r);
  // Assigning a new brace list puts every unnamed field back to its default, so nothing set for
  // the previous row leaks in. The 20-packet row below gets loss 0 again this way.
  r = {"short-x1-loss3", "short LTE trace ×1, 3 % loss", Source::short_trace};
  r.loss = 0.03;
  add(r);
  r = {"short-x1-q20", "short LTE trace ×1, 20-packet queue", Source::short_trace};
  r.queue = 20;
  add(r);
  static const char *const lat_ids[] = {"short-x1-lat500", "short-x1-lat1000", "short-x1-lat2000", "short-x1-lat4000"};
  static const char *const lat_labels[] = {"short ×1, latency 500 ms", "short ×1, latency 1000 ms",
                                           "short ×1, latency 2000 ms", "short ×1, latency 4000 ms"};
  // 2000 ms is also the default, so that row has the same settings as short-x1, as does the 2 s
  // row of the keyframe sweep below.
  static const int latencies[] = {500, 1000, 2000, 4000};
  for (int i = 0; i < 4; ++i) {
    r = {lat_ids[i], lat_labels[i], Source::short_trace};
    r.latency_ms = latencies[i];
    add(r);
  }
  static const char *const key_ids[] = {"short-x1-key1", "short-x1-key2", "short-x1-key4"};
  static const char *const key_labels[] = {"short ×1, keyframe every 1 s", "short ×1, keyframe every 2 s",
                                           "short ×1, keyframe every 4 s"};
  static const double keys[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    r = {key_ids[i], key_labels[i], Source::short_trace};
    r.keyframe_s = keys[i];
    add(r);
  }
  // how much of the rest comes from the keyframes' bursts
  r = {"short-x1-kf4", "short ×1, keyframes of 4 mean frames", Source::short_trace};
  r.keyframe_factor = 4;
  add(r);
  // The capacity lies above the 8 Mbit/s bitrate limit. Unlike the step rows it leaves seconds at
  // 0, so its length follows -t.
  r = {"steady-10", "steady 10 Mbit/s", Source::schedule};
  r.schedule = "0:10";
  add(r);
  r = {"step-825", "40 ms, 8→2→5", Source::schedule};
  r.schedule = "0:8 20:2 40:5";
  r.seconds = BenchParams::schedule_seconds;
  add(r);
  // add() stored a copy, so r can be edited in place here. This row keeps the schedule and the 60
  // s of step-825 and changes only the keyframe size.
  r.id = "step-825-kf4";
  r.label = "40 ms, 8→2→5, keyframes of 4 mean frames";
  r.keyframe_factor = 4;
  add(r);
  r = {"step-813", "40 ms, 8→1→3", Source::schedule};
  r.schedule = "0:8 20:1 40:3";
  r.seconds = BenchParams::schedule_seconds;
  add(r);
  return v;
}

struct Options {
  std::string traces;
  double seconds = 120;
  std::string only;
  // Negative means the option was not given. For loss that matters, because -L 0 is a valid
  // request to turn off a row's own loss.
  int latency_ms = -1;
  int queue = -1;
  double loss = -1;
  std::string trace_csv;
  DeliveryTuning tuning = kDeliveryTuning;
};

bool is_dir(const std::string &p)
{
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string default_traces()
{
  // KORVANTA_SOURCE_DIR must come from the build. The second path is returned without a check, so
  // a missing directory shows up only when a trace row tries to open its file.
  std::string a = std::string(KORVANTA_SOURCE_DIR) + "/../shared/traces";
  return is_dir(a) ? a : std::string(KORVANTA_SOURCE_DIR) + "/../../shared/traces";
}

bool selected(const Options &o, const char *id)
{
  if (o.only.empty())
    return true;
  // Commas around both the list and the id make the match whole: "short-x1" is not found in
  // ",short-x1-loss,". Spaces are not trimmed, and an unknown id is ignored as long as another one
  // matches.
  std::string list = "," + o.only + ",";
  return list.find("," + std::string(id) + ",") != std::string::npos;
}

// Appends to ms, so the caller passes an empty vector. Failures are reported here on stderr, and
// the caller only has to stop.
bool read_trace_ms(const std::string &path, std::vector<long long> &ms)
{
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    fprintf(stderr, "delivery_sim: no trace %s (give -T)\n", path.c_str());
    return false;
  }
  std::vector<long long> us;
  std::string error;
  bool ok = read_opportunities(f, 0, us, error);
  fclose(f);
  if (!ok) {
    fprintf(stderr, "delivery_sim: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  ms.reserve(us.size());
  // The reader gives microseconds and the run builder takes milliseconds; the division drops the
  // fraction, so 12345 becomes 12.
  for (long long t : us)
    ms.push_back(t / 1000);
  return true;
}

// What one row needs, then what its two runs gave.
struct Job {
  BenchRun run;
  LinkSimConfig config;
  // Stays 0 until main sets it, which must happen before the workers start. A capped mean capacity
  // of 5 Mbit/s times 0.8 gives 4000000, and the result is held to max_bitrate.
  int fixed_bps = 0;
  SimResult delivery;
  SimResult fixed;
  SimResult floor; // a sender fixed at the minimum: the late drops that no controller can avoid
  // Kept in memory per job and written after all threads have joined, so the CSV follows the
  // table's row order whichever job ends first.
  std::vector<std::string> trace_lines;
  double sim_s_delivery = 0;
  double sim_s_fixed = 0;
  DeliveryTuning tuning = kDeliveryTuning;
};

// Runs the controller, the fixed sender and the minimum-rate sender one after the other from the
// same config, so the three differ only in who picks the bitrate and where it starts. It writes to
// nothing but j, which lets workers call it in parallel without a lock.
void run_job(Job &j, bool trace)
{
  using clock = std::chrono::steady_clock;
  // The trace callback goes on this copy; j.config stays without one, so the two fixed runs below
  // add no trace lines.
  LinkSimConfig c = j.config;
  DeliveryState state;
  if (trace) {
    c.on_step = [&j](const SimStepRecord &h, const DeliveryInputs &in, const SimControl &ctl) {
      // Steps that come without a controller state have no decision to trace and leave no line.
      if (ctl.state == nullptr)
        return;
      char line[1024];
      int n = snprintf(line, sizeof line, "%s,%.0f,", j.run.id, h.capacity_bps / 1000);
      // snprintf returns the length it wanted, not what it wrote. Without this test a cut-off
      // prefix would put the next write past the buffer and wrap the remaining size.
      if (n > 0 && static_cast<size_t>(n) < sizeof line)
        delivery_trace_line(line + n, sizeof line - static_cast<size_t>(n), in, ctl.decision);
      j.trace_lines.emplace_back(line);
    };
  }
  auto t0 = clock::now();
  j.delivery = run_link_sim(c, real_delivery_controller(state, j.tuning));
  auto t1 = clock::now();
  LinkSimConfig f = j.config;
  // Starting at the rate the controller will hold keeps the config's own start bitrate out of the
  // fixed run's figures.
  f.start_bitrate = j.fixed_bps;
  j.fixed = run_link_sim(f, fixed_controller(j.fixed_bps));
  // Read before the minimum-rate run, so that run is in neither of the two reported times.
  auto t2 = clock::now();
  LinkSimConfig m = j.config;
  m.start_bitrate = m.min_bitrate;
  j.floor = run_link_sim(m, fixed_controller(m.min_bitrate));
  j.sim_s_delivery = std::chrono::duration<double>(t1 - t0).count();
  j.sim_s_fixed = std::chrono::duration<double>(t2 - t1).count();
}

std::string phase_goals(const Job &j)
{
  std::string out;
  for (const SimPhaseResult &p : j.delivery.phases) {
    // The phase at second 0 has no step before it and so no goal. "0:8 20:2 40:5" therefore
    // reports two entries, →2 and →5, and a steady link none.
    if (p.start_s == 0)
      continue;
    char buf[160];
    // Stays "never" when drop_s is negative, that is when the bitrate did not get under the new
    // capacity.
    char under[32] = "never";
    if (p.drop_s >= 0)
      snprintf(under, sizeof under, "%.2f s", p.drop_s);
    if (p.fall)
      snprintf(buf, sizeof buf, "→%g: under in %s, late %lld, use %.0f %%", p.mbit, under,
               static_cast<long long>(p.late_after_1s), p.use * 100);
    else
      snprintf(buf, sizeof buf, "→%g: late %lld, use %.0f %%", p.mbit, static_cast<long long>(p.late_after_1s),
               p.use * 100);
    out += (out.empty() ? "" : "; ") + std::string(buf);
  }
  return out;
}

// The controller's knobs by name, for --tune: each choice measured on the set.
#define KNOB(f) {#f, [](DeliveryTuning &t, double v) { t.f = static_cast<decltype(t.f)>(v); }}
struct Knob {
  const char *name;
  void (*set)(DeliveryTuning &, double);
};
// A tuning field can be set with --tune only if it is listed here. Each lambda captures nothing,
// so it fits the plain function pointer, and its cast cuts the fraction off for a field of integer
// type.
const Knob kKnobs[] = {
    KNOB(stall_ms),
    KNOB(stall_payloads),
    KNOB(rate_window_ms),
    KNOB(estimate_window_ms),
    KNOB(estimate_least_samples),
    KNOB(estimate_percentile),
    KNOB(forecast_window_ms),
    KNOB(forecast_percentile),
    KNOB(forecast_least_samples),
    KNOB(queue_least_payloads),
    KNOB(queue_excess_least_ms),
    KNOB(queue_excess_floor_share),
    KNOB(overfull_rtts),
    KNOB(paced_share),
    KNOB(repair_rtts),
    KNOB(repair_least_ms),
    KNOB(burst_window_ms),
    KNOB(burst_memory_ms),
    KNOB(budget_least_share),
    KNOB(fill_share),
    KNOB(horizon_ms),
    KNOB(cut_least_share),
    KNOB(probe_share),
    KNOB(probe_quiet_ms),
    KNOB(probe_ramp_ms),
    KNOB(climb_per_second),
    KNOB(rise_least_share),
    KNOB(encoder_share_least),
    KNOB(encoder_window_ms),
    KNOB(encoder_least_ms),
    KNOB(stall_cautious_rtts),
    KNOB(stall_cautious_least_ms),
    KNOB(pacing_share),
    KNOB(pacing_queue_share),
    KNOB(pacing_queue_ms),
    KNOB(pacing_target_share),
    KNOB(start_bitrate),
};
#undef KNOB

bool tune(DeliveryTuning &t, const char *assignment)
{
  const char *eq = strchr(assignment, '=');
  if (eq == nullptr)
    return false;
  std::string name(assignment, static_cast<size_t>(eq - assignment));
  char *end = nullptr;
  double v = strtod(eq + 1, &end);
  // Refuses an empty value and trailing text: "probe_share=" and "probe_share=0.9x" both fail and
  // end in the usage text.
  if (end == eq + 1 || *end != '\0')
    return false;
  for (const Knob &k : kKnobs)
    if (name == k.name) {
      k.set(t, v);
      return true;
    }
  return false;
}

int usage(const char *argv0)
{
  fprintf(stderr,
          "usage: %s [-T TRACES_DIR] [-t SECONDS] [-x RUN_IDS] [-l LATENCY_MS] [-q QUEUE_PACKETS] [-L LOSS_PERCENT]"
          " [--trace-csv FILE] [--tune KNOB=VALUE ...]\nruns:",
          argv0);
  // Listed from bench_runs(), so the help follows the table when rows are added or renamed.
  for (const BenchRun &r : bench_runs())
    fprintf(stderr, " %s", r.id);
  fprintf(stderr, "\n");
  return 2;
}

// The whole text must be a number, so "12ms" fails. out is written even then, which is why callers
// test the result before they look at the value.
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
    // Every option takes a value, so a lone last argument, "--help" included, prints the usage.
    if (i + 1 >= argc)
      return usage(argv[0]);
    const char *v = argv[++i];
    // In the chain below a value out of range fails its own branch, matches no later one and
    // reaches the usage text. NaN goes the same way, since its comparisons are false.
    double x = 0;
    if (a == "-T")
      o.traces = v;
    else if (a == "-t" && number(v, x) && x >= 5)
      o.seconds = x;
    else if (a == "-x")
      o.only = v;
    else if (a == "-l" && number(v, x) && x >= 20)
      o.latency_ms = static_cast<int>(x);
    else if (a == "-q" && number(v, x) && x >= 1)
      o.queue = static_cast<int>(x);
    else if (a == "-L" && number(v, x) && x >= 0 && x < 100)
      o.loss = x / 100;
    else if (a == "--trace-csv")
      o.trace_csv = v;
    else if (a == "--tune" && tune(o.tuning, v))
      continue;
    else
      return usage(argv[0]);
  }

  std::vector<Job> jobs;
  std::vector<long long> short_ms, long_ms;
  for (const BenchRun &r : bench_runs()) {
    if (!selected(o, r.id))
      continue;
    // An empty vector marks a trace not read yet. Each file is read at most once, and not at all
    // when -x leaves out its rows.
    if (r.source == Source::short_trace && short_ms.empty() && !read_trace_ms(o.traces + "/TMobile-LTE-short.up", short_ms))
      return 1;
    if (r.source == Source::long_trace && long_ms.empty() && !read_trace_ms(o.traces + "/ATT-LTE-driving.up", long_ms))
      return 1;
    Job j;
    j.tuning = o.tuning;
    j.run = r;
    LinkSimConfig &c = j.config;
    // Set before the switch, because building the opportunities needs the length. A row's own
    // length wins over -t.
    c.seconds = r.seconds > 0 ? r.seconds : o.seconds;
    c.seed = r.seed + 1;
    switch (r.source) {
    case Source::short_trace:
      c.opportunity_us = trace_run_opportunities(short_ms, r.scale, r.from_s, r.to_s, c.seconds);
      break;
    case Source::long_trace:
      c.opportunity_us = trace_run_opportunities(long_ms, r.scale, r.from_s, r.to_s, c.seconds);
      break;
    case Source::synth:
      c.opportunity_us = cellular_run_opportunities(r.seed, c.seconds);
      break;
    case Source::schedule:
      if (!parse_schedule(r.schedule, c.schedule)) {
        fprintf(stderr, "delivery_sim: bad schedule %s\n", r.schedule);
        return 1;
      }
      break;
    }
    c.queue_packets = o.queue > 0 ? o.queue : r.queue;
    // The option overrides every row, so with -l the four latency rows all run at the same
    // latency.
    c.latency_ms = o.latency_ms > 0 ? o.latency_ms : r.latency_ms;
    c.loss = o.loss >= 0 ? o.loss : r.loss;
    c.one_way_ms = BenchParams::one_way_ms;
    c.max_bitrate = BenchParams::max_bitrate;
    c.min_bitrate = BenchParams::min_bitrate;
    c.encoder.keyframe_interval_s = r.keyframe_s;
    c.encoder.keyframe_factor = r.keyframe_factor;
    jobs.push_back(std::move(j));
  }
  if (jobs.empty()) {
    fprintf(stderr, "delivery_sim: no run matches %s\n", o.only.c_str());
    return usage(argv[0]);
  }
  // the fixed rate from the capacity alone, before any run
  for (Job &j : jobs)
    j.fixed_bps = std::min(BenchParams::max_bitrate,
                           static_cast<int>(capped_mean_capacity_bps(j.config) * BenchParams::fixed_share));

  // Started after the traces are read and the links built, so the printed time covers the
  // simulations alone.
  auto started = std::chrono::steady_clock::now();
  // hardware_concurrency() may return 0, hence the lower bound of 1. There are never more threads
  // than jobs: a single -x id runs on one.
  unsigned threads = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(),
                                                     static_cast<unsigned>(jobs.size())));
  std::atomic<size_t> next{0};
  bool trace = !o.trace_csv.empty();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // The atomic increment hands each index to one worker, which then has that Job to itself.
      // jobs must not grow while the pool runs, since a reallocation would move the Jobs being
      // written.
      for (size_t i = next++; i < jobs.size(); i = next++)
        run_job(jobs[i], trace);
    });
  for (std::thread &t : pool)
    t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  if (trace) {
    FILE *f = fopen(o.trace_csv.c_str(), "w");
    // The CSV comes before the table, so a path that cannot be written ends the program without
    // printing any results.
    if (f == nullptr) {
      fprintf(stderr, "delivery_sim: cannot write %s\n", o.trace_csv.c_str());
      return 1;
    }
    // The two names here match the prefix run_job writes; the rest must stay in step with
    // delivery_trace_line's columns.
    fprintf(f, "run,capacity_kbps,%s\n", kDeliveryTraceHeader);
    for (const Job &j : jobs)
      for (const std::string &l : j.trace_lines)
        fprintf(f, "%s\n", l.c_str());
    fclose(f);
  }

  printf("# The delivery controller on the simulated link\n\n");
  printf("`build/bench/delivery_sim`: %zu runs, each with `-a delivery`'s step and with a fixed rate, %u threads, "
         "%.2f s.\n", jobs.size(), threads, elapsed);
  printf("%d ms each way; each run's queue, latency and loss as its label says (else 100 packets, 2000 ms, none); "
         "%d–%d kbit/s.\n", BenchParams::one_way_ms, BenchParams::min_bitrate / 1000, BenchParams::max_bitrate / 1000);
  printf("Use: payload bytes that arrived in time over the capacity (1500 bytes per opportunity, each 100 ms up to "
         "8 Mbit/s), from 1 s on;\n1316-byte payloads in 1360 bytes on the wire reach at most 96.8 %%. "
         "Late: payloads not played at their time (sender drops included), and their kB.\n");
  printf("Each cell: delivery / fixed; late kB at the minimum: a sender fixed at the minimum bitrate, what outages force.\n\n");
  printf("| run | mean Mbit/s (up to 8) | fixed kbit/s | use %% | late payloads | late kB | late kB at the minimum | "
         "sender drops | queue drops | schedule goals (delivery) |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|\n");
  double slowest = 0;
  for (const Job &j : jobs) {
    const SimResult &d = j.delivery, &f = j.fixed;
    printf("| %s | %.2f (%.2f) | %d | %.0f / %.0f | %lld / %lld | %.0f / %.0f | %.0f | %lld / %lld | %lld / %lld | %s |\n",
           j.run.label,
           d.mean_capacity_bps / 1e6, d.mean_capacity_capped_bps / 1e6, j.fixed_bps / 1000, d.use * 100, f.use * 100,
           static_cast<long long>(d.late_payloads), static_cast<long long>(f.late_payloads), d.late_bytes / 1000.0,
           f.late_bytes / 1000.0, j.floor.late_bytes / 1000.0, static_cast<long long>(d.sender_drops), static_cast<long long>(f.sender_drops),
           static_cast<long long>(d.bottleneck_drops), static_cast<long long>(f.bottleneck_drops),
           phase_goals(j).c_str());
    slowest = std::max({slowest, j.sim_s_delivery / j.config.seconds, j.sim_s_fixed / j.config.seconds});
  }
  // slowest is wall seconds per simulated second: 0.12 s for a 120 s run is 0.001, printed as 60
  // ms a minute.
  printf("\nSlowest simulation: %.1f ms of wall time per simulated minute.\n", slowest * 60000);
  return 0;
}
