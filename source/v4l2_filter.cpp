// Capture device workaround: the process's ioctl, which trims one device's format list.
#include "v4l2_filter.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <dlfcn.h>
#include <linux/videodev2.h>

static_assert(kVidiocEnumFmt == VIDIOC_ENUM_FMT);
static_assert(kVidiocQuerycap == VIDIOC_QUERYCAP);
static_assert(kBufTypeVideoCapture == V4L2_BUF_TYPE_VIDEO_CAPTURE);

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

constexpr size_t kFilteredCardPrefixLength = sizeof kFilteredCardPrefix - 1;
static_assert(kFilteredCardPrefixLength <= sizeof v4l2_capability::card);

// next ioctl: the one after the executable in the lookup order, found on the
// first call and kept for the life of the process; read from any thread.
// Constant-initialised, so a call made from a library's constructor, before
// this file's own initialisation could run, already finds it in order.
constinit std::atomic<IoctlFn> orig_ioctl{nullptr};

// Threads whose first calls race may each do the lookup; dlsym gives every one
// of them the same function, so the stores agree and no lock is needed (a lock
// would be one more thing that a very early or re-entered call could trip on).
IoctlFn next_ioctl()
{
  IoctlFn fn = orig_ioctl.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    if (fn != nullptr)
      orig_ioctl.store(fn, std::memory_order_release);
  }
  return fn;
}

int pass_on(int fd, unsigned long request, void *arg)
{
  IoctlFn fn = next_ioctl();
  if (fn == nullptr) {
    // The C library always provides one; should it ever be missing, the call
    // fails the way an unimplemented system call does.
    errno = ENOSYS;
    return -1;
  }
  return fn(fd, request, arg);
}

// True when the enumeration asks for a later capture format of the device that
// must offer only its first one. The device is asked for its name every time:
// a descriptor number is reused after close, so nothing is remembered per fd.
bool hides_format(int fd, const v4l2_fmtdesc &desc)
{
  const uint32_t type = desc.type;
  const uint32_t index = desc.index;
  if (type != kBufTypeVideoCapture)
    return false;

  v4l2_capability cap{};
  // The query is ours, not the caller's: whatever errno it leaves must not
  // show through a call that is then passed on.
  const int saved_errno = errno;
  const bool queried = pass_on(fd, kVidiocQuerycap, &cap) == 0;
  errno = saved_errno;

  return queried && index != 0 &&
         strncmp(reinterpret_cast<const char *>(cap.card), kFilteredCardPrefix, kFilteredCardPrefixLength) == 0;
}

} // namespace

// Runs on whatever thread calls it, the capture source's streaming thread
// included, so the common path is one comparison and the kept function.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);

  // The kernel reads the request as 32 bits; so does the filter, so that a
  // request that went through a sign-extending int still counts. A null
  // argument is left to the device, which answers EFAULT.
  if (static_cast<uint32_t>(request) == kVidiocEnumFmt && arg != nullptr &&
      hides_format(fd, *static_cast<const v4l2_fmtdesc *>(arg))) {
    errno = EINVAL;
    return -1;
  }
  return pass_on(fd, request, arg);
}
