# Cross build for 32-bit Windows with mingw-w64: the one where VEK_CALL is
# __stdcall and the export names must come out undecorated.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VEK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
