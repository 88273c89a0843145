# The receiver and the libsrt it is built on: socket groups, so the bonding build only.
if(KORVANTA_BONDING)
  # The group caller that the receiver's tests send with (groups need the static libsrt).
  add_executable(srt_group_caller srt_group_caller.cpp)
  target_link_libraries(srt_group_caller PRIVATE korvanta_srt)

  # korvanta_bonding_test(NAME sources... [TIMEOUT s]): a GoogleTest program of
  # the receiver's, each test labelled bonding so that a CI phase can pick them.
  function(korvanta_bonding_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
    if(NOT ARG_TIMEOUT)
      set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE korvanta_receiver_core korvanta_test_support GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
      KORVANTA_RECEIVER_PATH="$<TARGET_FILE:korvanta-receiver>"
      SRT_GROUP_CALLER_PATH="$<TARGET_FILE:srt_group_caller>"
      KORVANTA_VALGRIND="${KORVANTA_VALGRIND}")
    add_dependencies(${name} korvanta-receiver srt_group_caller)
    korvanta_use_listener(${name})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS bonding ENVIRONMENT "${KORVANTA_TEST_ENV}")
  endfunction()

  # The command line and the pure steps: the destination, the member lines.
  korvanta_bonding_test(receiver_options_test receiver_options_test.cpp TIMEOUT 30)
  # The real receiver against the group caller: byte-exact hand-on over UDP
  # and SRT, refusals, one connection at a time, repeated group endings,
  # members joining and leaving, the signals.
  korvanta_bonding_test(receiver_process_test receiver_process_test.cpp TIMEOUT 180)
  # The same over two namespaced veth links, one of them cut.
  korvanta_bonding_test(receiver_netns_test receiver_netns_test.cpp TIMEOUT 180)

  # Group endings while the peer's TSBPD threads are busy: hung within a few
  # hundred endings before the libsrt fix in patches/libsrt. Each ending has a
  # deadline of its own; the ctest timeout only bounds the whole.
  add_executable(srt_group_teardown_stress srt_group_teardown_stress.cpp)
  target_link_libraries(srt_group_teardown_stress PRIVATE korvanta_srt)
  add_test(NAME srt_group_teardown_stress COMMAND srt_group_teardown_stress 400 10000)
  set_tests_properties(srt_group_teardown_stress PROPERTIES TIMEOUT 240 LABELS bonding)
endif()
