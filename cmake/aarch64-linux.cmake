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

# No -L (QEMU_LD_PREFIX): it would find a dynamic program's loader and
# libraries, but qemu then resolves every absolute path the program uses
# under the target root first, "/" included, so a walk from "/" would
# create directories in /usr/aarch64-linux-gnu. What runs here is static
# instead, the tool and, in a cross build, the unit tests.
find_program(FSHELPER_QEMU qemu-aarch64-static)
if(FSHELPER_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FSHELPER_QEMU})
endif()
