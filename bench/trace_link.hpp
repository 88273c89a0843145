// The bottleneck of a trace-driven link: a drop-tail queue served at a capacity trace's opportunities.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

// what one opportunity of the trace format carries
constexpr long long kOpportunityBytes = 1500;
// what the link carries besides the UDP payload: the IPv4 and UDP headers
constexpr long long kHeaderBytes = 28;

struct Datagram {
  long long at_us; // when it arrived, or when it is due to leave
  std::vector<char> data;
};

struct Bottleneck {
  std::vector<long long> opportunity_us; // in order
  size_t next = 0;                       // the first opportunity not yet used
  std::deque<Datagram> waiting;          // at_us is the arrival
  long long head_served = 0;             // bytes of the first datagram already sent
  long long queued_bytes = 0;            // with headers
  bool limit_in_packets = true;
  long long limit = 0;
  long long dropped = 0;
  long long served_bytes = 0;
};

// "packets:N" or "bytes:N" (with headers), N over 0.
bool parse_queue_limit(const char *text, Bottleneck &b);

// The trace's times in ms, one a line, in order, as t0_us + ms * 1000.
// False with a reason for a line that is no time, times out of order, or none.
bool read_opportunities(FILE *in, long long t0_us, std::vector<long long> &out, std::string &error);

// Takes d in at the queue's tail; false when the queue is full and d is dropped.
bool enqueue(Bottleneck &b, Datagram d);

// Uses every opportunity up to now_us, in order; each serves 1500 bytes of the
// datagrams that had arrived by its time, and a datagram leaves, into out with
// at_us its departure, when its last byte is served. An opportunity with
// nothing waiting is lost.
void serve(Bottleneck &b, long long now_us, std::deque<Datagram> &out);

// When serve() has something to do next, LLONG_MAX when nothing waits.
long long next_service_us(const Bottleneck &b);
