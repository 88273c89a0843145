# Adaptation over an emulated link: korvanta against a fixed-bitrate sender.
# Run as root: bash bench/bitrate_link.sh [BUILD_DIR]  (see the script).
add_executable(bitrate_receiver bitrate_receiver.cpp)
target_link_libraries(bitrate_receiver PRIVATE PkgConfig::SRT)

add_executable(bitrate_delay_relay bitrate_delay_relay.cpp)
