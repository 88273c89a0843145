// Cost of the status file (-j) per second of a run, against the status line alone, measured side by side.
//
//   build/bench/status_file_bench [FOLDER] [ROUNDS]
//
// Each round formats and writes one status file object into FOLDER (default
// /tmp; on a board the file would sit on /run, a tmpfs) the way the one-second
// tick does (a JSON object with three overlay interfaces, written beside its
// place and renamed), and formats and writes one status line to /dev/null;
// the two alternate which goes first, ROUNDS times (default 5000). Printed:
// the median wall time of each, and their cost per second of a run: one
// object a second against one line every ten seconds, and the object's share
// of one core.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "status_file.hpp"
#include "status_line.hpp"

namespace {

StatusReport sample_report()
{
  StatusReport r;
  r.state = RunState::streaming;
  r.latency_ms = 2000;
  r.has_link = true;
  r.figures = {true, 4500000, 300000, 6000000, 48.25, 23.5, 12, 3, 10481940, 0};
  r.controller = "buffer";
  r.rule = "increase";
  r.in_flight_packets = 31;
  r.resent_packets = 17;
  r.send_rate_bps = 4480000;
  r.image_overlay = true;
  r.total_rate_bps = 4700000;
  r.interfaces = {{"eth0", "LAN", 200000, 4.3}, {"wwan0", "LTE 1", 2500000, 53.2}, {"wwan1", "LTE 2", 2000000, 42.5}};
  return r;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
  std::string folder = argc > 1 ? argv[1] : "/tmp";
  int rounds = argc > 2 ? atoi(argv[2]) : 5000;
  if (rounds < 1)
    rounds = 1;
  std::string path = folder + "/status_file_bench-" + std::to_string(getpid()) + ".json";
  StatusFile file;
  file.path = path.c_str();
  FILE *null = fopen("/dev/null", "w");
  if (null == nullptr)
    return 1;
  StatusReport report = sample_report();

  using Clock = std::chrono::steady_clock;
  std::vector<double> line_us, file_us;
  auto line = [&] {
    auto start = Clock::now();
    char text[kStatusLineSize];
    format_status_line(text, report.figures);
    fputs(text, null);
    fflush(null);
    line_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  auto object = [&] {
    auto start = Clock::now();
    write_status_file(file, format_status_json(report));
    file_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  for (int i = 0; i < rounds; ++i) {
    report.figures.bytes_sent += 1316 * 420; // the figures move as they do from one second to the next
    if (i % 2 == 0) {
      line();
      object();
    } else {
      object();
      line();
    }
  }
  fclose(null);
  unlink(path.c_str());

  double per_line = median(line_us), per_object = median(file_us);
  double line_per_second = per_line * 1000 / kStatusLineIntervalMs;
  double file_per_second = per_object * 1000 / kStatusFileIntervalMs;
  printf("folder %s, %d rounds\n", folder.c_str(), rounds);
  printf("status line:   %.2f us each, %.3f us per second of a run\n", per_line, line_per_second);
  printf("status file:   %.2f us each, %.3f us per second of a run (%.4f %% of a core)\n", per_object,
         file_per_second, file_per_second / 1e4);
  printf("ratio per second, file / line: %.0f\n", file_per_second / line_per_second);
  return 0;
}
