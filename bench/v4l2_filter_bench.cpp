// Cost of the process-wide ioctl filter: calls through it against the bare system call, side by side.
#include <chrono>
#include <cstdio>

#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kCalls = 2000000;
constexpr int kRounds = 5;

template <typename F> double best_ns_per_call(F &&call)
{
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i)
      call();
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    if (took.count() / kCalls < best)
      best = took.count() / kCalls;
  }
  return best;
}

} // namespace

int main()
{
  int fds[2];
  if (pipe(fds) != 0)
    return 1;
  int avail = 0;

  // An ordinary request: the filter adds one comparison and an indirect call.
  double filtered = best_ns_per_call([&] { ioctl(fds[0], FIONREAD, &avail); });
  double bare = best_ns_per_call([&] { syscall(SYS_ioctl, fds[0], FIONREAD, &avail); });

  // A capture-format enumeration pays for one extra capability query.
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  double enum_filtered = best_ns_per_call([&] { ioctl(fds[0], VIDIOC_ENUM_FMT, &desc); });
  double enum_bare = best_ns_per_call([&] { syscall(SYS_ioctl, fds[0], VIDIOC_ENUM_FMT, &desc); });

  printf("%-28s %10s %10s %7s\n", "request", "filter ns", "bare ns", "ratio");
  printf("%-28s %10.1f %10.1f %7.2f\n", "FIONREAD", filtered, bare, filtered / bare);
  printf("%-28s %10.1f %10.1f %7.2f\n", "VIDIOC_ENUM_FMT (capture)", enum_filtered, enum_bare,
         enum_filtered / enum_bare);
  return 0;
}
