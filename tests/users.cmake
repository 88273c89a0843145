# Tests of what users get: the examples, the installed package, the man page, the systemd unit, interoperability.
korvanta_add_test(examples_templates_test examples_templates_test.cpp users_support.cpp)
korvanta_add_test(examples_overlay_test examples_overlay_test.cpp users_support.cpp)
korvanta_add_test(examples_test examples_test.cpp users_support.cpp TIMEOUT 120 BUSY_CORE)
korvanta_add_test(interop_test interop_test.cpp users_support.cpp TIMEOUT 120 BUSY_CORE)

# The .deb is built once per ctest run, by a fixture that the package tests
# require; run alone, the test binary builds it itself.
set(KORVANTA_DEB_DIR ${CMAKE_BINARY_DIR}/users-deb)
add_test(NAME users_build_deb
  COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DCONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake
          -DOUT=${KORVANTA_DEB_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/users_build_deb.cmake)
set_tests_properties(users_build_deb PROPERTIES FIXTURES_SETUP korvanta_deb FIXTURES_REQUIRED gst_registry TIMEOUT 180)

korvanta_add_test(users_package_test users_package_test.cpp users_support.cpp FIXTURES_REQUIRED korvanta_deb)
target_compile_definitions(users_package_test PRIVATE
  KORVANTA_VERSION="${PROJECT_VERSION}"
  KORVANTA_DEB_DIR="${KORVANTA_DEB_DIR}"
  KORVANTA_CPACK="${CMAKE_CPACK_COMMAND}"
  KORVANTA_CMAKE="${CMAKE_COMMAND}")
add_dependencies(users_package_test korvanta_man)

# The plain build of the README on a machine without the test libraries.
add_test(NAME users_plain_configure
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DOUT=${CMAKE_BINARY_DIR}/users-plain
          -DGENERATOR=${CMAKE_GENERATOR} -P ${CMAKE_CURRENT_SOURCE_DIR}/users_plain_configure.cmake)
set_tests_properties(users_plain_configure PROPERTIES TIMEOUT 120)
