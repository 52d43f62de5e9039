# The 25 ms gaps of a paced write: measured length and CPU per gap.
add_executable(bench_delay ${CMAKE_CURRENT_LIST_DIR}/delay_bench.cpp)
target_link_libraries(bench_delay PRIVATE vek_static)
target_include_directories(bench_delay PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(bench_delay PRIVATE ${VEK_WARNINGS})
