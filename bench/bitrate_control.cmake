# Adaptation over an emulated link: korvanta's controllers against a fixed-bitrate sender.
# Run as root: bash bench/bitrate_link.sh [BUILD_DIR] for one run, or
# bash bench/bitrate_link_all.sh [BUILD_DIR] for the set in bench/README.md.
add_executable(bitrate_receiver bitrate_receiver.cpp)
target_link_libraries(bitrate_receiver PRIVATE PkgConfig::SRT)

# The trace-driven bottleneck of the relay and the synthetic cellular
# trace, in a library that their tests link too.
add_library(bench_trace STATIC trace_link.cpp cellular_model.cpp)
target_include_directories(bench_trace PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_executable(bitrate_delay_relay bitrate_delay_relay.cpp)
target_link_libraries(bitrate_delay_relay PRIVATE bench_trace)

# -DKORVANTA_BITRATE_TRACE=ON (the option is the top level's): the controller
# writes one "bitrate_trace," line per step (inputs, state, limits, rule,
# values) to standard error, for bitrate_link.sh to explain its figures. Off,
# the trace code is not compiled in.
if(KORVANTA_BITRATE_TRACE)
  target_compile_definitions(korvanta_core PRIVATE KORVANTA_BITRATE_TRACE)
endif()

# Synthetic cellular capacity traces for bitrate_link.sh's -s synth:SEED.
add_executable(cellular_trace cellular_trace.cpp)
target_link_libraries(cellular_trace PRIVATE bench_trace)

# The saturating flood with which bitrate_link.sh -c flood measures how
# faithfully the link follows a trace.
add_executable(udp_flood udp_flood.cpp)

# The trace set and the step schedules on the simulated link, the real
# delivery controller beside a fixed rate, in seconds: build/bench/delivery_sim.
include(${CMAKE_SOURCE_DIR}/cmake/link_sim.cmake)
find_package(Threads REQUIRED)
add_executable(delivery_sim delivery_sim.cpp)
target_link_libraries(delivery_sim PRIVATE korvanta_link_sim korvanta_core Threads::Threads)
target_compile_definitions(delivery_sim PRIVATE KORVANTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# One delivery controller step against one buffer controller step, replayed
# from a simulated cellular run: build/bench/delivery_step_bench.
add_executable(delivery_step_bench delivery_step_bench.cpp)
target_link_libraries(delivery_step_bench PRIVATE korvanta_link_sim korvanta_core)

# Their tests, with the project's other tests; GTest's targets are known
# only in the directory that finds it.
if(korvanta_build_tests)
  find_package(GTest REQUIRED)
  korvanta_add_test(trace_link_test ${CMAKE_SOURCE_DIR}/tests/trace_link_test.cpp WITHOUT_CORE TIMEOUT 30)
  target_link_libraries(trace_link_test PRIVATE bench_trace)
  korvanta_add_test(cellular_trace_test ${CMAKE_SOURCE_DIR}/tests/cellular_trace_test.cpp WITHOUT_CORE TIMEOUT 30)
  target_link_libraries(cellular_trace_test PRIVATE bench_trace)
endif()
