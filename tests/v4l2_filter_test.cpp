// Tests of the exported ioctl, called directly, against a fake capture device preloaded behind it.
#include "v4l2_filter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <termios.h>
#include <unistd.h>

#include "test_support.hpp"
#include "v4l2_fake_device.hpp"

namespace {

// main compares its single argument with this, and FirstCallsFromManyThreadsAtOnce passes it when
// it starts this executable again.
constexpr const char *kFirstCallRaceArg = "--first-call-race";
// A value no call sets, to see whether a successful call left errno alone.
constexpr int kUntouchedErrno = 4242;
// Serves both as the type in the request and as the first subscript of enum_fmt in the counters,
// so it has to stay below kFakeBufTypes.
constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;

// fake device: its control functions, found in the preloaded library
struct FakeApi {
  decltype(&fake_v4l2_open) open = nullptr;
  decltype(&fake_v4l2_close) close = nullptr;
  decltype(&fake_v4l2_set_card) set_card = nullptr;
  decltype(&fake_v4l2_fail_querycap) fail_querycap = nullptr;
  decltype(&fake_v4l2_set_other_answer) set_other_answer = nullptr;
  decltype(&fake_v4l2_counts) counts = nullptr;
  decltype(&fake_v4l2_total_calls) total_calls = nullptr;
  decltype(&fake_v4l2_format) format = nullptr;

  // A pointer is still null if its symbol was not found. Filter::SetUp and first_call_race ask
  // this before anything is called through the table.
  bool loaded() const
  {
    return open && close && set_card && fail_querycap && set_other_answer && counts && total_calls && format;
  }
};

// RTLD_DEFAULT searches the libraries loaded into the process, preloaded ones included. A missing
// symbol gives null, which loaded() reports later.
template <typename Fn> void find(Fn &fn, const char *name)
{
  fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

const FakeApi &fake()
{
  // The lookup runs once, on the first call. Initialization of a local static is thread-safe, and
  // afterwards the table is only read, so the worker threads share it without a lock.
  static const FakeApi api = [] {
    FakeApi a;
    find(a.open, "fake_v4l2_open");
    find(a.close, "fake_v4l2_close");
    find(a.set_card, "fake_v4l2_set_card");
    find(a.fail_querycap, "fake_v4l2_fail_querycap");
    find(a.set_other_answer, "fake_v4l2_set_other_answer");
    find(a.counts, "fake_v4l2_counts");
    find(a.total_calls, "fake_v4l2_total_calls");
    find(a.format, "fake_v4l2_format");
    return a;
  }();
  return api;
}

struct Answer {
  int result;
  int err;
  uint32_t pixelformat;
};

// Makes one enumeration call and captures errno right behind it, before another call can change
// it. request can be replaced so that a test can pass the same code with extra high bits.
Answer enum_fmt(int fd, uint32_t type, uint32_t index, unsigned long request = VIDIOC_ENUM_FMT)
{
  v4l2_fmtdesc desc{};
  desc.type = type;
  desc.index = index;
  errno = kUntouchedErrno;
  int result = ioctl(fd, request, &desc);
  // On failure pixelformat is reported as 0, so whatever the record holds then is not mistaken for
  // a format.
  return {result, errno, result == 0 ? desc.pixelformat : 0};
}

// The device's own answer for an entry of its list of three.
void expect_device_answer(const Answer &a, uint32_t index)
{
  if (index < kFakeFormatCount) {
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.err, kUntouchedErrno);
    EXPECT_EQ(a.pixelformat, fake().format(static_cast<int>(index)));
  } else {
    // Index 3 is one past the list and gets EINVAL from the device itself. A hidden format gives
    // the same result and errno, so only the device's counters tell the two apart.
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.err, EINVAL);
  }
}

// Makes card names readable in failure traces: the 12 bytes of "Cam Link 4", NUL and "K" come out
// as "Cam Link 4\x00K" in quotes.
std::string printable(const std::string &bytes)
{
  std::string out;
  // Taken as unsigned char, a byte from 0x80 up prints as two hex digits; a negative char would be
  // widened to eight.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return "\"" + out + "\"";
}

std::string self_path()
{
  char path[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for it. An empty return means failure,
  // which the caller asserts against.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return {};
  path[n] = '\0';
  return path;
}

// mixed calls: the work that threads run side by side

struct Devices {
  int cam = -1;    // "Cam Link 4K"
  int plain = -1;  // another capture device, answering 7 to other requests
  int pipe_read = -1;
  int pipe_write = -1;
};

// The number of cases in mixed_call, whose default branch is kind 4. Tally::ops and the rotation
// in run_calls depend on it.
constexpr int kOps = 5;
constexpr int kPipeBytes = 5;

Devices open_devices()
{
  Devices d;
  d.cam = fake().open("Cam Link 4K", strlen("Cam Link 4K"));
  d.plain = fake().open("USB Capture HDMI", strlen("USB Capture HDMI"));
  // 7 is neither the usual success nor the usual failure, so a wrapper that replaced the device's
  // result would be noticed.
  fake().set_other_answer(d.plain, 7, 0);
  int p[2];
  if (pipe2(p, O_CLOEXEC) == 0) {
    d.pipe_read = p[0];
    d.pipe_write = p[1];
    // These bytes are never read back, so FIONREAD can expect the same five from every thread,
    // however often it is asked.
    if (write(d.pipe_write, "abcde", kPipeBytes) != kPipeBytes)
      d.pipe_read = -1;
  }
  return d;
}

// Callers compare the device counters before this, while the descriptors still belong to the
// devices.
void close_devices(const Devices &d)
{
  fake().close(d.cam);
  fake().close(d.plain);
  close(d.pipe_read);
  close(d.pipe_write);
}

// Counts the calls made, per kind. check_device_counts works out from them what the devices should
// have seen.
struct Tally {
  long ops[kOps] = {};
  long failures = 0;
};

// One call of kind op; false if its answer is wrong.
bool mixed_call(const Devices &d, int op)
{
  switch (op) {
  // Index 1 of the filtered device must be hidden; kind 1 checks that index 0 of the same device
  // still comes through.
  case 0: {
    Answer a = enum_fmt(d.cam, kCapture, 1);
    return a.result == -1 && a.err == EINVAL;
  }
  case 1: {
    Answer a = enum_fmt(d.cam, kCapture, 0);
    return a.result == 0 && a.pixelformat == fake().format(0);
  }
  // The same request with an index above 0, on a device whose name does not match, so a verdict
  // mixed up between descriptors running in parallel shows here or in kind 0.
  case 2: {
    Answer a = enum_fmt(d.plain, kCapture, 2);
    return a.result == 0 && a.pixelformat == fake().format(2);
  }
  // A request on a descriptor the fake device does not own, which has to reach the kernel. Asking
  // for the queue length consumes nothing.
  case 3: {
    int queued = -1;
    return ioctl(d.pipe_read, FIONREAD, &queued) == 0 && queued == kPipeBytes;
  }
  default: {
    char buffer[16];
    return ioctl(d.plain, VIDIOC_S_INPUT, buffer) == 7;
  }
  }
}

// Each thread starts at another kind of call, so that every kind is among the
// first calls.
Tally run_calls(const Devices &d, int first_op, int rounds)
{
  Tally t;
  for (int i = 0; i < rounds; ++i) {
    // With first_op 3 and 10 rounds the kinds run 3, 4, 0, 1, 2 and then the same again, so each
    // is called twice.
    int op = (first_op + i) % kOps;
    ++t.ops[op];
    if (!mixed_call(d, op)) {
      // Only the first wrong answer of a thread is printed; the later ones are just counted.
      if (t.failures == 0)
        fprintf(stderr, "call of kind %d gave a wrong answer (errno %d)\n", op, errno);
      ++t.failures;
    }
  }
  return t;
}

Tally run_threads(const Devices &d, int threads, int rounds)
{
  // All threads exist and spin before any is let go, so that their first
  // calls come as close together as the processors allow.
  std::latch ready(threads);
  std::atomic<bool> go{false};
  // One slot per thread, sized before the threads start, so that each writes its own element
  // without a lock and the vector never moves.
  std::vector<Tally> tallies(threads);
  std::vector<std::thread> workers;
  // i is captured by value because the loop changes it while earlier threads are already running.
  // The rest can be captured by reference since the threads are joined before this function
  // returns.
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&, i] {
      ready.count_down();
      while (!go.load(std::memory_order_acquire))
        std::this_thread::yield();
      tallies[i] = run_calls(d, i, rounds);
    });
  // Waiting for the latch first means that every worker has been started and is at or about to
  // enter its spin loop when go is set.
  ready.wait();
  go.store(true, std::memory_order_release);
  // Joining also makes each worker's tally visible here, so the sums below may only be taken
  // afterwards.
  for (auto &w : workers)
    w.join();
  Tally total;
  for (const Tally &t : tallies) {
    for (int op = 0; op < kOps; ++op)
      total.ops[op] += t.ops[op];
    total.failures += t.failures;
  }
  return total;
}

// What must have reached the devices for the calls counted in t; empty if all did.
std::string check_device_counts(const Devices &d, const Tally &t)
{
  // The comparison is exact, so a lost or doubled call shows even if every caller got a right
  // answer. For 64 threads of 10 rounds each kind runs 128 times: the filtered device should see
  // 128 enumerations and 256 capability queries.
  FakeV4l2Counts cam = fake().counts(d.cam);
  FakeV4l2Counts plain = fake().counts(d.plain);
  std::string wrong;
  // Mismatches are collected instead of stopping at the first, so one run reports all of them.
  auto expect = [&](const char *what, long seen, long expected) {
    if (seen != expected)
      wrong += std::string(what) + ": " + std::to_string(seen) + " instead of " + std::to_string(expected) + "\n";
  };
  expect("hidden formats that reached the device", cam.enum_fmt[kCapture][1], 0);
  expect("first formats that reached the device", cam.enum_fmt[kCapture][0], t.ops[1]);
  // Kinds 0 and 1 each cost one capability query, whether or not the enumeration is then passed
  // on.
  expect("capability queries of the filtered device", cam.querycap, t.ops[0] + t.ops[1]);
  expect("formats of the other device", plain.enum_fmt[kCapture][2], t.ops[2]);
  // Only the enumeration asks for the name; kind 4 on this device must not add to the count.
  expect("capability queries of the other device", plain.querycap, t.ops[2]);
  expect("other requests of the other device", plain.other, t.ops[4]);
  return wrong;
}

// Runs as a fresh process of its own, before anything else could call ioctl,
// so that the first calls of the process are the threads' own.
int first_call_race()
{
  constexpr int kThreads = 64;
  constexpr int kRounds = 10;
  // Has to come first, because total_calls is itself reached through the table. The exit codes
  // keep the cases apart: 2 not preloaded, 3 ioctl already used, 1 wrong answers or counts, 0
  // success.
  if (!fake().loaded()) {
    fprintf(stderr, "the fake device library is not preloaded\n");
    return 2;
  }
  if (long calls = fake().total_calls(); calls != 0) {
    fprintf(stderr, "%ld ioctl calls came before the threads\n", calls);
    return 3;
  }
  Devices d = open_devices();
  Tally t = run_threads(d, kThreads, kRounds);
  std::string wrong = check_device_counts(d, t);
  close_devices(d);
  // The parent test compares this line word for word and expects nothing on stderr, so a change
  // here needs one there.
  printf("first calls: %d threads, %ld failures\n", kThreads, t.failures);
  fputs(wrong.c_str(), stderr);
  return t.failures == 0 && wrong.empty() ? 0 : 1;
}

class Filter : public testing::Test {
protected:
  // A fatal failure in SetUp keeps the test body from running, so no test calls through a null
  // pointer.
  void SetUp() override
  {
    ASSERT_TRUE(fake().loaded()) << "run with LD_PRELOAD naming the fake device library";
  }
  // Runs even when an assertion ends the test body early, so descriptors made by device() are not
  // left open for the next test.
  void TearDown() override
  {
    for (int fd : fds_)
      fake().close(fd);
  }
  // The length is passed along with the bytes, so names with an embedded NUL or without a
  // terminator arrive whole. EXPECT is used since ASSERT would need a function returning void.
  int device(const std::string &card)
  {
    int fd = fake().open(card.data(), card.size());
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  // The number must leave fds_ too: the next device may get the same one, and TearDown would
  // otherwise close it twice.
  void forget(int fd)
  {
    fake().close(fd);
    std::erase(fds_, fd);
  }

  std::vector<int> fds_;
};

struct CardCase {
  std::string card;
  bool filtered;
};

// The filtered names start with exactly "Cam Link 4K", whatever follows. The others differ in
// case, stop short, or have something in front.
const CardCase kCards[] = {
    {"Cam Link 4K", true},
    {"Cam Link 4K Pro", true},
    {"Cam Link 4K" + std::string(21, 'x'), true},  // all 32 bytes, no terminator
    {"cam link 4k", false},
    {"CAM LINK 4K", false},
    {"Cam Link 4k", false},
    {"Cam Link", false},
    {"Cam Link 4", false},
    {std::string("Cam Link 4\0K", 12), false},  // the name ends before the K
    {"", false},
    {" Cam Link 4K", false},
    {"Elgato Cam Link 4K", false},
};

TEST_F(Filter, CaptureFormatsByCardName)
{
  for (const CardCase &c : kCards) {
    SCOPED_TRACE(printable(c.card));
    int fd = device(c.card);
    // Runs to 3 inclusive, one past the device's list, so that the end of the enumeration is
    // covered as well.
    for (uint32_t index = 0; index <= kFakeFormatCount; ++index) {
      SCOPED_TRACE("index " + std::to_string(index));
      Answer a = enum_fmt(fd, kCapture, index);
      if (c.filtered && index > 0) {
        EXPECT_EQ(a.result, -1);
        EXPECT_EQ(a.err, EINVAL);
      } else {
        expect_device_answer(a, index);
      }
    }
    FakeV4l2Counts counts = fake().counts(fd);
    // Each index was asked once and falls into its own bucket. A filtered device must show 1, 0,
    // 0, 0 and any other 1, 1, 1, 1, which proves that hidden indexes were answered without the
    // device.
    for (int bucket = 0; bucket < kFakeIndexBuckets; ++bucket)
      EXPECT_EQ(counts.enum_fmt[kCapture][bucket], c.filtered && bucket > 0 ? 0 : 1) << "index " << bucket;
    // Asked on each enumeration, index 0 included.
    EXPECT_EQ(counts.querycap, kFakeFormatCount + 1);
  }
}

TEST_F(Filter, OtherBufferTypesPassThroughOnTheFilteredDevice)
{
  const uint32_t types[] = {0,
                            V4L2_BUF_TYPE_VIDEO_OUTPUT,
                            V4L2_BUF_TYPE_VIDEO_OVERLAY,
                            V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE,
                            V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE,
                            V4L2_BUF_TYPE_META_CAPTURE};
  int fd = device("Cam Link 4K");
  for (uint32_t type : types) {
    SCOPED_TRACE("type " + std::to_string(type));
    for (uint32_t index = 0; index <= kFakeFormatCount; ++index)
      expect_device_answer(enum_fmt(fd, type, index), index);
    FakeV4l2Counts counts = fake().counts(fd);
    for (int bucket = 0; bucket < kFakeIndexBuckets; ++bucket)
      EXPECT_EQ(counts.enum_fmt[type][bucket], 1) << "index " << bucket;
  }
  // The buffer type alone decides here, so the card name is not even asked for.
  EXPECT_EQ(fake().counts(fd).querycap, 0);
}

TEST_F(Filter, FailingCapabilityQueryPassesTheEnumerationOn)
{
  for (int err : {ENOTTY, EINVAL, EIO, EBUSY}) {
    SCOPED_TRACE("query fails with errno " + std::to_string(err));
    // A new device for each errno starts with counters at zero, which the exact counts below rely
    // on.
    int fd = device("Cam Link 4K");
    fake().fail_querycap(fd, err);
    for (uint32_t index = 0; index <= kFakeFormatCount; ++index) {
      SCOPED_TRACE("index " + std::to_string(index));
      // The failed query's errno does not show through a successful answer.
      expect_device_answer(enum_fmt(fd, kCapture, index), index);
    }
    FakeV4l2Counts counts = fake().counts(fd);
    for (int bucket = 0; bucket < kFakeIndexBuckets; ++bucket)
      EXPECT_EQ(counts.enum_fmt[kCapture][bucket], 1) << "index " << bucket;
    EXPECT_EQ(counts.querycap, kFakeFormatCount + 1);
  }
}

TEST_F(Filter, DescriptorsThatAreNoVideoDevicesGetTheKernelsAnswer)
{
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  for (int fd : {null_fd, p[0]}) {
    for (uint32_t index : {0u, 1u, 2u}) {
      Answer a = enum_fmt(fd, kCapture, index);
      EXPECT_EQ(a.result, -1) << "fd " << fd << " index " << index;
      EXPECT_EQ(a.err, ENOTTY) << "fd " << fd << " index " << index;
    }
  }
  // Index 1 would be hidden on a matching device; EBADF instead of EINVAL shows that the answer is
  // the kernel's.
  Answer closed = enum_fmt(-1, kCapture, 1);
  EXPECT_EQ(closed.result, -1);
  EXPECT_EQ(closed.err, EBADF);
  close(null_fd);
  close(p[0]);
  close(p[1]);
}

// err 0 stands for a call that leaves errno alone, which the test checks with kUntouchedErrno.
struct OtherCase {
  unsigned long request;
  int result;
  int err;
};

const OtherCase kOtherRequests[] = {
    {VIDIOC_S_INPUT, 0, 0},
    {VIDIOC_STREAMON, 0, 0},
    {VIDIOC_QBUF, 7, 0},
    {VIDIOC_DQBUF, -1, EAGAIN},
    {VIDIOC_G_FMT, -1, EINVAL},
    {VIDIOC_S_FMT, -1, EBUSY},
    {VIDIOC_ENUM_FRAMESIZES, -1, EINVAL},
    {VIDIOC_ENUMINPUT, 0, 0},
    {0x1234, -1, ENOTTY},
    {0xFFFFFFFF00000000ul | VIDIOC_QBUF, 3, 0},  // high bits reach the device as they were
};

TEST_F(Filter, OtherRequestsPassThroughWithTheirResultAndErrno)
{
  int fd = device("Cam Link 4K");
  // One device serves all cases, so its counter grows by one per case; a request sent twice would
  // put it ahead.
  long calls = 0;
  for (const OtherCase &c : kOtherRequests) {
    SCOPED_TRACE("request " + std::to_string(c.request));
    fake().set_other_answer(fd, c.result, c.err);
    char buffer[256] = {};
    errno = kUntouchedErrno;
    EXPECT_EQ(ioctl(fd, c.request, buffer), c.result);
    EXPECT_EQ(errno, c.err != 0 ? c.err : kUntouchedErrno);
    FakeV4l2Counts counts = fake().counts(fd);
    EXPECT_EQ(counts.other, ++calls);
    EXPECT_EQ(counts.last_request, c.request);
    EXPECT_EQ(counts.last_arg, static_cast<void *>(buffer));
  }
  EXPECT_EQ(fake().counts(fd).querycap, 0);
}

TEST_F(Filter, KernelRequestsKeepTheirAnswers)
{
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(write(p[1], "abcde", kPipeBytes), kPipeBytes);
  int queued = -1;
  EXPECT_EQ(ioctl(p[0], FIONREAD, &queued), 0);
  EXPECT_EQ(queued, kPipeBytes);

  termios tio{};
  errno = 0;
  // A pipe is no terminal, so the kernel refuses this request; the refusal must come back
  // unchanged.
  EXPECT_EQ(ioctl(p[0], TCGETS, &tio), -1);
  EXPECT_EQ(errno, ENOTTY);

  errno = 0;
  EXPECT_EQ(ioctl(-1, FIONREAD, &queued), -1);
  EXPECT_EQ(errno, EBADF);
  close(p[0]);
  close(p[1]);
}

TEST_F(Filter, CallersCapabilityQueryReachesTheDevice)
{
  int fd = device("Cam Link 4K Pro");
  v4l2_capability cap{};
  ASSERT_EQ(ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(cap.card), "Cam Link 4K Pro");
  EXPECT_STREQ(reinterpret_cast<const char *>(cap.driver), "fake_v4l2");
  // Exactly one query: the caller's own, with none added by the filter.
  EXPECT_EQ(fake().counts(fd).querycap, 1);

  fake().fail_querycap(fd, EIO);
  errno = 0;
  EXPECT_EQ(ioctl(fd, VIDIOC_QUERYCAP, &cap), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(Filter, RequestIsReadAsThirtyTwoBits)
{
  // Kept in an int, VIDIOC_ENUM_FMT is negative; widened to the request's
  // type it gains high bits, which the kernel does not look at.
  const int as_int = static_cast<int>(VIDIOC_ENUM_FMT);
  // Where the code has its top bit set, sign extension fills the upper half: on x86-64, 0xC0405602
  // becomes 0xFFFFFFFFC0405602. A comparison of the full value would miss it and let the hidden
  // format through.
  const unsigned long widened = static_cast<unsigned long>(as_int);
  if (widened == VIDIOC_ENUM_FMT)
    GTEST_SKIP() << "requests are 32 bits wide here";
  int fd = device("Cam Link 4K");

  Answer hidden = enum_fmt(fd, kCapture, 1, widened);
  EXPECT_EQ(hidden.result, -1);
  EXPECT_EQ(hidden.err, EINVAL);
  expect_device_answer(enum_fmt(fd, kCapture, 0, widened), 0);

  FakeV4l2Counts counts = fake().counts(fd);
  EXPECT_EQ(counts.enum_fmt[kCapture][0], 1);
  EXPECT_EQ(counts.enum_fmt[kCapture][1], 0);
}

TEST_F(Filter, EnumerationWithoutRecordIsLeftToTheDevice)
{
  int fd = device("Cam Link 4K");
  errno = 0;
  // With no record there is no type or index to judge by, so the filter has to test the pointer
  // before reading through it. The counters confirm that the call went on without a capability
  // query.
  EXPECT_EQ(ioctl(fd, VIDIOC_ENUM_FMT, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  FakeV4l2Counts counts = fake().counts(fd);
  EXPECT_EQ(counts.enum_fmt_null, 1);
  EXPECT_EQ(counts.querycap, 0);
}

TEST_F(Filter, CardNameIsAskedOnEveryEnumeration)
{
  int fd = device("USB Capture HDMI");
  expect_device_answer(enum_fmt(fd, kCapture, 1), 1);
  // The name changes under an open descriptor, in both directions, so a verdict remembered per
  // descriptor would fail here.
  fake().set_card(fd, "Cam Link 4K", strlen("Cam Link 4K"));
  EXPECT_EQ(enum_fmt(fd, kCapture, 1).err, EINVAL);
  fake().set_card(fd, "USB Capture HDMI", strlen("USB Capture HDMI"));
  expect_device_answer(enum_fmt(fd, kCapture, 1), 1);

  // A closed descriptor's number comes back for the next device opened.
  int cam = device("Cam Link 4K");
  EXPECT_EQ(enum_fmt(cam, kCapture, 2).err, EINVAL);
  forget(cam);
  int other = device("USB Capture HDMI");
  // The check after this only means something if the number really was reused.
  EXPECT_EQ(other, cam);
  expect_device_answer(enum_fmt(other, kCapture, 2), 2);
}

TEST_F(Filter, ManyThreadsAtOnce)
{
  constexpr int kThreads = 32;
  constexpr int kRounds = 500;
  Devices d = open_devices();
  ASSERT_GE(d.pipe_read, 0);
  // 32 threads of 500 rounds make 16000 calls, 3200 of each kind.
  Tally t = run_threads(d, kThreads, kRounds);
  EXPECT_EQ(t.failures, 0);
  EXPECT_EQ(check_device_counts(d, t), "");
  close_devices(d);
}

TEST_F(Filter, FirstCallsFromManyThreadsAtOnce)
{
  // A process has its first calls only once, so each attempt at that moment needs a new process.
  constexpr int kRuns = 10;
  const std::string self = self_path();
  ASSERT_FALSE(self.empty());
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult r = run_program({self, kFirstCallRaceArg}, 20000);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "first calls: 64 threads, 0 failures\n");
    EXPECT_EQ(r.err, "");
  }
}

} // namespace

int main(int argc, char **argv)
{
  // Decided before GoogleTest is initialized, so that nothing it does can come ahead of the
  // threads' first calls.
  if (argc == 2 && strcmp(argv[1], kFirstCallRaceArg) == 0)
    return first_call_race();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
