# The status file's cost per second of a run against the status line alone.
# Run: build/bench/status_file_bench [FOLDER] [ROUNDS]
add_executable(status_file_bench status_file_bench.cpp)
target_link_libraries(status_file_bench PRIVATE korvanta_core)
