# Tests of the overlay_foundations unit.
korvanta_add_test(text_util_test text_util_test.cpp TIMEOUT 30)
korvanta_add_test(overlay_config_test overlay_config_test.cpp TIMEOUT 30)
korvanta_add_test(interfaces_test interfaces_test.cpp TIMEOUT 30)

# Runs inside a network namespace that the real-kernel test creates.
add_executable(interfaces_netns_probe interfaces_netns_probe.cpp)
target_link_libraries(interfaces_netns_probe PRIVATE korvanta_core)
korvanta_add_test(interfaces_netns_test interfaces_netns_test.cpp TIMEOUT 60)
target_compile_definitions(interfaces_netns_test PRIVATE
  KORVANTA_NETNS_PROBE="$<TARGET_FILE:interfaces_netns_probe>")
add_dependencies(interfaces_netns_test interfaces_netns_probe)
korvanta_add_test(interfaces_alloc_test interfaces_alloc_test.cpp TIMEOUT 30)
