// Synthetic cellular uplink capacity, written as a packet-opportunity trace for bitrate_link.sh.
//
// cellular_trace SEED SECONDS [MEAN_LOW_MBIT MEAN_HIGH_MBIT] > FILE
//   Writes one line per opportunity to send one 1500-byte packet, its time in
//   ms (a time repeated N times is N packets in that ms), SECONDS long; the
//   last line is at SECONDS * 1000, so that a repeated trace keeps its
//   period. The capacity is a mean that drifts between MEAN_LOW and
//   MEAN_HIGH Mbit/s (default 1.5 and 6), with fast variation, deep fades of
//   0.2-2 s and short outages (cellular_model.cpp). The same seed gives the
//   same trace. A summary goes to standard error.
#include "cellular_model.hpp"

#include <cstdio>

int main(int argc, char **argv)
{
  CellularParams p;
  if (!parse_cellular_args(argc, argv, p)) {
    fprintf(stderr, "usage: %s SEED SECONDS [MEAN_LOW_MBIT MEAN_HIGH_MBIT] > FILE\n", argv[0]);
    return 2;
  }
  CellularSummary sum = cellular_opportunities(p, [](long ms) { printf("%ld\n", ms); });
  fprintf(stderr, "cellular_trace: seed %llu, %ld s, mean %.2f Mbit/s, %d fades, %d outages\n",
          static_cast<unsigned long long>(p.seed), p.seconds, sum.opportunities * 1500 * 8.0 / p.seconds / 1e6,
          sum.fades, sum.outages);
  return 0;
}
