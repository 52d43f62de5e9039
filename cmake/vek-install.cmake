# Installation: the shared library (with its SONAME), the public header, a
# CMake package (find_package(vek) -> vek::vek), a pkg-config file, the CLI,
# the simulated terminal and their manual pages; CPack makes a .deb of it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vek)

# The build keeps its debug information (RelWithDebInfo by default), but what
# is installed is stripped, as if `cmake --install --strip` had been given:
# the tool would otherwise be tens of MB. -DVEK_INSTALL_STRIP=OFF keeps it.
option(VEK_INSTALL_STRIP "Strip the installed binaries" ON)
if(VEK_INSTALL_STRIP)
  install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()" ALL_COMPONENTS)
endif()

install(TARGETS vek EXPORT vekTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vek/vek.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vek COMPONENT development)

install(EXPORT vekTargets NAMESPACE vek:: DESTINATION ${VEK_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/vekConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/vekConfig.cmake
  INSTALL_DESTINATION ${VEK_CMAKE_DIR})
# 0.x releases make no promise between minor versions.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vekConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vekConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/vekConfigVersion.cmake
  DESTINATION ${VEK_CMAKE_DIR} COMPONENT development)

# vek.pc names its prefix relative to its own folder, so the installed tree
# can be moved (dpkg -x into any folder) and still be found.
set(VEK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VEK_PC_TO_PREFIX /${VEK_PC_DIR} /)
string(REGEX REPLACE "/$" "" VEK_PC_TO_PREFIX "${VEK_PC_TO_PREFIX}")
set(VEK_PC_PREFIX "\${pcfiledir}/${VEK_PC_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VEK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VEK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/vek.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vek.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vek.pc DESTINATION ${VEK_PC_DIR} COMPONENT development)

# Manual pages go in compressed where gzip is at hand (as Debian's policy
# has them; man reads both).
find_program(VEK_GZIP gzip)
function(vek_install_man page)
  if(VEK_GZIP)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND ${VEK_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page} > ${out}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}
      VERBATIM)
    set_property(GLOBAL APPEND PROPERTY VEK_MAN_OUTPUTS ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  else()
    install(FILES docs/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
endfunction()

if(TARGET vek-cli)
  install(TARGETS vek-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  vek_install_man(vek.1)
endif()
if(TARGET vek-sim)
  install(TARGETS vek-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  vek_install_man(vek-sim.1)
endif()
get_property(VEK_MAN_OUTPUTS GLOBAL PROPERTY VEK_MAN_OUTPUTS)
add_custom_target(vek_man ALL DEPENDS ${VEK_MAN_OUTPUTS})

# The Python package with the library inside it, ready for
# `pip install <build>/python-package`: the binding then needs neither
# VEK_LIBRARY nor an installed library.
if(NOT WIN32)
  set(VEK_PY_STAGE ${CMAKE_CURRENT_BINARY_DIR}/python-package)
  add_custom_target(vek_python_package
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VEK_PY_STAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VEK_PY_STAGE}/vek
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/python/pyproject.toml
            ${CMAKE_CURRENT_SOURCE_DIR}/python/README.md ${VEK_PY_STAGE}/
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_SOURCE_DIR}/python/vek ${VEK_PY_STAGE}/vek
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_SOURCE_DIR}/python/build_backend
            ${VEK_PY_STAGE}/build_backend
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VEK_PY_STAGE}/vek/__pycache__ ${VEK_PY_STAGE}/build_backend/__pycache__
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vek> ${VEK_PY_STAGE}/vek/$<TARGET_SONAME_FILE_NAME:vek>
    DEPENDS vek
    COMMENT "Python package with libvek in ${VEK_PY_STAGE}"
    VERBATIM)
  # The same as a wheel (for this platform), in ${VEK_PY_STAGE}/dist.
  if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    add_custom_target(vek_python_wheel
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${VEK_PY_STAGE}/dist
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VEK_PY_STAGE}/dist
      COMMAND ${Python3_EXECUTABLE} -c
              "import sys; sys.path.insert(0, 'build_backend'); import vek_build; print(vek_build.build_wheel('dist'))"
      WORKING_DIRECTORY ${VEK_PY_STAGE}
      DEPENDS vek_python_package
      COMMENT "Python wheel with libvek in ${VEK_PY_STAGE}/dist"
      VERBATIM)
  endif()
endif()

# ---- .deb ----
set(CPACK_PACKAGE_NAME vek)
set(CPACK_PACKAGE_VENDOR "vek")
set(CPACK_PACKAGE_CONTACT "vek maintainers <vek@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host library, CLI and simulated terminal for a barcode data-collection terminal")
set(CPACK_PACKAGE_DESCRIPTION
  "vek talks to a barcode data-collection terminal on a serial line or an RS-485\nmulti-drop line: the library (libvek.so and vek/vek.h, with CMake and pkg-config\nfiles), the vek command-line tool and the vek-sim simulated terminal.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# dpkg-shlibdeps is not needed to build; the dependencies are the C/C++
# runtime, and the database clients the vek tool was built with (--into).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
if(VEK_HAVE_SQLITE)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libsqlite3-0")
endif()
if(VEK_HAVE_POSTGRESQL)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libpq5")
endif()
# A shlibs file, and the ldconfig trigger that makes the library known to
# the loader as soon as the package is installed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
