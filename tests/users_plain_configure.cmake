# A machine without GTest configures the program alone; asked for the tests, it fails.
#   cmake -DSOURCE=... -DOUT=... -DGENERATOR=... -P users_plain_configure.cmake
# GTest is hidden from each configure with CMAKE_DISABLE_FIND_PACKAGE_GTest,
# as if it were not installed; gstreamer-check stays, so that GTest alone
# decides.
function(configure dir tests)
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${dir} -G ${GENERATOR} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
            -DKORVANTA_BENCH=OFF ${tests}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(result ${result} PARENT_SCOPE)
  set(out "${out}${err}" PARENT_SCOPE)
endfunction()

configure(${OUT}/auto "")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure without GTest failed (${result}):\n${out}")
endif()
if(NOT out MATCHES "Tests not built: they need GTest and gstreamer-check")
  message(FATAL_ERROR "configure without GTest did not say that the tests are not built:\n${out}")
endif()
if(EXISTS ${OUT}/auto/tests)
  message(FATAL_ERROR "configure without GTest made the tests' directory")
endif()

configure(${OUT}/on -DKORVANTA_TESTS=ON)
if(result EQUAL 0)
  message(FATAL_ERROR "configure with KORVANTA_TESTS=ON and without GTest succeeded:\n${out}")
endif()
if(NOT out MATCHES "GTest")
  message(FATAL_ERROR "configure with KORVANTA_TESTS=ON failed, but not for GTest:\n${out}")
endif()
file(REMOVE_RECURSE ${OUT})
