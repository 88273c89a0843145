# Tests of the lifecycle unit: command line, pipeline file, shutdown paths.
korvanta_add_test(lifecycle_test lifecycle_test.cpp)
target_compile_definitions(lifecycle_test PRIVATE KORVANTA_VALGRIND="${KORVANTA_VALGRIND}")
