# Benchmark of the SRT output: korvanta's sender against gst-launch-1.0 with
# srtsink, side by side on the same live pipeline. Run by hand (or with the
# bench_srt_output target); never part of ctest.
add_custom_target(bench_srt_output
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/srt_sender_cpu.sh $<TARGET_FILE:korvanta>
  DEPENDS korvanta
  USES_TERMINAL)
