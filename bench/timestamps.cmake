# Per-buffer cost of the timestamp probes.
pkg_check_modules(GST_CHECK_BENCH REQUIRED IMPORTED_TARGET gstreamer-check-1.0)
add_executable(timestamps_bench timestamps_bench.cpp)
target_link_libraries(timestamps_bench PRIVATE korvanta_core PkgConfig::GST_CHECK_BENCH)
