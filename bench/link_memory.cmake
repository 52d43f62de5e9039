# The memory of a link, made and with its port open (docs/scaling.md).
add_executable(bench_link_memory ${CMAKE_CURRENT_LIST_DIR}/link_memory.c)
target_link_libraries(bench_link_memory PRIVATE vek)
target_compile_options(bench_link_memory PRIVATE ${VEK_WARNINGS})
