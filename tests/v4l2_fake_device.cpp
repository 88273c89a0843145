// A V4L2 capture device inside a preloaded library, for tests of the ioctl filter.
//
// Preloaded, its ioctl comes after the executable's and before the C
// library's in the lookup order: the filter passes calls on to it, and it
// answers for the descriptors it made and passes every other one on again.
#include "v4l2_fake_device.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

constexpr int kMaxFds = 1024;
constexpr uint32_t kFormats[kFakeFormatCount] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_MJPEG};
constexpr const char *kFormatNames[kFakeFormatCount] = {"YUYV 4:2:2", "Y/UV 4:2:0", "Motion-JPEG"};

struct Device {
  std::atomic<bool> owned{false};
  std::mutex lock;  // guards the settings below
  uint8_t card[32] = {};
  int querycap_errno = 0;
  int other_result = 0;
  int other_errno = 0;

  std::atomic<long> querycap{0};
  std::atomic<long> enum_fmt[kFakeBufTypes][kFakeIndexBuckets] = {};
  std::atomic<long> enum_fmt_null{0};
  std::atomic<long> other{0};
  std::atomic<unsigned long> last_request{0};
  std::atomic<void *> last_arg{nullptr};
};

constinit Device devices[kMaxFds];
constinit std::atomic<long> total_calls{0};
constinit std::atomic<IoctlFn> next{nullptr};

Device *owned_device(int fd)
{
  if (fd < 0 || fd >= kMaxFds || !devices[fd].owned.load(std::memory_order_acquire))
    return nullptr;
  return &devices[fd];
}

int pass_on(int fd, unsigned long request, void *arg)
{
  IoctlFn fn = next.load();
  if (fn == nullptr) {
    fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    next.store(fn);
  }
  return fn(fd, request, arg);
}

int answer_querycap(Device &dev, v4l2_capability *cap)
{
  dev.querycap.fetch_add(1);
  std::lock_guard<std::mutex> hold(dev.lock);
  if (cap == nullptr) {
    errno = EFAULT;
    return -1;
  }
  memset(cap, 0, sizeof *cap);
  if (dev.querycap_errno != 0) {
    // A failed query may still leave bytes in the record; only its result
    // says whether they mean anything.
    memcpy(cap->card, dev.card, sizeof cap->card);
    errno = dev.querycap_errno;
    return -1;
  }
  memcpy(cap->driver, "fake_v4l2", sizeof "fake_v4l2");
  memcpy(cap->card, dev.card, sizeof cap->card);
  memcpy(cap->bus_info, "platform:fake_v4l2", sizeof "platform:fake_v4l2");
  cap->version = 0x060100;
  cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
  return 0;
}

// Answers every buffer type with the same list, so that a test can see which
// enumerations were passed on.
int answer_enum_fmt(Device &dev, v4l2_fmtdesc *desc)
{
  if (desc == nullptr) {
    dev.enum_fmt_null.fetch_add(1);
    errno = EFAULT;
    return -1;
  }
  const uint32_t type = desc->type < kFakeBufTypes ? desc->type : 0;
  const uint32_t bucket = desc->index < kFakeIndexBuckets ? desc->index : kFakeIndexBuckets - 1;
  dev.enum_fmt[type][bucket].fetch_add(1);
  if (desc->index >= kFakeFormatCount) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t index = desc->index;
  const uint32_t buf_type = desc->type;
  memset(desc, 0, sizeof *desc);
  desc->index = index;
  desc->type = buf_type;
  desc->pixelformat = kFormats[index];
  snprintf(reinterpret_cast<char *>(desc->description), sizeof desc->description, "%s", kFormatNames[index]);
  return 0;
}

int answer_other(Device &dev, unsigned long request, void *arg)
{
  dev.other.fetch_add(1);
  dev.last_request.store(request);
  dev.last_arg.store(arg);
  std::lock_guard<std::mutex> hold(dev.lock);
  if (dev.other_errno != 0)
    errno = dev.other_errno;
  return dev.other_result;
}

void store_card(Device &dev, const char *card, size_t card_len)
{
  std::lock_guard<std::mutex> hold(dev.lock);
  memset(dev.card, 0, sizeof dev.card);
  memcpy(dev.card, card, card_len < sizeof dev.card ? card_len : sizeof dev.card);
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);

  total_calls.fetch_add(1);
  Device *dev = owned_device(fd);
  if (dev == nullptr)
    return pass_on(fd, request, arg);
  // Like the kernel, the device reads the request as 32 bits.
  switch (static_cast<uint32_t>(request)) {
  case VIDIOC_QUERYCAP:
    return answer_querycap(*dev, static_cast<v4l2_capability *>(arg));
  case VIDIOC_ENUM_FMT:
    return answer_enum_fmt(*dev, static_cast<v4l2_fmtdesc *>(arg));
  default:
    return answer_other(*dev, request, arg);
  }
}

extern "C" int fake_v4l2_open(const char *card, size_t card_len)
{
  int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0)
    return -1;
  if (fd >= kMaxFds) {
    close(fd);
    return -1;
  }
  Device &dev = devices[fd];
  store_card(dev, card, card_len);
  {
    std::lock_guard<std::mutex> hold(dev.lock);
    dev.querycap_errno = 0;
    dev.other_result = 0;
    dev.other_errno = 0;
  }
  dev.querycap.store(0);
  for (auto &by_index : dev.enum_fmt)
    for (auto &n : by_index)
      n.store(0);
  dev.enum_fmt_null.store(0);
  dev.other.store(0);
  dev.last_request.store(0);
  dev.last_arg.store(nullptr);
  dev.owned.store(true, std::memory_order_release);
  return fd;
}

extern "C" void fake_v4l2_close(int fd)
{
  if (Device *dev = owned_device(fd)) {
    dev->owned.store(false, std::memory_order_release);
    close(fd);
  }
}

extern "C" void fake_v4l2_set_card(int fd, const char *card, size_t card_len)
{
  if (Device *dev = owned_device(fd))
    store_card(*dev, card, card_len);
}

extern "C" void fake_v4l2_fail_querycap(int fd, int err)
{
  if (Device *dev = owned_device(fd)) {
    std::lock_guard<std::mutex> hold(dev->lock);
    dev->querycap_errno = err;
  }
}

extern "C" void fake_v4l2_set_other_answer(int fd, int result, int err)
{
  if (Device *dev = owned_device(fd)) {
    std::lock_guard<std::mutex> hold(dev->lock);
    dev->other_result = result;
    dev->other_errno = err;
  }
}

extern "C" FakeV4l2Counts fake_v4l2_counts(int fd)
{
  FakeV4l2Counts counts{};
  if (Device *dev = owned_device(fd)) {
    counts.querycap = dev->querycap.load();
    for (int t = 0; t < kFakeBufTypes; ++t)
      for (int i = 0; i < kFakeIndexBuckets; ++i)
        counts.enum_fmt[t][i] = dev->enum_fmt[t][i].load();
    counts.enum_fmt_null = dev->enum_fmt_null.load();
    counts.other = dev->other.load();
    counts.last_request = dev->last_request.load();
    counts.last_arg = dev->last_arg.load();
  }
  return counts;
}

extern "C" long fake_v4l2_total_calls()
{
  return total_calls.load();
}

extern "C" uint32_t fake_v4l2_format(int index)
{
  return index >= 0 && index < kFakeFormatCount ? kFormats[index] : 0;
}

// With KORVANTA_FAKE_V4L2_PROBE set, the library enumerates the capture formats
// of a few cards while it is loaded, before the program's main and its own
// initialisation: the way a library's constructor would. It calls the first
// ioctl of the process's lookup order, as any library's call would bind.
__attribute__((constructor)) static void probe_at_load()
{
  if (getenv("KORVANTA_FAKE_V4L2_PROBE") == nullptr)
    return;
  auto first = reinterpret_cast<IoctlFn>(dlsym(RTLD_DEFAULT, "ioctl"));
  for (const char *card : {"Cam Link 4K", "Cam Link 4K Pro", "Cam Link"}) {
    int fd = fake_v4l2_open(card, strlen(card));
    int listed = 0;
    int end_errno = 0;
    for (uint32_t index = 0; index < 8; ++index) {
      v4l2_fmtdesc desc{};
      desc.index = index;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (first(fd, VIDIOC_ENUM_FMT, &desc) != 0) {
        end_errno = errno;
        break;
      }
      ++listed;
    }
    long reached = 0;
    FakeV4l2Counts counts = fake_v4l2_counts(fd);
    for (long n : counts.enum_fmt[V4L2_BUF_TYPE_VIDEO_CAPTURE])
      reached += n;
    fprintf(stderr, "probe %s: %d listed, %ld reached the device, end errno %d\n", card, listed, reached, end_errno);
    fake_v4l2_close(fd);
  }
}
