# Tests of the status file: its JSON read back with a JSON parser, in-process and while the real binary streams.
pkg_check_modules(JSON_GLIB REQUIRED IMPORTED_TARGET json-glib-1.0)
korvanta_add_test(status_file_test status_file_test.cpp TIMEOUT 30)
target_link_libraries(status_file_test PRIVATE PkgConfig::JSON_GLIB)
korvanta_add_test(status_file_process_test status_file_process_test.cpp TIMEOUT 120)
target_link_libraries(status_file_process_test PRIVATE PkgConfig::JSON_GLIB)
korvanta_use_listener(status_file_process_test)
target_compile_definitions(status_file_process_test PRIVATE
  BITRATE_RECORDER_PLUGIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/bitrate-plugins")
add_dependencies(status_file_process_test gstbitraterecorder)
