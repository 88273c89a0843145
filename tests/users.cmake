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

# The README's plain build (no benchmarks) on a machine without GTest or
# gstreamer-check, each hidden in a mount namespace; skipped where no
# namespace can be made. A whole plain build of its own: once per suite is
# enough, so not in the sanitizer builds, whose own trees say nothing more of
# it. Building on a 2-core machine beside the other tests takes minutes.
if(NOT KORVANTA_SANITIZER_FLAGS)
  find_path(KORVANTA_GTEST_INCLUDE_DIR gtest/gtest.h REQUIRED)
  pkg_get_variable(KORVANTA_PKGCONFIG_DIR gstreamer-check-1.0 pcfiledir)
  find_program(BASH_PROGRAM bash REQUIRED)
  add_test(NAME users_plain_build
    COMMAND ${BASH_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/users_plain_build.sh ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/users-plain ${GTest_DIR} ${KORVANTA_GTEST_INCLUDE_DIR} ${KORVANTA_PKGCONFIG_DIR})
  set_tests_properties(users_plain_build PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_GROUPS "cores:1")
endif()
