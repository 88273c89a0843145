# The ioctl filter against the bare system call.
add_executable(v4l2_filter_bench v4l2_filter_bench.cpp ${CMAKE_SOURCE_DIR}/source/v4l2_filter.cpp)
target_include_directories(v4l2_filter_bench PRIVATE ${CMAKE_SOURCE_DIR}/source)
target_link_libraries(v4l2_filter_bench PRIVATE korvanta_ioctl_export)
