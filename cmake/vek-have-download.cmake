# VEK_HAVE_DOWNLOAD: the exports define the download functions (the tool's
# download commands and their tests need them).
file(GLOB _vek_export_sources ${CMAKE_SOURCE_DIR}/src/exports/*.cpp)
set(VEK_HAVE_DOWNLOAD OFF)
foreach(_vek_source ${_vek_export_sources})
  file(STRINGS ${_vek_source} _vek_hit REGEX "VEK_Download_File")
  if(_vek_hit)
    set(VEK_HAVE_DOWNLOAD ON)
  endif()
endforeach()
