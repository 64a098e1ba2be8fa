# The selfpatch command-line tool: on Linux, and as selfpatch.exe on x86_64
# Windows. Everything but main.cpp goes into a library so that the host tests
# can call the commands directly.
file(GLOB SP_CLI_SOURCES CONFIGURE_DEPENDS ${SP_ROOT}/cli/*.cpp)
list(REMOVE_ITEM SP_CLI_SOURCES ${SP_ROOT}/cli/main.cpp)
# The parts that differ by system: the registry a run uses, and how a run
# hears that the user wants it stopped.
if(SP_WINDOWS)
  list(REMOVE_ITEM SP_CLI_SOURCES ${SP_ROOT}/cli/run_registry_memory.cpp
       ${SP_ROOT}/cli/reg_file.cpp)
  list(APPEND SP_CLI_SOURCES ${SP_ROOT}/platform/interrupts_win32.cpp)
else()
  list(REMOVE_ITEM SP_CLI_SOURCES ${SP_ROOT}/cli/run_registry_system.cpp)
  list(APPEND SP_CLI_SOURCES ${SP_ROOT}/platform/interrupts_posix.cpp)
endif()
add_library(selfpatch_cli_lib STATIC ${SP_CLI_SOURCES})
sp_target_defaults(selfpatch_cli_lib)
target_link_libraries(selfpatch_cli_lib PUBLIC selfpatch_core selfpatch_platform
                      selfpatch_tool_os)
foreach(lib selfpatch_writer selfpatch_maker)
  if(TARGET ${lib})
    target_link_libraries(selfpatch_cli_lib PUBLIC ${lib})
  endif()
endforeach()
# info --breakdown compresses the payload's parts with liblzma, the maker's.
if(TARGET selfpatch_maker)
  target_include_directories(selfpatch_cli_lib PRIVATE ${SP_MAKER_INCLUDES})
endif()
add_executable(selfpatch ${SP_ROOT}/cli/main.cpp)
sp_target_defaults(selfpatch)
target_compile_definitions(selfpatch PRIVATE SELFPATCH_VERSION="${SP_VERSION}")
target_link_libraries(selfpatch PRIVATE selfpatch_cli_lib)
if(SP_WINDOWS)
  # One file with nothing beside it but what Windows has: the C++ runtime,
  # libgcc and the thread library linked in.
  target_link_options(selfpatch PRIVATE -static -s)
  target_link_libraries(selfpatch PRIVATE advapi32 kernel32)
endif()
