# Tests of the interfaces unit: the registry and sampling against a fake sysfs
# tree, the real kernel in network namespaces, and a sampling pass's allocations.
korvanta_add_test(interfaces_test interfaces_test.cpp TIMEOUT 30)

# Runs inside a network namespace that the real-kernel test creates.
add_executable(interfaces_netns_probe interfaces_netns_probe.cpp)
target_link_libraries(interfaces_netns_probe PRIVATE korvanta_core)
korvanta_add_test(interfaces_netns_test interfaces_netns_test.cpp TIMEOUT 60)
target_compile_definitions(interfaces_netns_test PRIVATE
  KORVANTA_NETNS_PROBE="$<TARGET_FILE:interfaces_netns_probe>")
add_dependencies(interfaces_netns_test interfaces_netns_probe)
# It puts its own malloc in front of the C library's, which a sanitizer build owns.
if(NOT KORVANTA_SANITIZER_FLAGS)
  korvanta_add_test(interfaces_alloc_test interfaces_alloc_test.cpp TIMEOUT 30)
endif()
