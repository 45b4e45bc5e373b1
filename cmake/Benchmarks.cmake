# Timings live here, never in the test suite, so the tests stay fast and deterministic.
find_package (benchmark REQUIRED)
file (GLOB PLEXA_BENCH_SOURCES CONFIGURE_DEPENDS bench/*.cpp)
add_executable (plexa_bench ${PLEXA_BENCH_SOURCES})
target_link_libraries (plexa_bench PRIVATE plexa_engine plexa_warnings benchmark::benchmark)
# BatchJobsBench times the built program itself.
target_compile_definitions (plexa_bench PRIVATE PLEXA_BATCH_EXECUTABLE="$<TARGET_FILE:plexa-batch>")
add_dependencies (plexa_bench plexa-batch)

# The window's preflight path in-process: a benchmark of its own, since it links the window code.
add_executable (plexa_window_bench bench/window/WindowPreflightBench.cpp)
target_link_libraries (plexa_window_bench PRIVATE plexa_app plexa_warnings benchmark::benchmark)
target_compile_definitions (plexa_window_bench PRIVATE PLEXA_BATCH_EXECUTABLE="$<TARGET_FILE:plexa-batch>")
add_dependencies (plexa_window_bench plexa-batch)
