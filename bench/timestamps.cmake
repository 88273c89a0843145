# Per-buffer cost of the timestamp probes. It drives the elements with
# GstHarness, so it is built only where gstreamer-check is installed.
pkg_check_modules(GST_CHECK_BENCH QUIET IMPORTED_TARGET gstreamer-check-1.0)
if(GST_CHECK_BENCH_FOUND)
  add_executable(timestamps_bench timestamps_bench.cpp)
  target_link_libraries(timestamps_bench PRIVATE korvanta_core PkgConfig::GST_CHECK_BENCH)
else()
  message(STATUS "timestamps_bench not built: it needs gstreamer-check")
endif()
