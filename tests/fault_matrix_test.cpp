// Fault matrix: the real binary streams to the test listener, a receiver with TSBPD and a
// latency, and meets one fault per row; each row checks the line written, the exit status, the
// time to exit and what the listener handed out against what reached the application sink.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "srt_test_util.hpp"
#include "test_support.hpp"

namespace {

constexpr int kPayload = 1316;
constexpr long kPollMs = 5;
// What the listener must have handed out before a fault is injected.
constexpr long kPayloadsBeforeFault = 20;

enum class Fault {
  KillListener,
  FreezeListener,
  CutLink,
  EndOfStream,
  PipelineError,
  Stall,
  TermWhileRetrying,
  TermWhileStreaming,
  IntWhileStreaming,
  HangupStorm,
};

enum class Bytes {
  None,     // nothing was ever sent
  AtFault,  // a dead peer: everything it had handed out a latency before the fault
  AtSignal, // at least everything that reached the application sink before the signal
  All,      // everything that reached the application sink, byte for byte
  Prefix,   // a dead peer that held back more than it handed out: its start, nothing due
  HeldBack, // a receiver that holds longer than the orderly end waits: nothing, every payload named in the line
};

// In a row's line, the count of payloads that reached the application sink.
constexpr std::string_view kPayloadsMark = "{payloads}";

struct Row {
  const char *name;
  Fault fault;
  int latency; // ms, for korvanta and the listener
  const char *line; // what korvanta writes after "SRT connected ..." (or after the retries)
  int status;
  // From the fault to the exit: at least min_ms, at most max_ms in a plain
  // build, stretched for an instrumented one but always below wrong_ms, the
  // exit of the fault that this row's bound catches in every build
  // (bound_below()). An instrumented build's teardown may itself run into
  // the forced exit, so for most rows that fault is a forced exit a second
  // late; a plain build's max_ms stays below the forced exit itself, so
  // there the bound also catches a teardown that hangs until it.
  long min_ms, max_ms, wrong_ms;
  // From the fault to the listener's record of the orderly close, where
  // close_max_ms is not 0: at most close_max_ms, always below close_wrong_ms.
  // The close comes before the pipeline's teardown, which an instrumented
  // build slows, so it tells the wait for the receiver apart from its
  // deadline where the exit cannot.
  long close_max_ms, close_wrong_ms;
  Bytes bytes;
  int listener_latency = 0; // ms; 0 for the same as korvanta's, else the listener's larger one wins
};

// The latency the two sides agree on.
int negotiated(const Row &row)
{
  return std::max(row.latency, row.listener_latency);
}

// An orderly end waits for the receiver to hand out the last payload, which
// it holds for the latency: never sooner than that, and within half a second
// more. Where the fault is the pipeline's own (end of stream, error), its
// moment is seen a poll late, hence a little below the latency.
constexpr long kSeenLateMs = 50;
constexpr long kOrderlyEndSlackMs = 500;
// The close follows the receiver's last payload by one RTT and the wait's
// 50 ms margin; the rest is the test's and the listener's polling.
constexpr long kCloseSlackMs = 300;

// The wrong values, each the least that its fault would take from the fault
// to the exit (or to the close):
// - a dead peer's end whose forced exit comes a second late: after the 6 s
//   acknowledgement watchdog at the latest, the 3 s and a second (a plain
//   build's 7 s also catch an end that waits the teardown's fixed 2.5 s for
//   the receiver that is gone, 7.5 s after libsrt's 5 s idle timeout);
constexpr long kDeadPeerLateExitMs = 6000 + 3000 + 1000;
// - a wait for the receiver that runs to its deadline instead of ending when
//   the receiver has handed out the last payload: the fixed 2.5 s, or the
//   latency and 500 ms where that is longer (the RTT is nothing on loopback);
constexpr long kWaitToDeadlineMs = 2500;
// - a forced exit a second late: 3 s, or the whole second after the wait and
//   500 ms of teardown where that is longer, and one second;
constexpr long kForcedExitLateMs = 3000 + 1000;
// - a stall verdict at most two checks (4 s) after the position stood still,
//   then the forced exit a second late. The verdict at the third check is
//   lifecycle_test's to catch, where the checks' phase is known.
constexpr long kStallLateExitMs = 2 * 2000 + 3000 + 1000;
// - an orderly end that does not cap the listener's latency at the 10 s of
//   the largest -l, but waits the whole 20 s that this listener holds.
constexpr long kUncappedLatencyMs = 20000 + 500;

// The peer stops answering: libsrt declares the link broken after its 5 s peer idle
// timeout, the next send fails, and that comes before the 6 s acknowledgement watchdog;
// the line names it as the timeout it is.
const Row kRows[] = {
    {"ListenerKilled", Fault::KillListener, 200, "The SRT connection timed out, exiting\n", 0, 4500, 7000,
     kDeadPeerLateExitMs, 0, 0, Bytes::AtFault},
    {"ListenerFrozen", Fault::FreezeListener, 200, "The SRT connection timed out, exiting\n", 0, 4500, 7000,
     kDeadPeerLateExitMs, 0, 0, Bytes::AtFault},
    {"LinkDown", Fault::CutLink, 200, "The SRT connection timed out, exiting\n", 0, 4500, 7000, kDeadPeerLateExitMs, 0, 0,
     Bytes::AtFault},
    // A dead peer with a long latency: the end is no longer for it.
    {"ListenerKilledLatency8000", Fault::KillListener, 200, "The SRT connection timed out, exiting\n", 0, 4500, 7000,
     kDeadPeerLateExitMs, 0, 0, Bytes::Prefix, 8000},
    {"EndOfStream200", Fault::EndOfStream, 200, "gstreamer eos from pipeline0\n", 0, 200 - kSeenLateMs,
     200 + kOrderlyEndSlackMs, kForcedExitLateMs, 200 + kCloseSlackMs, kWaitToDeadlineMs, Bytes::All},
    {"EndOfStream2000", Fault::EndOfStream, 2000, "gstreamer eos from pipeline0\n", 0, 2000 - kSeenLateMs,
     2000 + kOrderlyEndSlackMs, kForcedExitLateMs, 2000 + kCloseSlackMs, 2000 + 500, Bytes::All},
    {"PipelineError200", Fault::PipelineError, 200, "gstreamer error from boom\n", 0, 200 - kSeenLateMs,
     200 + kOrderlyEndSlackMs, kForcedExitLateMs, 200 + kCloseSlackMs, kWaitToDeadlineMs, Bytes::All},
    {"PipelineError2000", Fault::PipelineError, 2000, "gstreamer error from boom\n", 0, 2000 - kSeenLateMs,
     2000 + kOrderlyEndSlackMs, kForcedExitLateMs, 2000 + kCloseSlackMs, 2000 + 500, Bytes::All},
    // The watchdog looks every 2 s and needs two equal positions in a row.
    {"PipelineStall", Fault::Stall, 200, "Pipeline stall detected. Will exit now\n", 0, 1500, 5000, kStallLateExitMs, 0, 0,
     Bytes::All},
    // Before the main loop runs, SIGTERM keeps its default action; an orderly
    // end in the retry loop would come at the forced exit.
    {"TermWhileRetrying", Fault::TermWhileRetrying, 200, "", 128 + SIGTERM, 0, 500, 3000, 0, 0, Bytes::None},
    {"TermWhileStreaming200", Fault::TermWhileStreaming, 200, "", 0, 200, 200 + kOrderlyEndSlackMs, kForcedExitLateMs,
     200 + kCloseSlackMs, kWaitToDeadlineMs, Bytes::All},
    {"TermWhileStreaming2000", Fault::TermWhileStreaming, 2000, "", 0, 2000, 2000 + kOrderlyEndSlackMs, kForcedExitLateMs,
     2000 + kCloseSlackMs, 2000 + 500, Bytes::All},
    {"IntWhileStreaming200", Fault::IntWhileStreaming, 200, "", 0, 200, 200 + kOrderlyEndSlackMs, kForcedExitLateMs,
     200 + kCloseSlackMs, kWaitToDeadlineMs, Bytes::All},
    {"IntWhileStreaming2000", Fault::IntWhileStreaming, 2000, "", 0, 2000, 2000 + kOrderlyEndSlackMs, kForcedExitLateMs,
     2000 + kCloseSlackMs, 2000 + 500, Bytes::All},
    {"HangupStorm", Fault::HangupStorm, 200, "", 0, 200, 1500, kForcedExitLateMs, 1000, kWaitToDeadlineMs,
     Bytes::AtSignal},
    // A listener that raises the latency past the fixed 2.5 s of the wait: the
    // orderly end follows the agreed latency and the receiver gets every byte.
    // The forced exit comes a whole second after the wait and its 500 ms.
    {"EndOfStreamListener3000", Fault::EndOfStream, 200, "gstreamer eos from pipeline0\n", 0, 3000 - kSeenLateMs,
     3000 + kOrderlyEndSlackMs, 4000 + 1000, 3000 + kCloseSlackMs, 3000 + 500, Bytes::All, 3000},
    {"EndOfStreamListener8000", Fault::EndOfStream, 200, "gstreamer eos from pipeline0\n", 0, 8000 - kSeenLateMs,
     8000 + kOrderlyEndSlackMs, 9000 + 1000, 8000 + kCloseSlackMs, 8000 + 500, Bytes::All, 8000},
    {"TermWhileStreamingListener3000", Fault::TermWhileStreaming, 200, "", 0, 3000, 3000 + kOrderlyEndSlackMs, 4000 + 1000,
     3000 + kCloseSlackMs, 3000 + 500, Bytes::All, 3000},
    {"TermWhileStreamingListener8000", Fault::TermWhileStreaming, 200, "", 0, 8000, 8000 + kOrderlyEndSlackMs,
     9000 + 1000, 8000 + kCloseSlackMs, 8000 + 500, Bytes::All, 8000},
    // A listener that holds for longer than the orderly end may wait (its
    // 10 s keep the forced exit within the unit's stop timeout): the run ends
    // in that bound, and two lines say that and how much the receiver never
    // handed out, here all of the 2 s stream. The close comes at the wait's
    // deadline, the 10 s and 500 ms.
    {"EndOfStreamListener20000", Fault::EndOfStream, 200,
     "The listener's latency of 20000 ms is longer than the 10000 ms that an orderly end waits: the receiver will "
     "not hand out the end of the stream\n"
     "gstreamer eos from pipeline0\n"
     "Not handed out at the close: {payloads} payloads that the receiver held for its latency of 20000 ms, longer "
     "than the 10000 ms that an orderly end waits\n",
     0, 10000 - kSeenLateMs, 10000 + kOrderlyEndSlackMs + kOrderlyEndSlackMs, kUncappedLatencyMs,
     10000 + 500 + kCloseSlackMs, kUncappedLatencyMs, Bytes::HeldBack, 20000},
};

// Rows whose pipeline reads datagrams the test sends, so that the test knows
// when everything it sent has reached the application sink.
bool fed_by_test(Fault fault)
{
  return fault == Fault::TermWhileStreaming || fault == Fault::IntWhileStreaming;
}

std::string pipeline_text(Fault fault, const std::string &produced, int datagram_port)
{
  // A live H.264 stream in MPEG-TS without packet alignment, so buffers of every size reach
  // the packer; or, for the rows the test feeds, the datagrams it sends, one buffer each.
  // The tee has no queues behind it and the application sink does not wait for the clock:
  // each buffer goes into korvanta's packer and then, in the same call, to the file, so the
  // file holds exactly the bytes that reached the application sink (the source keeps the pace).
  std::string text;
  if (fed_by_test(fault)) {
    text = "udpsrc address=127.0.0.1 port=" + std::to_string(datagram_port);
  } else {
    std::string source = "videotestsrc is-live=true pattern=ball";
    if (fault == Fault::EndOfStream || fault == Fault::Stall)
      source += " num-buffers=50";
    text = source +
           " ! video/x-raw,width=320,height=180,framerate=25/1"
           " ! x264enc name=venc_kbps tune=zerolatency speed-preset=ultrafast key-int-max=25"
           " ! mpegtsmux ! queue";
  }
  if (fault == Fault::PipelineError)
    text += " ! identity name=boom error-after=400";
  text += " ! tee name=t t. ! appsink name=appsink sync=false t. ! filesink location=" + produced +
          " buffer-mode=unbuffered sync=false async=false";
  // A second branch that never ends keeps the end of the first from ending the
  // pipeline; the position then stands still.
  if (fault == Fault::Stall)
    text += "  videotestsrc is-live=true ! video/x-raw,framerate=1/1000 ! fakesink";
  return text;
}

// Sends datagrams of changing sizes to the pipeline's udpsrc and keeps what it sent.
struct DatagramFeeder {
  int fd = -1;
  sockaddr_in to{};
  std::string sent;
  unsigned serial = 0;

  bool open_to(int port)
  {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && port > 0;
  }

  // One datagram; its size cycles so that payloads are assembled across buffers
  // and buffers are cut across payloads. Below udpsrc's 1492-byte limit.
  void send_one()
  {
    static const size_t sizes[] = {188, 1316, 1, 1400, 777, 1315, 100, 1317};
    size_t n = sizes[serial % std::size(sizes)];
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i)
      data[i] = static_cast<char>((serial * 131 + i * 7) ^ (i >> 8));
    ++serial;
    if (sendto(fd, data.data(), n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) == static_cast<ssize_t>(n))
      sent += data;
  }

  // True when got holds the datagrams sent since the first that arrived, up
  // to the last one sent, without a gap.
  bool arrived_whole(const std::string &got) const { return !got.empty() && sent.ends_with(got); }

  ~DatagramFeeder()
  {
    if (fd >= 0)
      close(fd);
  }
};

void PrintTo(const Row &row, std::ostream *os)
{
  *os << row.name;
}

class FaultMatrix : public testing::TestWithParam<Row> {};

// 100 SIGHUPs within one second while the settings file is valid, invalid and missing in turn.
void hangup_storm(const Child &korvanta, const std::string &settings)
{
  for (int i = 0; i < 100; ++i) {
    switch (i % 3) {
    case 0:
      std::ofstream(settings, std::ios::trunc) << "500000\n3000000\n";
      break;
    case 1:
      std::ofstream(settings, std::ios::trunc) << "fast\nslow\n";
      break;
    default:
      unlink(settings.c_str());
    }
    korvanta.send_signal(SIGHUP);
    usleep(10000);
  }
}

// Polls done every few ms until it holds; false after timeout_ms.
template <typename Done>
bool wait_until(Done done, long timeout_ms)
{
  long end = now_ms() + timeout_ms;
  while (!done()) {
    if (now_ms() >= end)
      return false;
    usleep(kPollMs * 1000);
  }
  return true;
}

// The size of the produced file as the test saw it grow.
struct SizeSeen {
  long at_ms;
  long size;
};

// The largest size seen at or before t.
long size_seen_by(const std::vector<SizeSeen> &history, long t)
{
  long size = 0;
  for (const SizeSeen &s : history)
    if (s.at_ms <= t)
      size = s.size;
  return size;
}

// What may still be on the loopback wire when a peer dies: the payloads of the
// last tens of milliseconds.
constexpr long kInFlightMs = 100;

} // namespace

TEST_P(FaultMatrix, EndsAsExpectedAndTheReceiverGetsTheStream)
{
  const Row &row = GetParam();
  if (!have_elements({"videotestsrc", "x264enc", "mpegtsmux", "tee", "filesink", "appsink", "identity", "udpsrc"}))
    GTEST_SKIP() << "a plug-in of the test pipeline is missing";

  NetnsPair netns{"kvf"};
  std::string host = "127.0.0.1";
  if (row.fault == Fault::CutLink) {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for the network namespaces";
    if (system("command -v ip >/dev/null") != 0)
      GTEST_SKIP() << "ip is missing";
    ASSERT_TRUE(netns.create()) << "could not set up the namespaces";
    host = "10.77.0.2";
  }

  // A receiver with the defaults (TSBPD on) holds every payload for the
  // latency before it hands it out, and that is what the data file records.
  TestListener listener;
  std::vector<std::string> listener_options{"--latency", std::to_string(negotiated(row))};
  if (row.fault == Fault::TermWhileRetrying)
    listener_options.insert(listener_options.end(), {"--reject", "1403"});
  ASSERT_TRUE(listener.start(listener_options, host, netns.b));

  DatagramFeeder feeder;
  int datagram_port = 0;
  if (fed_by_test(row.fault)) {
    datagram_port = free_udp_port();
    ASSERT_TRUE(feeder.open_to(datagram_port));
  }

  std::string tag = std::string(row.name) + "-" + std::to_string(getpid());
  std::string produced = scratch_dir() + "/produced-" + tag + ".ts";
  std::string settings = scratch_dir() + "/bitrate-" + tag;
  std::ofstream(settings) << "500000\n3000000\n";
  std::vector<std::string> args{
      write_temp_file("fault-" + tag + ".pipeline", pipeline_text(row.fault, produced, datagram_port)),
      host,
      listener.port == 0 ? "9" : std::to_string(listener.port),
      "-b",
      settings,
      "-l",
      std::to_string(row.latency)};
  std::vector<std::string> argv;
  if (!netns.a.empty())
    argv = {"ip", "netns", "exec", netns.a};
  argv.push_back(korvanta_bin());
  argv.insert(argv.end(), args.begin(), args.end());
  Child korvanta = start_program(argv);

  long fault_at = 0;
  long produced_at_fault = 0;
  if (row.fault == Fault::TermWhileRetrying) {
    const std::string retry = "Failed to establish an SRT connection: rejected by the listener: access denied (code 1403). Retrying...\n";
    ASSERT_TRUE(wait_for_stderr(korvanta, retry + retry, 10000)) << korvanta.err;
    fault_at = now_ms();
    korvanta.send_signal(SIGTERM);
  }

  bool injected = row.fault == Fault::TermWhileRetrying;
  bool feeding = fed_by_test(row.fault);
  std::vector<SizeSeen> history;
  long last_size = -1;
  long last_growth = now_ms();
  long exited_at = -1;
  // When the test first saw the listener's record of the close.
  const std::string closed_line = "connection closed";
  long closed_at = -1;
  // Bounded: every row ends well within this; the longest is the
  // latency of 8 s before the first payload is handed out, then 8 s of end.
  // Stretched by the build alone, so that a run that never ends is named
  // here rather than by ctest's timeout.
  long give_up = now_ms() + static_cast<long>(30000 * build_slowdown());
  while (now_ms() < give_up) {
    long size = bytes_in_file(produced);
    if (size != last_size) {
      last_size = size;
      last_growth = now_ms();
      history.push_back({last_growth, size});
    }
    if (closed_at < 0 && listener.child.err.find(closed_line) != std::string::npos)
      closed_at = now_ms();
    if (!process_alive(korvanta.pid)) {
      exited_at = now_ms();
      break;
    }
    if (feeding)
      feeder.send_one();
    if (!injected && bytes_in_file(listener.data_path) >= kPayloadsBeforeFault * kPayload) {
      if (feeding) {
        // The signal comes once everything sent has reached the application
        // sink, so that all of it was produced before shutdown began.
        feeding = false;
        // What was sent before udpsrc was bound never arrived, so the file
        // is to end like what was sent.
        ASSERT_TRUE(wait_until([&] { return feeder.arrived_whole(read_file(produced)); }, wait_ms(5000)))
            << bytes_in_file(produced) << " bytes reached the application sink, " << feeder.sent.size() << " were sent";
      }
      injected = true;
      fault_at = now_ms();
      produced_at_fault = bytes_in_file(produced);
      switch (row.fault) {
      case Fault::KillListener:
        listener.child.send_signal(SIGKILL);
        break;
      case Fault::FreezeListener:
        listener.freeze();
        break;
      case Fault::CutLink:
        ASSERT_EQ(system(("ip -n " + netns.a + " link set " + netns.veth_a + " down").c_str()), 0);
        break;
      case Fault::TermWhileStreaming:
        korvanta.send_signal(SIGTERM);
        break;
      case Fault::IntWhileStreaming:
        korvanta.send_signal(SIGINT);
        break;
      case Fault::HangupStorm: {
        long before = bytes_in_file(listener.data_path);
        hangup_storm(korvanta, settings);
        ASSERT_TRUE(process_alive(korvanta.pid)) << "a SIGHUP ended the run";
        // The stream went on through the storm.
        EXPECT_TRUE(wait_until([&] { return bytes_in_file(listener.data_path) > before; }, wait_ms(3000)));
        fault_at = now_ms();
        produced_at_fault = bytes_in_file(produced);
        korvanta.send_signal(SIGTERM);
        break;
      }
      default:
        break; // the pipeline brings its own fault
      }
    }
    // The listener's lines are read meanwhile, so that its close is seen
    // when it comes; a listener that is gone has nothing more to say.
    if (listener.child.err_fd >= 0 || listener.child.out_fd >= 0)
      keep_running(listener.child, kPollMs);
    else
      usleep(kPollMs * 1000);
  }
  RunResult r = finish(korvanta, 3000);
  ASSERT_NE(exited_at, -1) << "korvanta did not end: " << r.err;
  if (row.fault == Fault::EndOfStream || row.fault == Fault::PipelineError || row.fault == Fault::Stall)
    fault_at = last_growth; // the fault is the moment the pipeline stopped producing

  // the line and the status
  EXPECT_EQ(r.status, row.status) << r.err;
  std::string after;
  if (row.fault == Fault::TermWhileRetrying) {
    size_t last_retry = r.err.rfind("Retrying...\n");
    ASSERT_NE(last_retry, std::string::npos) << r.err;
    after = r.err.substr(last_retry + 12);
  } else {
    size_t connected = r.err.find("SRT connected to ");
    ASSERT_NE(connected, std::string::npos) << r.err;
    after = r.err.substr(r.err.find('\n', connected) + 1);
  }
  // A long row may meet the 10 s status line, and a reload during the hangup
  // storm finds the settings file gone; neither says anything about the ending.
  for (const char *passing : {"Status: ", "Failed to reload the bitrate settings file "}) {
    for (size_t at = after.find(passing); at != std::string::npos; at = after.find(passing, at)) {
      if (at == 0 || after[at - 1] == '\n')
        after.erase(at, after.find('\n', at) + 1 - at);
      else
        ++at;
    }
  }
  // An error's source line is followed by its details, whose debug part
  // names GStreamer's source file and line: only its start is fixed.
  if (row.fault == Fault::PipelineError) {
    const std::string details = "gstreamer error details: Failed after iterations as requested. (";
    size_t cut = std::string(row.line).size();
    EXPECT_EQ(after.substr(cut, details.size()), details) << r.err;
    size_t end = after.find('\n', cut);
    if (end != std::string::npos)
      after.erase(cut, end + 1 - cut);
  }
  std::string expected = row.line;
  if (size_t mark = expected.find(kPayloadsMark); mark != std::string::npos) {
    long produced_payloads = (bytes_in_file(produced) + kPayload - 1) / kPayload;
    expected.replace(mark, kPayloadsMark.size(), std::to_string(produced_payloads));
  }
  EXPECT_EQ(after, expected) << r.err;

  // the time to exit
  long took = exited_at - fault_at;
  EXPECT_GE(took, row.min_ms);
  EXPECT_LE(took, bound_below(row.max_ms, row.wrong_ms));

  // Where the connection was closed in order the listener says so once it
  // has handed out everything.
  if (row.bytes == Bytes::All || row.bytes == Bytes::AtSignal || row.close_max_ms > 0) {
    EXPECT_TRUE(listener.wait_for(closed_line, 5000)) << listener.child.err;
  }
  long closed = -1;
  if (row.close_max_ms > 0) {
    // A record that the test read only after the exit counts as seen now: later, never sooner.
    if (closed_at < 0 && listener.child.err.find(closed_line) != std::string::npos)
      closed_at = now_ms();
    ASSERT_GE(closed_at, 0) << "the listener never saw the close: " << listener.child.err;
    closed = closed_at - fault_at;
    EXPECT_LE(closed, bound_below(row.close_max_ms, row.close_wrong_ms)) << "the listener saw the close late";
  }

  // the bytes: what the listener handed out is what reached the application sink, in order,
  // from the start, with nothing missing up to where the row's end allows
  std::string received = read_file(listener.data_path);
  std::string all = read_file(produced);
  ASSERT_LE(received.size(), all.size());
  EXPECT_TRUE(all.compare(0, received.size(), received) == 0) << "received bytes differ from what was produced";
  long due = 0;
  switch (row.bytes) {
  case Bytes::None:
    EXPECT_EQ(received.size(), 0u);
    EXPECT_EQ(all.size(), 0u);
    break;
  case Bytes::AtFault:
    // A dead receiver had handed out what came a latency before the fault.
    due = size_seen_by(history, fault_at - negotiated(row) - kInFlightMs);
    EXPECT_GT(due, 0);
    EXPECT_GE(static_cast<long>(received.size()), due);
    break;
  case Bytes::Prefix:
    break;
  case Bytes::HeldBack:
    EXPECT_GT(all.size(), 0u);
    EXPECT_EQ(received.size(), 0u);
    break;
  case Bytes::AtSignal:
    due = produced_at_fault;
    EXPECT_GT(due, 0);
    EXPECT_GE(static_cast<long>(received.size()), due);
    break;
  case Bytes::All: {
    due = static_cast<long>(all.size());
    EXPECT_GT(due, 0);
    EXPECT_EQ(static_cast<long>(received.size()), due);
    // Whole payloads, and a last one that may be shorter.
    std::vector<int> sizes = read_sizes(listener.sizes_path);
    ASSERT_FALSE(sizes.empty());
    for (size_t k = 0; k + 1 < sizes.size(); ++k)
      ASSERT_EQ(sizes[k], kPayload) << "payload " << k << " of " << sizes.size();
    EXPECT_GE(sizes.back(), 1);
    EXPECT_LE(sizes.back(), kPayload);
    if (fed_by_test(row.fault)) {
      EXPECT_TRUE(feeder.arrived_whole(all)) << "the application sink got " << all.size() << " bytes";
    }
    break;
  }
  }
  std::cout << "[ FIGURES  ] " << row.name << ": status " << r.status << ", exit " << took
            << " ms after the fault, close " << closed << " ms after it, produced " << all.size() << " B (" << produced_at_fault
            << " B at the fault), due " << due << " B, received " << received.size() << " B\n";
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });
