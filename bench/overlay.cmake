# Benchmarks of the status overlay: render cost of both layouts. Run: build/bench/overlay_render_bench
add_executable(overlay_render_bench overlay_render_bench.cpp)
target_link_libraries(overlay_render_bench PRIVATE korvanta_core)
