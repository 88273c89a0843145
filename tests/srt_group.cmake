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
  korvanta_add_group_test(srt_group_netns_test 900 srt_group_netns_test.cpp)
endif()
