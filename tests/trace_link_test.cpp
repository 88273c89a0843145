// Tests of the link benchmark's trace-driven bottleneck: what leaves when, what is dropped, how a trace is read.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "trace_link.hpp"

namespace {

constexpr long long kMs = 1000;

struct Arrival {
  long long at_ms;
  size_t payload; // UDP payload bytes
  int count;
};

struct Departure {
  long long at_us;
  size_t payload;
};

// Plays the arrivals through b in time order, serving what comes before each
// arrival (an opportunity at its very time serves it too), and everything up
// to end_ms at the end.
std::vector<Departure> play(Bottleneck &b, const std::vector<Arrival> &arrivals, long long end_ms)
{
  std::deque<Datagram> out;
  for (const Arrival &a : arrivals) {
    serve(b, a.at_ms * kMs - 1, out);
    for (int i = 0; i < a.count; ++i)
      enqueue(b, {a.at_ms * kMs, std::vector<char>(a.payload, 'x')});
  }
  serve(b, end_ms * kMs, out);
  std::vector<Departure> left;
  for (const Datagram &d : out)
    left.push_back({d.at_us, d.data.size()});
  return left;
}

std::vector<long long> at_ms(std::initializer_list<long long> ms)
{
  std::vector<long long> us;
  for (long long m : ms)
    us.push_back(m * kMs);
  return us;
}

struct ServeCase {
  const char *name;
  const char *queue;
  std::vector<long long> opportunities_ms;
  std::vector<Arrival> arrivals;
  long long end_ms;
  std::vector<long long> departures_ms; // of every datagram that left, in order
  long long dropped;
  long long still_waiting;
};

TEST(TraceBottleneck, ReleasesAtTheTracesOpportunities)
{
  const ServeCase cases[] = {
      // 1472 + 28 header bytes fill one opportunity exactly
      {"one full-size datagram an opportunity", "packets:100", {1, 2, 3}, {{0, 1472, 5}}, 10, {1, 2, 3}, 0, 2},
      // 1028 bytes each: the rest of an opportunity goes to the next datagram,
      // which leaves once its last byte is served
      {"a partly served datagram goes on at the next opportunity", "packets:100", {1, 2, 3}, {{0, 1000, 6}}, 10,
       {1, 2, 3, 3}, 0, 2},
      // 216 bytes each: six in one opportunity, the seventh partly
      {"small datagrams share an opportunity", "packets:100", {5, 6}, {{0, 188, 10}}, 10,
       {5, 5, 5, 5, 5, 5, 6, 6, 6, 6}, 0, 0},
      {"several opportunities in one millisecond", "packets:100", {4, 4, 4}, {{0, 1472, 4}}, 10, {4, 4, 4}, 0, 1},
      // nothing waits at 1: that opportunity is lost, not saved up for the
      // three that come at 2 and 3
      {"an opportunity with nothing waiting is lost", "packets:100", {1, 2, 3, 4}, {{2, 1472, 1}, {3, 1472, 2}}, 10,
       {2, 3, 4}, 0, 0},
      {"an opportunity serves what arrives at its very time", "packets:100", {1, 5}, {{1, 1472, 1}, {5, 1472, 1}}, 10,
       {1, 5}, 0, 0},
      {"a datagram arriving after an opportunity waits for the next", "packets:100", {3, 8}, {{5, 1472, 1}}, 10, {8},
       0, 0},
      {"nothing leaves after the trace's last opportunity", "packets:100", {1}, {{0, 1472, 3}}, 1000, {1}, 0, 2},
      {"the queue drops at its tail by packets", "packets:3", {1, 2, 3, 4, 5}, {{0, 1472, 5}}, 10, {1, 2, 3}, 2, 0},
      // 3000 bytes hold two datagrams of 1500 with their headers
      {"the queue drops at its tail by bytes", "bytes:3000", {1, 2, 3}, {{0, 1472, 3}}, 10, {1, 2}, 1, 0},
      // the first left at 1, so the one arriving at 2 finds room
      {"a served datagram frees its place", "packets:1", {1, 3}, {{0, 1472, 1}, {2, 1472, 1}}, 10, {1, 3}, 0, 0},
  };
  for (const ServeCase &c : cases) {
    Bottleneck b;
    ASSERT_TRUE(parse_queue_limit(c.queue, b)) << c.name;
    for (long long ms : c.opportunities_ms)
      b.opportunity_us.push_back(ms * kMs);
    std::vector<Departure> left = play(b, c.arrivals, c.end_ms);
    std::vector<long long> left_ms;
    for (const Departure &d : left) {
      EXPECT_EQ(d.at_us % kMs, 0) << c.name << ": a departure is at an opportunity's time";
      left_ms.push_back(d.at_us / kMs);
    }
    EXPECT_EQ(left_ms, c.departures_ms) << c.name;
    EXPECT_EQ(b.dropped, c.dropped) << c.name;
    EXPECT_EQ(static_cast<long long>(b.waiting.size()), c.still_waiting) << c.name;
  }
}

// The relay wakes late under load: what it reads then it stamps with the
// time read, and the opportunities it has overslept must serve only what had
// arrived by each, so that no departure moves with the wake-up.
TEST(TraceBottleneck, ALateServeGivesTheSameDepartures)
{
  std::vector<long long> opportunities;
  for (long long ms = 1; ms <= 300; ms += (ms % 7) ? 1 : 3)
    opportunities.push_back(ms * kMs);
  Bottleneck early, late;
  ASSERT_TRUE(parse_queue_limit("packets:1000", early));
  ASSERT_TRUE(parse_queue_limit("packets:1000", late));
  early.opportunity_us = late.opportunity_us = opportunities;
  std::deque<Datagram> out_early, out_late;
  // bursts with gaps between them, in which opportunities go unused
  for (int i = 0; i < 150; ++i) {
    long long at = (i / 30) * 60 * kMs + (i % 30) * 700;
    Datagram d{at, std::vector<char>(static_cast<size_t>(100 + 37 * i % 1400), 'x')};
    serve(early, at - 1, out_early);
    enqueue(early, d);
    enqueue(late, d);
  }
  serve(early, 300 * kMs, out_early);
  serve(late, 300 * kMs, out_late);
  ASSERT_EQ(out_early.size(), out_late.size());
  ASSERT_GT(out_early.size(), 100u);
  for (size_t i = 0; i < out_early.size(); ++i) {
    EXPECT_EQ(out_early[i].at_us, out_late[i].at_us) << "datagram " << i;
    EXPECT_EQ(out_early[i].data.size(), out_late[i].data.size()) << "datagram " << i;
  }
  EXPECT_EQ(early.served_bytes, late.served_bytes);
}

TEST(TraceBottleneck, ASaturatingSenderGetsTheTracesBytes)
{
  // 1000 opportunities, datagrams of a size that never fills one evenly
  Bottleneck b;
  ASSERT_TRUE(parse_queue_limit("packets:100000", b));
  for (long long ms = 1; ms <= 1000; ++ms)
    b.opportunity_us.push_back(ms * kMs);
  std::deque<Datagram> out;
  for (int i = 0; i < 2000; ++i)
    enqueue(b, {0, std::vector<char>(1288, 'x')});
  serve(b, 1000 * kMs, out);
  EXPECT_EQ(b.served_bytes, 1000 * kOpportunityBytes);
  // whole datagrams of 1316 bytes with headers, the last one partly served
  EXPECT_EQ(static_cast<long long>(out.size()), 1000 * kOpportunityBytes / 1316);
}

TEST(TraceBottleneck, SaysWhenItHasSomethingToDoNext)
{
  Bottleneck b;
  ASSERT_TRUE(parse_queue_limit("packets:10", b));
  b.opportunity_us = at_ms({5, 9});
  EXPECT_EQ(next_service_us(b), LLONG_MAX) << "nothing waits";
  enqueue(b, {2 * kMs, std::vector<char>(1472, 'x')});
  enqueue(b, {2 * kMs, std::vector<char>(1472, 'x')});
  EXPECT_EQ(next_service_us(b), 5 * kMs);
  std::deque<Datagram> out;
  serve(b, 5 * kMs, out);
  EXPECT_EQ(next_service_us(b), 9 * kMs);
  serve(b, 9 * kMs, out);
  EXPECT_EQ(next_service_us(b), LLONG_MAX) << "the queue is empty";
  enqueue(b, {10 * kMs, std::vector<char>(1472, 'x')});
  EXPECT_EQ(next_service_us(b), LLONG_MAX) << "the trace has ended";
}

TEST(TraceBottleneckQueue, ParsesItsLimit)
{
  struct Case {
    const char *text;
    bool ok;
    bool packets;
    long long limit;
  };
  const Case cases[] = {
      {"packets:100", true, true, 100}, {"bytes:200000", true, false, 200000}, {"packets:0", false, true, 0},
      {"bytes:-5", false, false, 0},    {"packets:", false, true, 0},          {"packets:10x", false, true, 0},
      {"pfifo:100", false, true, 0},    {"", false, true, 0},
  };
  for (const Case &c : cases) {
    Bottleneck b;
    EXPECT_EQ(parse_queue_limit(c.text, b), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(b.limit_in_packets, c.packets) << c.text;
      EXPECT_EQ(b.limit, c.limit) << c.text;
    }
  }
}

TEST(TraceFile, ReadsOpportunitiesFromTimeZero)
{
  struct Case {
    const char *text;
    bool ok;
    std::vector<long long> us; // with time zero at 1 s
    const char *error;
  };
  const Case cases[] = {
      {"7\n7\n10\n", true, {1007000, 1007000, 1010000}, ""},
      {"-3000\n0\n5", true, {-2000000, 1000000, 1005000}, ""},
      {"7\n5\n", false, {}, "line 2: times out of order"},
      {"7\nabc\n", false, {}, "line 2 is not a time in ms"},
      {"7 8\n", false, {}, "line 1 is not a time in ms"},
      {"", false, {}, "no opportunity"},
  };
  for (const Case &c : cases) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs(c.text, f);
    rewind(f);
    std::vector<long long> out;
    std::string error;
    EXPECT_EQ(read_opportunities(f, 1000000, out, error), c.ok) << c.text;
    fclose(f);
    if (c.ok)
      EXPECT_EQ(out, c.us) << c.text;
    else
      EXPECT_EQ(error, c.error) << c.text;
  }
}

} // namespace
