# The sources of the applier core and the files every platform table shares,
# for the top build and the fuzz build (which compiles them a second time
# with sanitizers). Each subsystem folder is globbed so that a new file needs
# no edit here; re-run the configure step after adding one. Needs SP_ROOT.
set(SP_CORE_DIRS core messages container payload delta apply fsutil)
set(SP_CORE_SOURCES)
foreach(dir ${SP_CORE_DIRS})
  file(GLOB dir_sources CONFIGURE_DEPENDS ${SP_ROOT}/${dir}/*.cpp)
  list(APPEND SP_CORE_SOURCES ${dir_sources})
endforeach()
# The command-line reader is a pure function; it lives with the shell but is
# portable and tested on every build.
list(APPEND SP_CORE_SOURCES ${SP_ROOT}/shell/command_line.cpp)

file(GLOB SP_PLATFORM_SHARED CONFIGURE_DEPENDS ${SP_ROOT}/platform/shared_*.cpp)

# The payload's LZMA decoder: the LZMA SDK's LzmaDec.c from Debian's source
# package `lzma`, which scripts/deps.sh fetches into build/debsrc (it is
# never committed), with the core's adapter to it. Compiled as C with the
# SDK's own flags; sp_lzma_decoder(NAME) makes the library that the core
# links.
set(SP_LZMA_SDK "" CACHE PATH "The LZMA SDK's C folder (holds LzmaDec.c)")
if(NOT SP_LZMA_SDK)
  file(GLOB sp_lzma_sdk_dirs ${SP_ROOT}/build/debsrc/lzma-*/C)
  if(NOT sp_lzma_sdk_dirs)
    message(FATAL_ERROR "build/debsrc lacks the lzma source package (LzmaDec.c): run scripts/deps.sh as root")
  endif()
  list(SORT sp_lzma_sdk_dirs)
  list(REVERSE sp_lzma_sdk_dirs)
  list(GET sp_lzma_sdk_dirs 0 sp_lzma_sdk_dir)
  set(SP_LZMA_SDK ${sp_lzma_sdk_dir} CACHE PATH "The LZMA SDK's C folder (holds LzmaDec.c)" FORCE)
endif()
set(SP_LZMA_SOURCES ${SP_LZMA_SDK}/LzmaDec.c ${SP_ROOT}/container/lzma_sdk.c)

function(sp_lzma_decoder name)
  add_library(${name} STATIC ${SP_LZMA_SOURCES})
  target_include_directories(${name} PRIVATE ${SP_ROOT} ${SP_LZMA_SDK})
  # Single-threaded and 16-bit probabilities, the SDK's defaults.
  target_compile_definitions(${name} PRIVATE _7ZIP_ST)
endfunction()
