# Sending cost of the SRT output: korvanta against gst-launch-1.0 with srtsink
# and srt-live-transmit, each alone on the same two cores, CPU per delivered
# MB from each thread's schedstat. Run by hand (bash bench/srt_sender_cpu.sh,
# or the bench_srt_output target); never part of ctest.
add_executable(ts_udp_feeder ts_udp_feeder.cpp)
add_executable(ts_continuity_check ts_continuity_check.cpp)
add_executable(srt_file_receiver srt_file_receiver.cpp)
target_link_libraries(srt_file_receiver PRIVATE PkgConfig::SRT)

add_custom_target(bench_srt_output
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/srt_sender_cpu.sh -b ${CMAKE_BINARY_DIR}
  DEPENDS korvanta ts_udp_feeder ts_continuity_check srt_file_receiver
  USES_TERMINAL)
