# Shared part of the mingw-w64 toolchain files; VEK_MINGW_TRIPLE is set by
# the including file. The posix-threads flavour is preferred when installed
# (std::thread needs it); the library itself builds with either.
find_program(VEK_MINGW_CC NAMES ${VEK_MINGW_TRIPLE}-gcc-posix ${VEK_MINGW_TRIPLE}-gcc)
find_program(VEK_MINGW_CXX NAMES ${VEK_MINGW_TRIPLE}-g++-posix ${VEK_MINGW_TRIPLE}-g++)
if(NOT VEK_MINGW_CC OR NOT VEK_MINGW_CXX)
  message(FATAL_ERROR "vek: no ${VEK_MINGW_TRIPLE}-gcc/g++ for the Windows cross-build: install the Debian "
                      "package mingw-w64 (scripts/install-deps --windows does)")
endif()
find_program(VEK_MINGW_RC NAMES ${VEK_MINGW_TRIPLE}-windres)
set(CMAKE_C_COMPILER ${VEK_MINGW_CC})
set(CMAKE_CXX_COMPILER ${VEK_MINGW_CXX})
if(VEK_MINGW_RC)
  set(CMAKE_RC_COMPILER ${VEK_MINGW_RC})
endif()

# Libraries and headers from the target's sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VEK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
