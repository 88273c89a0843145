# The simulated SRT link that drives a delivery controller in simulated time, for the tests and the benchmarks.
# The trace bottleneck and the synthetic cellular trace are compiled in: the
# benchmarks, which have them as a library of their own, may be off, and the
# tests come first.
if(NOT TARGET korvanta_link_sim)
  add_library(korvanta_link_sim STATIC ${CMAKE_SOURCE_DIR}/tests/link_sim.cpp ${CMAKE_SOURCE_DIR}/tests/link_sim_group.cpp
    ${CMAKE_SOURCE_DIR}/bench/trace_link.cpp ${CMAKE_SOURCE_DIR}/bench/cellular_model.cpp)
  target_include_directories(korvanta_link_sim PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(korvanta_link_sim PUBLIC korvanta_core)
endif()
