# The maker, a folder per stage a release passes through (walk, sources,
# match, encode, write), on top of the writer library (maker/write/format,
# built on its own for the tests). cli/cmd_make.cpp drives it. Built for the
# host and, as part of selfpatch.exe, for x86_64 Windows, where
# libdivsufsort, zopfli and liblzma come from their Debian source packages
# built by scripts/build.sh (SP_MINGW_LIBS).
set(SP_MAKER_STAGES walk sources match encode write)
set(SP_MAKER_GLOBS ${SP_ROOT}/maker/*.cpp)
foreach(stage ${SP_MAKER_STAGES})
  list(APPEND SP_MAKER_GLOBS ${SP_ROOT}/maker/${stage}/*.cpp)
endforeach()
file(GLOB SP_MAKER_SOURCES CONFIGURE_DEPENDS ${SP_MAKER_GLOBS})
find_package(Threads REQUIRED)
if(SP_WINDOWS)
  set(SP_DIVSUFSORT ${SP_MINGW_LIBS}/lib/libdivsufsort.a)
  set(SP_ZOPFLI ${SP_MINGW_LIBS}/lib/libzopfli.a)
  set(SP_LIBLZMA ${SP_MINGW_LIBS}/lib/liblzma.a)
  set(SP_MAKER_INCLUDES ${SP_MINGW_LIBS}/include)
else()
  find_library(SP_DIVSUFSORT divsufsort REQUIRED)
  find_library(SP_ZOPFLI zopfli PATHS /usr/lib REQUIRED)
  find_library(SP_LIBLZMA lzma REQUIRED)
  set(SP_MAKER_INCLUDES /usr/include/x86_64-linux-gnu)
endif()

# The maker's own code page 950 table, from the build machine's iconv, the
# same for every target built here.
find_program(SP_PYTHON3 python3 REQUIRED)
find_program(SP_ICONV iconv REQUIRED)
set(SP_CP950_TABLE ${SP_GEN}/cp950_table.h)
add_custom_command(
  OUTPUT ${SP_CP950_TABLE}
  COMMAND ${SP_PYTHON3} ${SP_ROOT}/maker/gen_cp950.py ${SP_ICONV} ${SP_CP950_TABLE}
  DEPENDS ${SP_ROOT}/maker/gen_cp950.py
  COMMENT "Writing the maker's code page 950 table"
  VERBATIM)
# On its own, for the static checks, which compile nothing.
add_custom_target(selfpatch_cp950_table DEPENDS ${SP_CP950_TABLE})

# What the maker and the command-line tool need of the system beyond the
# applier's table (platform/tool_os.h).
if(SP_WINDOWS)
  add_library(selfpatch_tool_os STATIC ${SP_ROOT}/platform/tool_os_win32.cpp)
  target_link_libraries(selfpatch_tool_os PUBLIC selfpatch_platform advapi32)
else()
  add_library(selfpatch_tool_os STATIC ${SP_ROOT}/platform/tool_os_posix.cpp)
  target_link_libraries(selfpatch_tool_os PUBLIC selfpatch_platform)
endif()
sp_target_defaults(selfpatch_tool_os)

add_library(selfpatch_maker STATIC ${SP_MAKER_SOURCES} ${SP_CP950_TABLE})
sp_target_defaults(selfpatch_maker)
target_include_directories(selfpatch_maker PRIVATE ${SP_MAKER_INCLUDES})
target_link_libraries(selfpatch_maker PUBLIC selfpatch_writer selfpatch_core selfpatch_tool_os
                      ${SP_DIVSUFSORT} ${SP_ZOPFLI} ${SP_LIBLZMA} ${SP_ZLIB} Threads::Threads)
if(SP_WINDOWS)
  # liblzma is linked statically: its header must not ask for the DLL.
  target_compile_definitions(selfpatch_maker PUBLIC LZMA_API_STATIC)
endif()
# The encoder is the maker's hot path: optimise it whatever the build type.
target_compile_options(selfpatch_maker PRIVATE -O2)
