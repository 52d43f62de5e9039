# Download of a task file against the simulated terminal: ratio to the
# line-time bound, the host's turnaround apart.
if(TARGET vek_sim_lib)
  add_executable(bench_download ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp)
  target_link_libraries(bench_download PRIVATE vek_static vek_sim_lib Threads::Threads)
  target_compile_definitions(bench_download PRIVATE VEK_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/samples")
  target_compile_options(bench_download PRIVATE ${VEK_WARNINGS})
endif()
