// Fault matrix: the real binary streams to the test listener and meets one fault per row; each
// row checks the line written, the exit status, the time to exit and that the listener got
// exactly the bytes the pipeline produced before the fault, cut to whole payloads.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include "srt_test_util.hpp"
#include "test_support.hpp"

namespace {

constexpr int kPayload = 1316;
// What may still be on the loopback wire when a fault strikes: the payloads
// of the last tens of milliseconds, never more than a few at this stream's rate.
constexpr long kInFlightPayloads = 4;

// Instrumented builds run every process several times slower; only the upper
// time bounds widen there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSlowBuildSlackMs = 2000;
#else
constexpr long kSlowBuildSlackMs = 0;
#endif

enum class Fault {
  KillListener,
  FreezeListener,
  CutLink,
  EndOfStream,
  PipelineError,
  Stall,
  TermWhileRetrying,
  TermWhileStreaming,
  HangupStorm,
};

enum class Bytes {
  None,        // nothing was ever sent
  AtFault,     // what had been produced when the fault was injected, less what was in flight
  AllProduced, // everything the pipeline produced, cut to whole payloads
};

struct Row {
  const char *name;
  Fault fault;
  const char *line; // what korvanta writes after "SRT connected ..." (or after the retries)
  int status;
  long min_ms, max_ms; // from the fault to the exit
  Bytes bytes;
};

// The peer stops answering: libsrt declares the link broken after its 5 s peer idle
// timeout, the next send fails, and that comes before the 6 s acknowledgement watchdog.
const Row kRows[] = {
    {"ListenerKilled", Fault::KillListener, "The SRT connection failed, exiting\n", 0, 4500, 7000, Bytes::AtFault},
    {"ListenerFrozen", Fault::FreezeListener, "The SRT connection failed, exiting\n", 0, 4500, 7000, Bytes::AtFault},
    {"LinkDown", Fault::CutLink, "The SRT connection failed, exiting\n", 0, 4500, 7000, Bytes::AtFault},
    {"EndOfStream", Fault::EndOfStream, "gstreamer eos from pipeline0\n", 0, 0, 1500, Bytes::AllProduced},
    // An error cuts the stream while its last payload may still be on its way
    // (about one run in 25 loses it at the close), unlike an end of stream.
    {"PipelineError", Fault::PipelineError, "gstreamer error from boom\n", 0, 0, 1500, Bytes::AtFault},
    // The watchdog looks every 2 s and needs two equal positions in a row.
    {"PipelineStall", Fault::Stall, "Pipeline stall detected. Will exit now\n", 0, 1500, 4800, Bytes::AllProduced},
    // Before the main loop runs, SIGTERM keeps its default action.
    {"TermWhileRetrying", Fault::TermWhileRetrying, "", 128 + SIGTERM, 0, 500, Bytes::None},
    {"TermWhileStreaming", Fault::TermWhileStreaming, "", 0, 0, 1500, Bytes::AtFault},
    {"HangupStorm", Fault::HangupStorm, "", 0, 0, 1500, Bytes::AtFault},
};

bool have_elements(std::initializer_list<const char *> names)
{
  gst_init(nullptr, nullptr);
  for (const char *name : names) {
    g_autoptr(GstElementFactory) f = gst_element_factory_find(name);
    if (f == nullptr)
      return false;
  }
  return true;
}

long file_size(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// True while the process exists and is not a zombie.
bool running(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  if (!(f >> pid_field >> comm >> state))
    return false;
  return state != "Z" && state != "X";
}

std::string pipeline_text(Fault fault, const std::string &produced)
{
  // A live H.264 stream in MPEG-TS without packet alignment, so buffers of every size reach
  // the packer. The tee has no queues behind it and the application sink does not wait for
  // the clock: each buffer goes to the file and then, in the same call, into korvanta's
  // packer, so the file holds exactly the bytes that reached the application sink (the live
  // source keeps the pace).
  std::string source = "videotestsrc is-live=true pattern=ball";
  if (fault == Fault::EndOfStream || fault == Fault::Stall)
    source += " num-buffers=50";
  std::string text = source +
                     " ! video/x-raw,width=320,height=180,framerate=25/1"
                     " ! x264enc name=venc_kbps tune=zerolatency speed-preset=ultrafast key-int-max=25"
                     " ! mpegtsmux ! queue";
  if (fault == Fault::PipelineError)
    text += " ! identity name=boom error-after=400";
  text += " ! tee name=t t. ! filesink location=" + produced +
          " buffer-mode=unbuffered sync=false async=false t. ! appsink name=appsink sync=false";
  // A second branch that never ends keeps the end of the first from ending the
  // pipeline; the position then stands still.
  if (fault == Fault::Stall)
    text += "  videotestsrc is-live=true ! video/x-raw,framerate=1/1000 ! fakesink";
  return text;
}

// Two network namespaces joined by a veth pair, korvanta in one, the listener in the other.
struct NetnsPair {
  std::string a, b, veth_a, veth_b;
  bool up = false;

  bool create()
  {
    std::string id = std::to_string(getpid());
    a = "kvfm" + id + "a";
    b = "kvfm" + id + "b";
    veth_a = "kvf" + id + "a";
    veth_b = "kvf" + id + "b";
    std::string script = "set -e; ip netns add " + a + "; ip netns add " + b + "; ip link add " + veth_a +
                         " netns " + a + " type veth peer name " + veth_b + " netns " + b + "; ip -n " + a +
                         " addr add 10.77.0.1/30 dev " + veth_a + "; ip -n " + b + " addr add 10.77.0.2/30 dev " +
                         veth_b + "; ip -n " + a + " link set " + veth_a + " up; ip -n " + b + " link set " +
                         veth_b + " up; ip -n " + a + " link set lo up; ip -n " + b + " link set lo up";
    up = system(script.c_str()) == 0;
    return up;
  }

  ~NetnsPair()
  {
    if (!a.empty())
      system(("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null").c_str());
  }
};

void PrintTo(const Row &row, std::ostream *os)
{
  *os << row.name;
}

class FaultMatrix : public testing::TestWithParam<Row> {};

// 100 SIGHUPs within one second while the settings file is valid, invalid and missing in turn.
void hangup_storm(pid_t pid, const std::string &settings)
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
    kill(pid, SIGHUP);
    usleep(10000);
  }
}

} // namespace

TEST_P(FaultMatrix, EndsAsExpectedWithEveryByteDeliveredOnce)
{
  const Row &row = GetParam();
  if (!have_elements({"videotestsrc", "x264enc", "mpegtsmux", "tee", "filesink", "appsink", "identity"}))
    GTEST_SKIP() << "a plug-in of the test pipeline is missing";

  NetnsPair netns;
  std::string host = "127.0.0.1";
  if (row.fault == Fault::CutLink) {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for the network namespaces";
    if (system("command -v ip >/dev/null") != 0)
      GTEST_SKIP() << "ip is missing";
    ASSERT_TRUE(netns.create()) << "could not set up the namespaces";
    host = "10.77.0.2";
  }

  TestListener listener;
  // Payloads are handed over as they arrive, so that what was received is
  // on disk the moment a fault strikes.
  std::vector<std::string> listener_options{"--no-tsbpd", "1"};
  if (row.fault == Fault::TermWhileRetrying)
    listener_options.insert(listener_options.end(), {"--reject", "1403"});
  ASSERT_TRUE(listener.start(listener_options, host, netns.b));

  std::string tag = std::string(row.name) + "-" + std::to_string(getpid());
  std::string produced = scratch_dir() + "/produced-" + tag + ".ts";
  std::string settings = scratch_dir() + "/bitrate-" + tag;
  std::ofstream(settings) << "500000\n3000000\n";
  std::vector<std::string> args{write_temp_file("fault-" + tag + ".pipeline", pipeline_text(row.fault, produced)),
                                host, listener.port == 0 ? "9" : std::to_string(listener.port), "-b", settings};
  std::vector<std::string> argv;
  if (!netns.a.empty())
    argv = {"ip", "netns", "exec", netns.a};
  argv.push_back(korvanta_bin());
  argv.insert(argv.end(), args.begin(), args.end());
  Child korvanta = start_program(argv);

  long fault_at = 0;
  long produced_at_fault = 0;
  if (row.fault == Fault::TermWhileRetrying) {
    const std::string retry = "Failed to establish an SRT connection: invalid streamid. Retrying...\n";
    ASSERT_TRUE(wait_for_stderr(korvanta, retry + retry, 10000)) << korvanta.err;
    fault_at = now_ms();
    kill(korvanta.pid, SIGTERM);
  } else {
    ASSERT_TRUE(listener.wait_for("first payload", 10000)) << korvanta.err << listener.child.err;
  }

  bool injected = row.fault == Fault::TermWhileRetrying;
  long started = now_ms();
  long last_growth = started;
  long last_size = -1;
  long exited_at = -1;
  // Bounded: every row ends well within 15 s of the first payload.
  while (now_ms() - started < 15000) {
    long size = file_size(produced);
    if (size != last_size) {
      last_size = size;
      last_growth = now_ms();
    }
    if (!running(korvanta.pid)) {
      exited_at = now_ms();
      break;
    }
    if (!injected && now_ms() - started >= 1500) {
      injected = true;
      fault_at = now_ms();
      produced_at_fault = file_size(produced);
      switch (row.fault) {
      case Fault::KillListener:
        kill(listener.child.pid, SIGKILL);
        break;
      case Fault::FreezeListener:
        kill(listener.child.pid, SIGSTOP);
        break;
      case Fault::CutLink:
        ASSERT_EQ(system(("ip -n " + netns.a + " link set " + netns.veth_a + " down").c_str()), 0);
        break;
      case Fault::TermWhileStreaming:
        kill(korvanta.pid, SIGTERM);
        break;
      case Fault::HangupStorm: {
        long before = file_size(listener.data_path);
        hangup_storm(korvanta.pid, settings);
        ASSERT_TRUE(running(korvanta.pid)) << "a SIGHUP ended the run";
        usleep(300000);
        // The stream went on through the storm.
        EXPECT_GT(file_size(listener.data_path), before);
        fault_at = now_ms();
        produced_at_fault = file_size(produced);
        kill(korvanta.pid, SIGTERM);
        break;
      }
      default:
        break; // the pipeline brings its own fault
      }
    }
    usleep(5000);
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
  // A long row may meet the 10 s status line; it says nothing about the ending.
  for (size_t at = after.find("Status: "); at != std::string::npos; at = after.find("Status: ", at)) {
    if (at == 0 || after[at - 1] == '\n')
      after.erase(at, after.find('\n', at) + 1 - at);
    else
      ++at;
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
  EXPECT_EQ(after, row.line) << r.err;

  // the time to exit
  long took = exited_at - fault_at;
  EXPECT_GE(took, row.min_ms);
  EXPECT_LE(took, row.max_ms + kSlowBuildSlackMs);

  // The listener may still be writing the last payloads; where the connection was closed
  // in order it says so once it has written everything.
  if (row.bytes == Bytes::AllProduced || row.fault == Fault::PipelineError || row.fault == Fault::TermWhileStreaming ||
      row.fault == Fault::HangupStorm) {
    EXPECT_TRUE(listener.wait_for("connection closed", 5000)) << listener.child.err;
  }

  // the bytes: a prefix of what was produced, in whole payloads, nothing missing before the fault
  std::string received = read_file(listener.data_path);
  std::string all = read_file(produced);
  EXPECT_EQ(received.size() % kPayload, 0u) << received.size();
  ASSERT_LE(received.size(), all.size());
  EXPECT_TRUE(all.compare(0, received.size(), received) == 0) << "received bytes differ from what was produced";
  long whole_at_fault = produced_at_fault / kPayload * kPayload;
  long whole_all = static_cast<long>(all.size()) / kPayload * kPayload;
  switch (row.bytes) {
  case Bytes::None:
    EXPECT_EQ(received.size(), 0u);
    EXPECT_EQ(all.size(), 0u);
    break;
  case Bytes::AtFault:
    EXPECT_GT(whole_at_fault, 0);
    EXPECT_GE(static_cast<long>(received.size()), whole_at_fault - kInFlightPayloads * kPayload);
    break;
  case Bytes::AllProduced:
    EXPECT_EQ(static_cast<long>(received.size()), whole_all);
    break;
  }
  std::cout << "[ FIGURES  ] " << row.name << ": status " << r.status << ", exit " << took
            << " ms after the fault, produced " << all.size() << " B (" << produced_at_fault
            << " B at the fault), received " << received.size() << " B = " << received.size() / kPayload
            << " payloads\n";
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });
