# Cross-compiles for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and runs what it builds under qemu's user-mode
# emulator (qemu-user-static), so that the tests run on this machine without
# any binfmt handler or other change to the kernel's settings.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(FSHELPER_TARGET_ROOT /usr/aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Only the target's own root is searched for libraries, headers and
# packages; the build machine's GoogleTest, for one, is for the wrong CPU.
# Programs (python3, gzip, the emulator) are the build machine's.
set(CMAKE_FIND_ROOT_PATH ${FSHELPER_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tool is static, but the unit-test executable is not: -L points the
# emulator at the target's dynamic loader and libraries.
find_program(FSHELPER_QEMU qemu-aarch64-static)
if(FSHELPER_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FSHELPER_QEMU} -L ${FSHELPER_TARGET_ROOT})
endif()
