// The control interface of the fake V4L2 capture device that tests preload.
#pragma once

#include <cstddef>
#include <cstdint>

// What reached the device through ioctl, per descriptor.
constexpr int kFakeBufTypes = 16;     // V4L2 buffer types are 1 to 14
constexpr int kFakeIndexBuckets = 4;  // indexes 0, 1, 2 and "3 or more"
constexpr int kFakeFormatCount = 3;

struct FakeV4l2Counts {
  long querycap;
  long enum_fmt[kFakeBufTypes][kFakeIndexBuckets];
  long enum_fmt_null;  // VIDIOC_ENUM_FMT without a record
  long other;          // any other request
  unsigned long last_request;  // as the caller passed it, all bits
  void *last_arg;
};

// The library is not linked but preloaded, so a test finds these with
// dlsym(RTLD_DEFAULT, ...) and the declarations serve for their types.
extern "C" {
// A new descriptor owned by the device, with the first card_len bytes of card
// (at most 32) as its card name. Returns -1 when none could be made.
int fake_v4l2_open(const char *card, size_t card_len);
void fake_v4l2_close(int fd);
void fake_v4l2_set_card(int fd, const char *card, size_t card_len);
// err 0 answers VIDIOC_QUERYCAP; any other value fails it with that errno.
void fake_v4l2_fail_querycap(int fd, int err);
// The answer to any request other than VIDIOC_QUERYCAP and VIDIOC_ENUM_FMT.
void fake_v4l2_set_other_answer(int fd, int result, int err);
FakeV4l2Counts fake_v4l2_counts(int fd);
// Every ioctl call that reached the library, for any descriptor.
long fake_v4l2_total_calls();
// The pixel format of entry index of the device's capture list.
uint32_t fake_v4l2_format(int index);
}
