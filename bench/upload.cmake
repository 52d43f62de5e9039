# Upload to a file against the simulated terminal: ratio to the line-time
# bound and CPU per field.
if(TARGET vek_sim_lib)
  add_executable(bench_upload ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cpp)
  target_link_libraries(bench_upload PRIVATE vek_static vek_sim_lib Threads::Threads)
  target_include_directories(bench_upload PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(bench_upload PRIVATE ${VEK_WARNINGS})
endif()
