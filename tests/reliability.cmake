# Reliability tests: the fault matrix of the real binary against the SRT test listener.
if(TARGET srt_test_listener)
  korvanta_add_test(fault_matrix_test fault_matrix_test.cpp TIMEOUT 90)
  target_compile_definitions(fault_matrix_test PRIVATE
    SRT_TEST_LISTENER_PATH="$<TARGET_FILE:srt_test_listener>")
  add_dependencies(fault_matrix_test srt_test_listener)
else()
  message(STATUS "fault matrix test needs the SRT test listener of the SRT output tests")
endif()
