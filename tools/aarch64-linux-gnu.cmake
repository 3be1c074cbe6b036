# Cross compiling the engine for 64-bit Arm Linux with Debian's
# g++-aarch64-linux-gnu (and, optionally, clang with the same sysroot):
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=tools/aarch64-linux-gnu.cmake \
#         -DPCMFLUX_MODULE=OFF -DPCMFLUX_NATIVE_TESTS=ON
#   qemu-aarch64 -L /usr/aarch64-linux-gnu build/aarch64/engine_test
#
# Only the engine-only configuration makes sense here: the Python module would
# need an aarch64 interpreter's headers and library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PCMFLUX_CROSS_TRIPLE aarch64-linux-gnu)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${PCMFLUX_CROSS_TRIPLE}-g++)
endif()
if(CMAKE_CXX_COMPILER MATCHES "clang")
  set(CMAKE_CXX_COMPILER_TARGET ${PCMFLUX_CROSS_TRIPLE})
endif()

# Debian installs the target's libraries and headers here.
set(CMAKE_FIND_ROOT_PATH /usr/${PCMFLUX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The executables run under user-mode emulation; tell CMake how, so that
# anything it runs for the target goes through it.
find_program(PCMFLUX_QEMU_AARCH64 qemu-aarch64)
if(PCMFLUX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PCMFLUX_QEMU_AARCH64} -L /usr/${PCMFLUX_CROSS_TRIPLE})
endif()
