// Checks that a sampling pass allocates nothing: this executable puts a
// counting front in front of the C library's allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "interfaces.hpp"
#include "test_support.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {
// Building paths, creating files and gtest's own messages allocate too, so calls are counted only
// while this flag is set, which the tests do just around the code they measure.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

// Must not allocate itself, or an allocation would re-enter it through the functions below.
void note()
{
  if (counting.load(std::memory_order_relaxed))
    allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

// A definition in the executable takes precedence over the C library's, so calls made inside
// shared libraries land here as well. It forwards to the __libc_ entry point because calling
// malloc by name would recurse without end.
extern "C" void *malloc(size_t size)
{
  note();
  return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size)
{
  note();
  return __libc_calloc(n, size);
}

extern "C" void *realloc(void *ptr, size_t size)
{
  note();
  return __libc_realloc(ptr, size);
}

extern "C" void *memalign(size_t alignment, size_t size)
{
  note();
  return __libc_memalign(alignment, size);
}

TEST(SamplingAllocation, CounterWorks)
{
  // Guards the check below against a front that never sees anything.
  counting = true;
  allocations = 0;
  void *p = malloc(64);
  // Opening a stream makes the C library allocate internally. Together with the direct malloc that
  // gives at least 2, which shows that calls from within the library are seen too.
  FILE *f = fopen("/proc/self/stat", "r");
  counting = false;
  if (f)
    fclose(f);
  free(p);
  EXPECT_GE(allocations.load(), 2);
}

TEST(SamplingAllocation, PassAllocatesNothing)
{
  registry = NetOverlayRegistry{};
  std::string root = scratch_dir() + "/alloc-sysfs-" + std::to_string(getpid());
  const char *names[] = {"eth0", "eth1", "wlan0", "usb0", "gone0"};
  for (const char *n : names) {
    if (strcmp(n, "gone0") == 0)
      continue; // registered, but its files are missing
    std::filesystem::create_directories(root + "/" + n + "/statistics");
    std::ofstream(root + "/" + n + "/carrier") << (strcmp(n, "usb0") == 0 ? "0\n" : "1\n");
    std::ofstream(root + "/" + n + "/statistics/tx_bytes") << "1000\n";
  }
  for (const char *n : names)
    add_net_overlay_interface(registry, n, n, root.c_str());
  sort_net_overlay_interfaces(registry);
  ASSERT_EQ(registry.net_overlay_interface_count, 5);

  counting = true;
  allocations = 0;
  for (int i = 0; i < 10; ++i)
    sample_net_overlay_interfaces(registry, 1000, root.c_str());
  // Counting stops before the checks, since a failing one builds a message and allocates.
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
  // Of the five names usb0 has carrier 0 and gone0 has no files, which leaves eth0, eth1 and
  // wlan0. The zero above therefore covers the active, the down and the missing case.
  EXPECT_EQ(registry.active_sample_count, 3);

  std::filesystem::remove_all(root);
  registry = NetOverlayRegistry{};
}

TEST(SamplingAllocation, PassOverTheMachinesInterfacesAllocatesNothing)
{
  registry = NetOverlayRegistry{};
  discover_net_overlay_interfaces(registry);
  sort_net_overlay_interfaces(registry);
  counting = true;
  allocations = 0;
  // Without a root argument the pass reads the machine's own interfaces. Their number is unknown
  // here, so only the allocation count is checked.
  sample_net_overlay_interfaces(registry, 1000);
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
  registry = NetOverlayRegistry{};
}
