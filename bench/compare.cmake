# bench/compare: the C variants of the side-by-side comparison (vek through
# its C API, the bare floor, libserialport). Peers live here only.
add_executable(bench_compare_host ${CMAKE_CURRENT_LIST_DIR}/compare_host.cpp)
target_link_libraries(bench_compare_host PRIVATE vek)
target_compile_options(bench_compare_host PRIVATE ${VEK_WARNINGS})
# The launcher that measures each variant's own peak memory (a process
# keeps its peak across exec, so the driver's would show otherwise).
add_executable(bench_compare_launch ${CMAKE_CURRENT_LIST_DIR}/compare_launch.c)
target_compile_options(bench_compare_launch PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${VEK_WERROR}>:-Werror>)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(LIBSERIALPORT QUIET IMPORTED_TARGET libserialport)
endif()
if(LIBSERIALPORT_FOUND)
  add_executable(bench_compare_sp ${CMAKE_CURRENT_LIST_DIR}/compare_sp.c)
  target_link_libraries(bench_compare_sp PRIVATE PkgConfig::LIBSERIALPORT)
  target_compile_options(bench_compare_sp PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${VEK_WERROR}>:-Werror>)
endif()
if(LIBSERIALPORT_FOUND)
  add_library(bench_compare_modem_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/compare_modem_shim.c)
  set_target_properties(bench_compare_modem_shim PROPERTIES PREFIX "")
  target_link_libraries(bench_compare_modem_shim PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(bench_compare_modem_shim PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${VEK_WERROR}>:-Werror>)
endif()
