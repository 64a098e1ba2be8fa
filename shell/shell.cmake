# The Windows program: patch-stub.exe, the applier that a patch executable
# starts with (the container is appended to a copy of it). Included by the
# top CMakeLists for Windows builds. The i686 build (build/win32) is the one
# that ships and the one the end-to-end tests run under 32-bit Wine; the
# test builds (build/win32-tests, build/win64) add the test driver and the
# fixture writer built here, so that the x86_64 build can stand in where
# 32-bit programs do not run.

set(SELFPATCH_LINK_SITE "http://www.example.com" CACHE STRING
    "Scheme and host of the maker's web site that the window's links open")

# The stub has to stay small: compile the applier core for size and let the
# linker drop what the stub never calls.
set(SP_STUB_SIZE_FLAGS -Os -ffunction-sections -fno-asynchronous-unwind-tables)
# Where nothing but the stub links the core (the shipping build, configured
# without tests), across the whole program too: link-time optimisation
# makes it about 3 KiB smaller. The message texts are inline variables,
# which the linker's LTO plugin misnames on PE ("no symbol for section");
# they are data only, so that file stays out of it.
set(SP_STUB_LTO_LINK)
if(NOT SELFPATCH_TESTS)
  list(APPEND SP_STUB_SIZE_FLAGS -flto)
  set(SP_STUB_LTO_LINK -flto)
  set_source_files_properties(${SP_ROOT}/messages/messages.cpp
    PROPERTIES COMPILE_OPTIONS -fno-lto)
endif()
foreach(lib selfpatch_core selfpatch_platform selfpatch_lzma_decoder)
  target_compile_options(${lib} PRIVATE ${SP_STUB_SIZE_FLAGS})
endforeach()

# windres gets the resource script on its own: the project's warning flags
# apply to C++ sources only.
set(SP_STUB_RES ${CMAKE_CURRENT_BINARY_DIR}/patch_stub_res.o)
add_custom_command(
  OUTPUT ${SP_STUB_RES}
  COMMAND ${CMAKE_RC_COMPILER} -I ${SP_ROOT} -O coff
          -i ${SP_ROOT}/shell/patch_stub.rc -o ${SP_STUB_RES}
  DEPENDS ${SP_ROOT}/shell/patch_stub.rc ${SP_ROOT}/shell/patchicon.ico
          ${SP_ROOT}/shell/patch_stub.manifest
  COMMENT "Compiling the stub's resources"
  VERBATIM)

add_executable(patch-stub WIN32
  ${SP_ROOT}/shell/main.cpp
  ${SP_ROOT}/shell/window.cpp
  ${SP_ROOT}/shell/links.cpp
  ${SP_ROOT}/shell/wide_ui.cpp
  ${SP_ROOT}/shell/stub_crc32.cpp
  ${SP_STUB_RES})
sp_target_defaults(patch-stub)
target_compile_options(patch-stub PRIVATE ${SP_STUB_SIZE_FLAGS}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics)
target_compile_definitions(patch-stub PRIVATE
  SP_LINK_SITE="${SELFPATCH_LINK_SITE}")
# The core's reference to libz.a stays on the link line but draws nothing
# from it: the inflater is the core's own and stub_crc32 defines crc32.
target_link_libraries(patch-stub PRIVATE
  selfpatch_core selfpatch_platform
  comdlg32 gdi32 user32 advapi32 kernel32)
# Linked by the C driver: the applier uses no part of the C++ runtime, and
# libstdc++ must not creep in. Subsystem version 4.0 so that Windows 95/98
# and NT 4 load it.
set_target_properties(patch-stub PROPERTIES LINKER_LANGUAGE C)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(SP_STUB_ENTRY _StubStart@0)
else()
  set(SP_STUB_ENTRY StubStart)
endif()
# No relocations: an executable is always loaded at its preferred base on
# the systems the stub is for, and they cost space.
target_link_options(patch-stub PRIVATE
  -static -s -Os ${SP_STUB_LTO_LINK} -mwindows -nostartfiles -Wl,--entry=${SP_STUB_ENTRY}
  -Wl,--gc-sections -Wl,--disable-dynamicbase -Wl,--disable-reloc-section
  -Wl,--major-subsystem-version,4 -Wl,--minor-subsystem-version,0
  -Wl,--major-os-version,4 -Wl,--minor-os-version,0)

# --- End-to-end test tools, of the same width as the stub they drive ----------
# The i686 ones drive the shipping stub; the x86_64 ones drive the x86_64
# build where the kernel runs no 32-bit programs (or only emulated, too slowly
# for a whole suite).
if(SELFPATCH_TESTS)
  add_executable(shell_e2e_driver ${SP_ROOT}/tests/shell_e2e/driver.cpp)
  sp_target_defaults(shell_e2e_driver)
  target_link_libraries(shell_e2e_driver PRIVATE user32 gdi32 advapi32 shell32
    kernel32)
  target_link_options(shell_e2e_driver PRIVATE -static)

  if(TARGET selfpatch_writer)
    add_executable(shell_e2e_fixtures ${SP_ROOT}/tests/shell_e2e/fixtures.cpp)
    sp_target_defaults(shell_e2e_fixtures)
    target_link_libraries(shell_e2e_fixtures PRIVATE selfpatch_writer
      selfpatch_core selfpatch_platform ${SP_ZLIB})
    target_link_options(shell_e2e_fixtures PRIVATE -static)
  endif()
endif()
