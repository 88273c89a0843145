# Socket groups (KORVANTA_BONDING only): the group options and the members'
# connections against a group listener of the tests' own, and the real
# binary over two links in network namespaces, each shaped with tc.
if(KORVANTA_BONDING)
  add_executable(srt_group_listener srt_group_listener.cpp)
  target_link_libraries(srt_group_listener PRIVATE korvanta_srt)

  # As korvanta_add_test, with the label that the bonding phase of CI selects.
  function(korvanta_add_group_test name timeout)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE korvanta_test_gst korvanta_core PkgConfig::GST_CHECK GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE SRT_GROUP_LISTENER_PATH="$<TARGET_FILE:srt_group_listener>")
    add_dependencies(${name} srt_group_listener korvanta)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "${KORVANTA_TEST_ENV}"
                         FIXTURES_REQUIRED gst_registry LABELS bonding)
  endfunction()

  korvanta_add_group_test(srt_group_test 120 srt_group_test.cpp)
  # The controllers over a group need an encoder: the recorder element stands in for one.
  target_compile_definitions(srt_group_test PRIVATE
    BITRATE_RECORDER_PLUGIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/bitrate-plugins" KORVANTA_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(srt_group_test gstbitraterecorder)
  # End to end through the project's receiver, when it is built.
  if(TARGET korvanta-receiver)
    target_compile_definitions(srt_group_test PRIVATE KORVANTA_RECEIVER_PATH="$<TARGET_FILE:korvanta-receiver>")
    add_dependencies(srt_group_test korvanta-receiver)
  endif()
  korvanta_add_group_test(srt_group_netns_test 900 srt_group_netns_test.cpp)
endif()
