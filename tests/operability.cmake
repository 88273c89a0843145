# Operability: bad input refused with a line, every ending names its cause, nothing hangs silently.
if(TARGET srt_test_listener)
  korvanta_add_test(operability_test operability_test.cpp overlay_image_support.cpp TIMEOUT 180)
  target_compile_definitions(operability_test PRIVATE
    SRT_TEST_LISTENER_PATH="$<TARGET_FILE:srt_test_listener>")
  add_dependencies(operability_test srt_test_listener)
else()
  message(STATUS "operability test needs the SRT test listener of the SRT output tests")
endif()

# Overlay configuration input: files that are not regular files, labels with invalid UTF-8.
korvanta_add_test(overlay_config_input_test overlay_config_input_test.cpp overlay_image_support.cpp TIMEOUT 60)
