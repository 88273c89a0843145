// Process-level tests of the overlay: the real binary writes its start-up image to the fixed path.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include "overlay_image_support.hpp"
#include "srt_test_util.hpp"
#include "test_support.hpp"

namespace {

bool exists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs korvanta in mount and network namespaces of its own: a scratch directory stands in for
// /run, sysfs shows only that network namespace, where two veth ends are up. An existing overlay
// configuration on the machine is hidden behind an empty file.
std::vector<std::string> isolated_command(const std::string &pipeline, const std::string &run_dir,
                                          const std::string &before = "")
{
  static int serial = 0;
  std::string file =
      write_temp_file("overlay-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".pipeline", pipeline);
  std::string empty = write_temp_file("empty-" + std::to_string(getpid()) + ".conf", "");
  std::string script =
    "set -e; mount --make-rprivate /; mount --bind '" + run_dir + "' /run; "
    "mount -t sysfs sysfs /sys; "
    "if [ -e /etc/tarnvix-net-overlay.conf ]; then mount --bind '" + empty + "' /etc/tarnvix-net-overlay.conf; fi; "
    "ip link add kvt0 type veth peer name kvt1; ip link set kvt0 up; ip link set kvt1 up; "
    + before + "exec '" + korvanta_bin() + "' '" + file + "' 127.0.0.1 9";
  return {"unshare", "--mount", "--net", "sh", "-c", script};
}

RunResult run_isolated(const std::string &pipeline, const std::string &run_dir)
{
  return run_program(isolated_command(pipeline, run_dir), 20000);
}

class OverlayProcess : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for the namespaces";
    if (!have_program("unshare") || !have_program("ip"))
      GTEST_SKIP() << "unshare or ip missing";
    run_dir = scratch_dir() + "/run-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(run_dir.c_str(), 0755);
  }
  std::string run_dir;
};

} // namespace

TEST_F(OverlayProcess, ImageOverlayStartUpImageAtTheFixedPath)
{
  if (!have_elements({"gdkpixbufoverlay"}))
    GTEST_SKIP() << "gdkpixbufoverlay not installed";
  RunResult r = run_isolated("videotestsrc num-buffers=10 ! video/x-raw,width=640,height=360 ! "
                             "gdkpixbufoverlay name=overlay ! fakesink",
                             run_dir);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_occurrences(r.err, "TARNVIX"), 0) << r.err;

  // Only the start-up image, since there is no SRT output and so no
  // housekeeping tick to render more: the b file, default circles layout,
  // the two veth ends found in sysfs and the total tile.
  Image image = read_png(run_dir + "/tarnvix-network-overlay-b.png");
  ASSERT_TRUE(image.valid()) << r.err;
  EXPECT_EQ(image.width, 3 * 116);
  EXPECT_EQ(image.height, 116);
  EXPECT_FALSE(exists(run_dir + "/tarnvix-network-overlay-a.png"));
}

TEST_F(OverlayProcess, TextOverlayWritesNoImage)
{
  if (!have_elements({"textoverlay"}))
    GTEST_SKIP() << "textoverlay not installed";
  RunResult r = run_isolated("videotestsrc num-buffers=10 ! video/x-raw,width=640,height=360 ! "
                             "textoverlay name=overlay ! fakesink",
                             run_dir);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(run_dir + "/tarnvix-network-overlay-b.png"));
  EXPECT_FALSE(exists(run_dir + "/tarnvix-network-overlay-a.png"));
}

// Two cameras on one board: the second instance, started while the first
// runs, writes a pair of its own and says which; once the first has ended,
// the next instance has the default pair again.
TEST_F(OverlayProcess, SecondInstanceWritesImagesOfItsOwn)
{
  if (!have_elements({"gdkpixbufoverlay"}))
    GTEST_SKIP() << "gdkpixbufoverlay not installed";
  const std::string image = "videotestsrc ! video/x-raw,width=320,height=180 ! gdkpixbufoverlay name=overlay ! ";
  Child first = start_program(isolated_command(image + "fakesink", run_dir));
  const std::string first_b = run_dir + "/tarnvix-network-overlay-b.png";
  ASSERT_TRUE(wait_for_file_size(first, first_b, 1, 10000)) << first.err;
  ASSERT_TRUE(wait_for_stderr(first, "Failed to get a ptsfixup element", 10000)) << first.err;
  std::string first_image = read_file(first_b);

  RunResult second = run_isolated(image + "fakesink num-buffers=10", run_dir);
  ASSERT_FALSE(second.timed_out);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(count_occurrences(second.err,
                              "Another instance writes the network overlay images /run/tarnvix-network-overlay-a.png "
                              "and /run/tarnvix-network-overlay-b.png, this one writes "
                              "/run/tarnvix-network-overlay-2-a.png and /run/tarnvix-network-overlay-2-b.png\n"),
            1)
      << second.err;
  EXPECT_TRUE(read_png(run_dir + "/tarnvix-network-overlay-2-b.png").valid());
  EXPECT_EQ(read_file(first_b), first_image) << "the second instance wrote the first one's image";

  RunResult first_end = stop_child(first, SIGTERM, 10000);
  EXPECT_EQ(first_end.status, 0) << first_end.err;
  EXPECT_EQ(count_occurrences(first_end.err, "Another instance"), 0) << first_end.err;

  unlink(first_b.c_str());
  RunResult third = run_isolated(image + "fakesink num-buffers=10", run_dir);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(count_occurrences(third.err, "Another instance"), 0) << third.err;
  EXPECT_TRUE(read_png(first_b).valid()) << third.err;
}

// Without an encoder the image keeps its own clock: streaming from one
// network namespace to a listener in another over a veth pair, the images
// are rendered at the default interval (2000 ms) while the pair's rate
// rises from nothing at start-up to the stream's, and show it.
TEST_F(OverlayProcess, ImageOverlayWithoutAnEncoderFollowsTheLink)
{
  if (!have_elements({"gdkpixbufoverlay", "videoconvert"}))
    GTEST_SKIP() << "gdkpixbufoverlay or videoconvert not installed";
  NetnsPair netns{"kvo"};
  ASSERT_TRUE(netns.create()) << "could not set up the namespaces";
  TestListener listener;
  ASSERT_TRUE(listener.start({}, "10.77.0.2", netns.b));

  // raw frames, about 4 Mbit/s, and no element named for an encoder
  std::string pipeline = write_temp_file(
      "overlay-link-" + std::to_string(getpid()) + ".pipeline",
      "videotestsrc is-live=true ! video/x-raw,width=160,height=90,framerate=25/1 ! gdkpixbufoverlay name=overlay ! "
      "videoconvert ! appsink name=appsink");
  std::string empty = write_temp_file("empty-" + std::to_string(getpid()) + ".conf", "");
  // ip netns exec has mounted the namespace's own sysfs already.
  std::string script = "set -e; mount --make-rprivate /; mount --bind '" + run_dir + "' /run; "
                       "if [ -e /etc/tarnvix-net-overlay.conf ]; then mount --bind '" + empty +
                       "' /etc/tarnvix-net-overlay.conf; fi; "
                       "exec '" + korvanta_bin() + "' '" + pipeline + "' 10.77.0.2 " + listener.port_text();
  Child child = start_program({"ip", "netns", "exec", netns.a, "unshare", "--mount", "sh", "-c", script});

  const std::string a = run_dir + "/tarnvix-network-overlay-a.png";
  const std::string b = run_dir + "/tarnvix-network-overlay-b.png";
  ASSERT_TRUE(wait_for_stderr(child, "SRT connected to 10.77.0.2:", 10000)) << child.err;
  std::string start_up = read_file(b);
  ASSERT_FALSE(start_up.empty()) << "no start-up image";
  EXPECT_TRUE(wait_for_stderr(child, "Failed to get an encoder element", 1000)) << child.err;

  // Each render replaces one file; its modification time is when it was written.
  struct Render {
    char which;
    long long mtime_ns;
    std::string bytes;
  };
  std::vector<Render> renders;
  std::map<char, long long> seen{{'a', 0}, {'b', 0}};
  auto mtime_ns = [](const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec : 0LL;
  };
  seen['b'] = mtime_ns(b);
  long deadline = now_ms() + wait_ms(12000);
  while (renders.size() < 3 && now_ms() < deadline) {
    keep_running(child, 20);
    for (char which : {'a', 'b'}) {
      long long t = mtime_ns(which == 'a' ? a : b);
      if (t != seen[which]) {
        seen[which] = t;
        renders.push_back({which, t, read_file(which == 'a' ? a : b)});
      }
    }
  }
  RunResult r = stop_child(child, SIGTERM, 10000);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(renders.size(), 3u) << "the images stopped after start-up:\n" << r.err;

  // a, b, a after the start-up b, never two in one interval (ticks come
  // every 20 ms, so a render per tick would be 100 of them)
  EXPECT_EQ(renders[0].which, 'a');
  EXPECT_EQ(renders[1].which, 'b');
  EXPECT_EQ(renders[2].which, 'a');
  for (size_t i = 1; i < renders.size(); ++i)
    EXPECT_GE(renders[i].mtime_ns - renders[i - 1].mtime_ns, 1000000000LL) << i;
  // The pair carried nothing at start-up and the stream since: the picture
  // of its rate differs from the start-up one.
  EXPECT_NE(renders[1].bytes, start_up);
  EXPECT_TRUE(read_png(b).valid());
}
namespace {

// What a field machine may have in /run where korvanta writes or locks, or a limit on what it
// may write: the start goes on, one line names the trouble, nothing is left behind.
struct PlantedCase {
  const char *name;
  std::function<void(const std::string &run_dir)> plant;
  const char *before; // shell commands ahead of korvanta, in its namespaces
  const char *line;   // "{pid}" stands for korvanta's process ID
};

void PrintTo(const PlantedCase &c, std::ostream *os) { *os << c.name; }

void make_fifo(const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

// The names in dir that end in ".tmp".
std::vector<std::string> staged_files(const std::string &dir)
{
  std::vector<std::string> found;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).ends_with(".tmp"))
        found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

const PlantedCase kPlantedCases[] = {
    {"FifoAtTheLock", [](const std::string &d) { make_fifo(d + "/tarnvix-network-overlay.lock"); }, "",
     "The network overlay lock /run/tarnvix-network-overlay.lock is not a regular file, this instance writes "
     "/run/tarnvix-network-overlay-2-a.png and /run/tarnvix-network-overlay-2-b.png\n"},
    {"FifoAtTheImage", [](const std::string &d) { make_fifo(d + "/tarnvix-network-overlay-b.png"); }, "",
     "Failed to write the network overlay image /run/tarnvix-network-overlay-b.png, the overlay is not updated\n"},
    // Every lock path unusable: a pair named for the process, as when all are held.
    {"EveryLockUnusable",
     [](const std::string &d) {
       mkdir((d + "/tarnvix-network-overlay.lock").c_str(), 0755);
       for (int n = 2; n <= 16; ++n) {
         std::string lock = d + "/tarnvix-network-overlay-" + std::to_string(n) + ".lock";
         if (n % 2 == 0) {
           ASSERT_EQ(symlink("/dev/null", lock.c_str()), 0);
         } else {
           mkdir(lock.c_str(), 0755);
         }
       }
     },
     "",
     "The network overlay lock /run/tarnvix-network-overlay.lock is not a regular file, this instance writes "
     "/run/tarnvix-network-overlay-p{pid}-a.png and /run/tarnvix-network-overlay-p{pid}-b.png\n"},
    // A file-size limit refuses the image like a full disk (SIGXFSZ would end the run).
    {"FileSizeLimit", [](const std::string &) {}, "ulimit -f 4; ",
     "Failed to write the network overlay image /run/tarnvix-network-overlay-b.png, the overlay is not updated\n"},
};

class PlantedInRun : public ::testing::TestWithParam<PlantedCase> {
protected:
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for the namespaces";
    if (!have_program("unshare") || !have_program("ip"))
      GTEST_SKIP() << "unshare or ip missing";
    if (!have_elements({"gdkpixbufoverlay"}))
      GTEST_SKIP() << "gdkpixbufoverlay not installed";
    run_dir = scratch_dir() + "/run-planted-" + std::to_string(getpid()) + "-" + GetParam().name;
    mkdir(run_dir.c_str(), 0755);
  }
  std::string run_dir;
};

} // namespace

TEST_P(PlantedInRun, StartGoesOnWithOneLine)
{
  const PlantedCase &c = GetParam();
  c.plant(run_dir);
  if (HasFatalFailure())
    return;
  Child k = start_program(isolated_command("videotestsrc num-buffers=10 ! video/x-raw,width=320,height=180 ! "
                                           "gdkpixbufoverlay name=overlay ! fakesink",
                                           run_dir, c.before));
  pid_t pid = k.pid;
  RunResult r = finish(k, 20000);
  ASSERT_FALSE(r.timed_out) << "the start hung: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  std::string line = c.line;
  for (size_t at; (at = line.find("{pid}")) != std::string::npos;)
    line.replace(at, 5, std::to_string(pid));
  EXPECT_EQ(count_occurrences(r.err, line), 1) << r.err;
  // the run went on to its own end
  EXPECT_EQ(count_occurrences(r.err, "gstreamer eos from pipeline0\n"), 1) << r.err;
  EXPECT_EQ(staged_files(run_dir), std::vector<std::string>{});
  // What was planted is still there as it was.
  struct stat st;
  if (std::string(c.name) == "FifoAtTheLock") {
    ASSERT_EQ(lstat((run_dir + "/tarnvix-network-overlay.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  if (std::string(c.name) == "FifoAtTheImage") {
    ASSERT_EQ(lstat((run_dir + "/tarnvix-network-overlay-b.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedInRun, ::testing::ValuesIn(kPlantedCases),
                         [](const ::testing::TestParamInfo<PlantedCase> &info) { return std::string(info.param.name); });
