# Cross-compiles for macOS with Zig's clang, which carries the macOS SDK
# headers, the system library stubs, libc++ and a Mach-O linker.
# tools/build-macos.sh writes the wrapper scripts this file points at, one
# directory per architecture, each naming its Zig and its target triple.
# Configure with -DFSHELPER_ZIG_WRAPPERS=DIR.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)

# try_compile projects read this file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FSHELPER_ZIG_WRAPPERS)
if(NOT FSHELPER_ZIG_WRAPPERS)
  message(FATAL_ERROR "set FSHELPER_ZIG_WRAPPERS to the directory of the zig "
                      "wrapper scripts (tools/build-macos.sh does)")
endif()

set(CMAKE_C_COMPILER ${FSHELPER_ZIG_WRAPPERS}/cc)
set(CMAKE_CXX_COMPILER ${FSHELPER_ZIG_WRAPPERS}/c++)
set(CMAKE_AR ${FSHELPER_ZIG_WRAPPERS}/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${FSHELPER_ZIG_WRAPPERS}/ranlib CACHE FILEPATH "" FORCE)

# Zig's linker writes the absolute path of every object file into the symbol
# table (the debug map), so two builds in different directories would
# differ. Nothing on the target reads that table.
set(CMAKE_EXE_LINKER_FLAGS_INIT -s)

# Nothing of the build machine may be found for the target: GoogleTest and
# every other library come from source or from Zig's own SDK.
set(CMAKE_FIND_ROOT_PATH ${FSHELPER_ZIG_WRAPPERS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
