// The SRT output's shared variables, for the fuzz build, which leaves the SRT
// output itself out (it needs std::source_location, which clang 14 lacks).
#include "srt_output.hpp"

int sock = -1;
int srt_latency = 2000;
int srt_pkt_size = 1316;
