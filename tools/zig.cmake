# Cross compiling with Zig's C/C++ toolchain (PyPI package `ziglang`), which
# brings its own clang, libc++ and the C libraries of many targets: glibc of
# a chosen version, musl, and macOS's system headers and stubs. One host
# builds every Linux wheel with a low glibc floor, and checks that the macOS
# build compiles and links.
#
#   cmake -S . -B build/x -DCMAKE_TOOLCHAIN_FILE=tools/zig.cmake \
#         -DPCMFLUX_ZIG_TARGET=x86_64-linux-gnu.2.17 [-DPCMFLUX_ZIG=/path/to/zig]
#
# Targets used here: x86_64-linux-gnu.2.17, aarch64-linux-gnu.2.17,
# x86_64-linux-musl, x86_64-macos.11.0, aarch64-macos.11.0. Both settings may
# come from the environment too (PCMFLUX_ZIG_TARGET, PCMFLUX_ZIG), which is
# how CMake's own trial compiles see them, and how cibuildwheel passes them.
#
# CMake wants one executable per tool, so this writes small wrapper scripts
# (`zig c++ -target T ...`, `zig ar`, `zig ranlib`) under build/zig-wrappers/
# of the source tree, one directory per target and zig.
if(NOT PCMFLUX_ZIG_TARGET)
  set(PCMFLUX_ZIG_TARGET "$ENV{PCMFLUX_ZIG_TARGET}")
endif()
if(NOT PCMFLUX_ZIG)
  set(PCMFLUX_ZIG "$ENV{PCMFLUX_ZIG}")
endif()
if(NOT PCMFLUX_ZIG)
  find_program(PCMFLUX_ZIG zig)
endif()
if(NOT PCMFLUX_ZIG_TARGET OR NOT PCMFLUX_ZIG)
  message(FATAL_ERROR "tools/zig.cmake needs PCMFLUX_ZIG_TARGET (e.g. x86_64-linux-gnu.2.17) and zig "
    "(PCMFLUX_ZIG, or zig on PATH; pip install ziglang puts it in site-packages/ziglang/zig)")
endif()
set(ENV{PCMFLUX_ZIG_TARGET} "${PCMFLUX_ZIG_TARGET}")
set(ENV{PCMFLUX_ZIG} "${PCMFLUX_ZIG}")

string(REGEX MATCH "^[^-]+" pcmflux_zig_arch "${PCMFLUX_ZIG_TARGET}")
if(PCMFLUX_ZIG_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  # CMake's Apple platform code reads the architecture from here.
  if(pcmflux_zig_arch STREQUAL "aarch64")
    set(CMAKE_OSX_ARCHITECTURES arm64)
  else()
    set(CMAKE_OSX_ARCHITECTURES ${pcmflux_zig_arch})
  endif()
  set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake")
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${pcmflux_zig_arch})

# The wrappers' directory depends only on the target and the zig, so that
# every configure (and every trial compile inside one) agrees on it.
string(SHA1 pcmflux_zig_key "${PCMFLUX_ZIG}")
string(SUBSTRING "${pcmflux_zig_key}" 0 10 pcmflux_zig_key)
set(pcmflux_zig_bin "${CMAKE_CURRENT_LIST_DIR}/../build/zig-wrappers/${PCMFLUX_ZIG_TARGET}-${pcmflux_zig_key}")
# -mcpu=baseline: the target's oldest CPU, never the build machine's; the
# wider kernel files add their own instruction sets.
function(pcmflux_zig_wrapper name)
  list(JOIN ARGN " " command)
  set(script "#!/bin/sh\nexec \"${PCMFLUX_ZIG}\" ${command} \"$@\"\n")
  set(path "${pcmflux_zig_bin}/zig-${name}")
  set(existing "")
  if(EXISTS "${path}")
    file(READ "${path}" existing)
  endif()
  if(NOT existing STREQUAL script)
    file(WRITE "${path}" "${script}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
  endif()
endfunction()
pcmflux_zig_wrapper(cc cc -target ${PCMFLUX_ZIG_TARGET} -mcpu=baseline)
pcmflux_zig_wrapper(c++ c++ -target ${PCMFLUX_ZIG_TARGET} -mcpu=baseline)
pcmflux_zig_wrapper(ar ar)
pcmflux_zig_wrapper(ranlib ranlib)

set(CMAKE_C_COMPILER "${pcmflux_zig_bin}/zig-cc")
set(CMAKE_CXX_COMPILER "${pcmflux_zig_bin}/zig-c++")
set(CMAKE_AR "${pcmflux_zig_bin}/zig-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${pcmflux_zig_bin}/zig-ranlib" CACHE FILEPATH "" FORCE)

# Nothing of the build machine's own libraries or headers may be found.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No C++20 modules here, and zig brings no clang-scan-deps to look for them.
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)

# A build ID in every linked file, as GCC's toolchain leaves by default: the
# module in a wheel is stripped, and the ID ties it to the unstripped build
# whose symbols a debugger can then use.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  foreach(kind IN ITEMS EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,--build-id=sha1")
  endforeach()
endif()
