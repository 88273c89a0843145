# Benchmarks of the status overlay: render cost of both layouts. Run: build/bench/overlay_render_bench
add_executable(overlay_render_bench overlay_render_bench.cpp)
target_link_libraries(overlay_render_bench PRIVATE korvanta_core)

# The statistics text on a textoverlay: the driver beside the text set on every step.
# Run: build/bench/text_overlay_bench [SECONDS] [WIDTHxHEIGHT]
add_executable(text_overlay_bench text_overlay_bench.cpp)
target_link_libraries(text_overlay_bench PRIVATE korvanta_core)
