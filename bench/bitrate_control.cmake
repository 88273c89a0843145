# Adaptation over an emulated link: korvanta's controllers against a fixed-bitrate sender.
# Run as root: bash bench/bitrate_link.sh [BUILD_DIR] for one run, or
# bash bench/bitrate_link_all.sh [BUILD_DIR] for the set in bench/README.md.
add_executable(bitrate_receiver bitrate_receiver.cpp)
target_link_libraries(bitrate_receiver PRIVATE PkgConfig::SRT)

add_executable(bitrate_delay_relay bitrate_delay_relay.cpp)

# -DKORVANTA_BITRATE_TRACE=ON: the controller writes one "bitrate_trace," line
# per step (inputs, state, limits, rule, values) to standard error, for
# bitrate_link.sh to explain its figures. Off by default; off, the trace code
# is not compiled in.
option(KORVANTA_BITRATE_TRACE "Trace every bitrate controller step on standard error" OFF)
if(KORVANTA_BITRATE_TRACE)
  target_compile_definitions(korvanta_core PRIVATE KORVANTA_BITRATE_TRACE)
endif()
