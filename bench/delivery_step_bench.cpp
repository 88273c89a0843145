// The cost of one delivery controller step, beside the buffer controller's step on the same link, both replayed from a simulated cellular run.
//
//   build/bench/delivery_step_bench [ROUNDS]
//
// The inputs of 120 s of the synthetic cellular link (seed 1) are recorded
// once from the closed loop; each round replays all of them through a fresh
// state of each controller, the two side by side in alternating rounds, and
// the median time per step of each and their ratio are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bitrate_control.hpp"
#include "delivery_control.hpp"
#include "link_sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<DeliveryInputs> record_run()
{
  LinkSimConfig c;
  c.seconds = 120;
  c.seed = 1;
  c.opportunity_us = cellular_run_opportunities(1, c.seconds);
  std::vector<DeliveryInputs> inputs;
  c.on_step = [&inputs](const SimStepRecord &, const DeliveryInputs &in, const SimControl &) { inputs.push_back(in); };
  DeliveryState state;
  run_link_sim(c, real_delivery_controller(state));
  return inputs;
}

double delivery_round(const std::vector<DeliveryInputs> &inputs, long long &sink)
{
  DeliveryState state;
  auto t0 = Clock::now();
  for (const DeliveryInputs &in : inputs)
    sink += delivery_step(state, in).exact;
  auto t1 = Clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(inputs.size());
}

double buffer_round(const std::vector<DeliveryInputs> &inputs, long long &sink)
{
  BitrateState state;
  auto t0 = Clock::now();
  for (const DeliveryInputs &d : inputs) {
    BitrateInputs in;
    in.bs = d.snd_data;
    in.ms_rtt = d.ms_rtt;
    in.mbps_send_rate = 4;
    in.now = d.now;
    in.srt_latency = d.srt_latency;
    in.min_bitrate = d.min_bitrate;
    in.max_bitrate = d.max_bitrate;
    in.cur_bitrate = d.cur_bitrate;
    sink += bitrate_step(state, in).exact;
  }
  auto t1 = Clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(inputs.size());
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 21;
  const std::vector<DeliveryInputs> inputs = record_run();
  std::vector<double> delivery, buffer;
  long long sink = 0;
  for (int r = 0; r < rounds; ++r) {
    delivery.push_back(delivery_round(inputs, sink));
    buffer.push_back(buffer_round(inputs, sink));
  }
  const double d = median(delivery), b = median(buffer);
  printf("%zu steps, %d rounds: delivery_step %.0f ns, bitrate_step %.0f ns a step (median), ratio %.1f (checksum %lld)\n",
         inputs.size(), rounds, d, b, d / b, sink % 1000);
  return 0;
}
