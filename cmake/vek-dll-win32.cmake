# The Windows DLL: vek.dll (no "lib" prefix) whose export table is exactly
# the undecorated names of src/exports/vek.def, on 32-bit (__stdcall) too.
set_target_properties(vek PROPERTIES PREFIX "")
target_sources(vek PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src/exports/vek.def)

if(MINGW)
  # The dllexport directives in the objects would add every 32-bit name a
  # second time as name@N: --kill-at folds them into the .def's names, and
  # the explicit stdcall fixup lets the .def name the undecorated form
  # without a warning per function. The compiler's runtime is linked in, so
  # vek.dll needs only system DLLs beside it.
  target_link_options(vek PRIVATE -static -Wl,--kill-at -Wl,--enable-stdcall-fixup)

  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # With --kill-at ld writes the import library undecorated as well, and
    # 32-bit callers reference _imp__name@N. dlltool reads the decorated
    # names from the objects' export directives and maps each to its
    # undecorated export.
    add_custom_command(TARGET vek POST_BUILD
      COMMAND ${CMAKE_DLLTOOL} --dllname $<TARGET_FILE_NAME:vek> --output-lib $<TARGET_LINKER_FILE:vek>
              --kill-at $<TARGET_OBJECTS:vek_objects>
      COMMAND_EXPAND_LISTS VERBATIM)
  endif()
endif()
