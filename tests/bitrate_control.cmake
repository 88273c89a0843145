# Tests of the bitrate_control unit.

# A pass-through element with a "bitrate" property that logs every write, so
# that a process-level test can see what the real binary wrote to its encoder.
pkg_check_modules(GST_BASE REQUIRED IMPORTED_TARGET gstreamer-base-1.0)
add_library(gstbitraterecorder MODULE bitrate_recorder_element.cpp)
target_compile_definitions(gstbitraterecorder PRIVATE KORVANTA_RECORDER_PLUGIN)
target_link_libraries(gstbitraterecorder PRIVATE PkgConfig::GST_BASE)
set_target_properties(gstbitraterecorder PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bitrate-plugins)
# Two more with the rate of the hardware encoders: "bps" (MPP) and
# "extra-controls" (V4L2 memory-to-memory), each without "bitrate".
add_library(gstraterecorders MODULE rate_recorder_elements.cpp)
target_compile_definitions(gstraterecorders PRIVATE KORVANTA_RECORDER_PLUGIN)
target_link_libraries(gstraterecorders PRIVATE PkgConfig::GST_BASE)
set_target_properties(gstraterecorders PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bitrate-plugins)

# The decision step, the settings file and the encoder lookup, in-process.
korvanta_add_test(bitrate_control_test bitrate_control_test.cpp bitrate_recorder_element.cpp rate_recorder_elements.cpp
                  TIMEOUT 60)
target_link_libraries(bitrate_control_test PRIVATE PkgConfig::GST_BASE)

# The real binary: settings file messages, first write, SIGHUP reload, the
# controller over a real SRT connection.
korvanta_add_test(bitrate_process_test bitrate_process_test.cpp TIMEOUT 120)
target_compile_definitions(bitrate_process_test PRIVATE
  BITRATE_RECORDER_PLUGIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/bitrate-plugins")
add_dependencies(bitrate_process_test gstbitraterecorder gstraterecorders)

# The step of the delivery controller over made-up links and a recorded run.
korvanta_add_test(delivery_control_test delivery_control_test.cpp TIMEOUT 60)

include(${CMAKE_SOURCE_DIR}/cmake/link_sim.cmake)

# The simulator itself, with a fixed-rate stand-in for the controller.
korvanta_add_test(link_sim_test link_sim_test.cpp TIMEOUT 60)
target_link_libraries(link_sim_test PRIVATE korvanta_link_sim)

# The delivery controller against the simulated link, in a closed loop: outcomes, not steps.
korvanta_add_test(delivery_closed_loop_test delivery_closed_loop_test.cpp TIMEOUT 60)
target_link_libraries(delivery_closed_loop_test PRIVATE korvanta_link_sim)
