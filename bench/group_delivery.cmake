# Two traces at once over a simulated socket group, the group's delivery
# controller in broadcast and backup against each link alone, in seconds:
# build/bench/delivery_group_sim. bench/group_trace.sh is the same over
# namespaced links with the real sender and receiver.
include(${CMAKE_SOURCE_DIR}/cmake/link_sim.cmake)
find_package(Threads REQUIRED)
add_executable(delivery_group_sim delivery_group_sim.cpp)
target_link_libraries(delivery_group_sim PRIVATE korvanta_link_sim korvanta_core Threads::Threads)
target_compile_definitions(delivery_group_sim PRIVATE KORVANTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# The listener of bench/group_trace.sh: groups need the static libsrt.
if(KORVANTA_BONDING)
  add_executable(group_receiver group_receiver.cpp)
  target_link_libraries(group_receiver PRIVATE korvanta_srt)
endif()
