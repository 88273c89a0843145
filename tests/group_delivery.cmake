# The delivery controller over a socket group: its step over made-up member
# readings, and in a closed loop over simulated links (tests/link_sim_group),
# one bottleneck each. Neither needs libsrt's groups, so both run in every build.
korvanta_add_test(group_delivery_test group_delivery_test.cpp TIMEOUT 60)
include(${CMAKE_SOURCE_DIR}/cmake/link_sim.cmake)
korvanta_add_test(group_delivery_closed_loop_test group_delivery_closed_loop_test.cpp TIMEOUT 120)
target_link_libraries(group_delivery_closed_loop_test PRIVATE korvanta_link_sim)
