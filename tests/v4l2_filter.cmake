# Tests of the v4l2_filter unit: the exported ioctl against a fake capture
# device preloaded behind it, and the dynamic symbols of the built programs.
find_package(Threads REQUIRED)

# The fake device defines ioctl as well: preloaded, it comes after the
# program's filter and before the C library in the lookup order.
add_library(v4l2_fake_device SHARED v4l2_fake_device.cpp)
target_include_directories(v4l2_fake_device PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(v4l2_fake_device PRIVATE ${CMAKE_DL_LIBS})

# A program with korvanta's filter and export rule that calls ioctl itself.
korvanta_add_test(v4l2_filter_test v4l2_filter_test.cpp ${CMAKE_SOURCE_DIR}/source/v4l2_filter.cpp
                  WITHOUT_CORE OWN_MAIN TIMEOUT 60 ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:v4l2_fake_device>")
target_include_directories(v4l2_filter_test PRIVATE ${CMAKE_SOURCE_DIR}/source)
target_link_libraries(v4l2_filter_test PRIVATE korvanta_ioctl_export Threads::Threads)
add_dependencies(v4l2_filter_test v4l2_fake_device)

korvanta_add_test(v4l2_export_test v4l2_export_test.cpp TIMEOUT 60)
target_compile_definitions(v4l2_export_test PRIVATE
  V4L2_FILTER_TEST_BIN="$<TARGET_FILE:v4l2_filter_test>"
  V4L2_FAKE_DEVICE_LIB="$<TARGET_FILE:v4l2_fake_device>")
add_dependencies(v4l2_export_test v4l2_filter_test v4l2_fake_device)
