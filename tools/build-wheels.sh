#!/bin/sh
# The release wheels of Linux, built on this one machine with Zig's C/C++
# toolchain (tools/zig.cmake), no containers:
#
#   tools/build-wheels.sh PYTHON DIST
#
#   x86_64-linux-gnu.2.17   manylinux_2_17 (manylinux2014) x86_64
#   aarch64-linux-gnu.2.17  manylinux_2_17 (manylinux2014) aarch64
#   x86_64-linux-musl       musllinux_1_2 x86_64
#
# Each is one cp311-abi3 module built against the 3.11 limited API. PYTHON is
# a CPython 3.11 with pip, ziglang and auditwheel; its own headers serve every
# target, since what the limited API declares does not depend on the machine
# the interpreter was configured on: the binding's sources preprocessed for
# aarch64 with these headers and with Debian's arm64 libpython3.11-dev come
# out the same, token for token. scikit-build-core names the wheel after the target through
# _PYTHON_HOST_PLATFORM; auditwheel then checks that glibc (or musl) is the
# only library it needs and that no symbol is newer than the tag allows, and
# gives it that tag. The unstripped module of each build stays in
# build/wheels/TARGET/ for the test that watches which kernels it runs.
set -eu
python=$1
dist=$2
zig=$("$python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
root=$(pwd)
mkdir -p "$dist"

build() {
    target=$1 host_platform=$2 plat=$3
    work=$root/build/wheels/$target
    rm -rf "$work/raw" "$work/cmake"
    mkdir -p "$work"
    # Only this target's earlier wheel goes; the native build's stays.
    rm -f "$dist"/pcmflux-*-"$plat"*.whl
    _PYTHON_HOST_PLATFORM=$host_platform PCMFLUX_ZIG_TARGET=$target PCMFLUX_ZIG=$zig \
        nice "$python" -m pip wheel . -w "$work/raw" --no-deps -q \
        -Cbuild-dir="$work/cmake" \
        -Ccmake.define.CMAKE_TOOLCHAIN_FILE="$root/tools/zig.cmake" \
        -Ccmake.define.PCMFLUX_ZIG_TARGET="$target" \
        -Ccmake.define.PCMFLUX_ZIG="$zig"
    "$python" -m auditwheel repair --plat "$plat" --only-plat -w "$dist" "$work"/raw/pcmflux-*.whl
    wheel=$(ls "$dist"/pcmflux-*"$plat"*.whl)
    "$python" -m auditwheel show "$wheel"
    echo "$wheel" >"$work/wheel"
}

build x86_64-linux-gnu.2.17 linux-x86_64 manylinux_2_17_x86_64
build aarch64-linux-gnu.2.17 linux-aarch64 manylinux_2_17_aarch64
build x86_64-linux-musl linux-x86_64 musllinux_1_2_x86_64
