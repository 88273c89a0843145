// Capture device workaround: the process's own ioctl, exported by the executable.
#pragma once

#include <cstdint>

// Declares the ioctl that v4l2_filter.cpp defines. The link of the executable
// must export it (and nothing else), so that the libraries and plug-ins of the
// process bind their ioctl calls to it instead of to the C library's.
#include <sys/ioctl.h>

// The requests involved, as the kernel's V4L2 interface numbers them.
constexpr uint32_t kVidiocEnumFmt = 0xC0405602u;
constexpr uint32_t kVidiocQuerycap = 0x80685600u;
constexpr uint32_t kBufTypeVideoCapture = 1;

// Devices whose card name starts with this offer only their first capture format.
constexpr char kFilteredCardPrefix[] = "Cam Link 4K";
