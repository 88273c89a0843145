# Tests of the srt_output unit: the packer and the watchdog as pure steps,
# connect_srt against a real listener, and the real binary end to end.
add_executable(srt_test_listener srt_test_listener.cpp)
target_link_libraries(srt_test_listener PRIVATE PkgConfig::SRT)

korvanta_add_test(srt_output_test srt_output_test.cpp TIMEOUT 120)
korvanta_add_test(srt_process_test srt_process_test.cpp TIMEOUT 120)
foreach(t srt_output_test srt_process_test)
  target_compile_definitions(${t} PRIVATE
    SRT_TEST_LISTENER_PATH="$<TARGET_FILE:srt_test_listener>")
  add_dependencies(${t} srt_test_listener)
endforeach()
