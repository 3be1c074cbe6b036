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
# a CPython 3.11 with pip, ziglang, auditwheel and wheel; its own headers serve every
# target, since what the limited API declares does not depend on the machine
# the interpreter was configured on: the binding's sources preprocessed for
# aarch64 with these headers and with Debian's arm64 libpython3.11-dev come
# out the same, token for token. scikit-build-core is told the wheel's tag
# (not through _PYTHON_HOST_PLATFORM, which would make pip fetch the build
# tools for the target rather than for this machine); auditwheel then checks that glibc (or musl) is the
# only library it needs and that no symbol is newer than the tag allows, and
# gives it that tag. The CMake tree of each build stays in
# build/wheels/TARGET/cmake/: the unstripped module, for the test that
# watches which kernels it runs, and the engine's native test linked from the
# very objects the module holds, which tools/portability.sh runs.
set -eu
python=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dist=$2
zig=$("$python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
root=$(pwd)
mkdir -p "$dist"

# build TARGET TAG PLATFORM [CMAKE_EXE_LINKER_FLAGS]
build() {
    target=$1 tag=$2 plat=$3 exe_flags=${4:-}
    work=$root/build/wheels/$target
    rm -rf "$work/raw" "$work/repaired"
    mkdir -p "$work"
    # Only this target's earlier wheel goes; the native build's stays.
    rm -f "$dist"/pcmflux_audio-*-"$plat"*.whl
    PCMFLUX_ZIG_TARGET=$target PCMFLUX_ZIG=$zig \
        "$python" -m pip wheel . -w "$work/raw" --no-deps -q \
        -Cbuild-dir="$work/cmake" -Cwheel.tags="$tag" \
        -Ccmake.define.CMAKE_TOOLCHAIN_FILE="$root/tools/zig.cmake" \
        -Ccmake.define.PCMFLUX_ZIG_TARGET="$target" \
        -Ccmake.define.PCMFLUX_ZIG="$zig" \
        -Ccmake.define.PCMFLUX_NATIVE_TESTS=ON -Cbuild.targets="pcmflux;engine_test" \
        -Ccmake.define.CMAKE_EXE_LINKER_FLAGS="$exe_flags"
    mkdir -p "$work/repaired"
    case $plat in
    musllinux_*)
        # auditwheel cannot judge a musl module on a glibc machine: it looks
        # for musl's loader under /lib and, not finding it, takes the glibc
        # linker script libc.so for the module's libc.so. So the tag is set
        # with `wheel tags`, and tests/test_wheels.py checks what auditwheel
        # would: musl's libc.so the only library needed, nothing exported but
        # the entry point. musl has no symbol versions to check.
        cp "$work"/raw/pcmflux_audio-*.whl "$work/repaired/"
        (cd "$work/repaired" && "$python" -m wheel tags --remove --platform-tag "$plat" pcmflux_audio-*.whl >/dev/null)
        ;;
    *)
        # auditwheel takes an explicit --plat only for this machine's own
        # architecture; "auto" reads the module's and gives the most widely
        # usable tag its symbols allow, which must be the one wanted.
        "$python" -m auditwheel repair --plat auto -w "$work/repaired" "$work"/raw/pcmflux_audio-*.whl
        ;;
    esac
    wheel=$(ls "$work"/repaired/pcmflux_audio-*"$plat"*.whl) || { echo "no $plat wheel came out" >&2; exit 1; }
    cp "$wheel" "$dist"/
    wheel=$dist/$(basename "$wheel")
    case $plat in musllinux_*) echo "$(basename "$wheel"): tagged $plat" ;; *) "$python" -m auditwheel show "$wheel" ;; esac
    echo "$wheel" >"$work/wheel"
}

build x86_64-linux-gnu.2.17 cp311-abi3-linux_x86_64 manylinux_2_17_x86_64
build aarch64-linux-gnu.2.17 cp311-abi3-linux_aarch64 manylinux_2_17_aarch64
# The engine test linked statically: this machine has no musl loader.
build x86_64-linux-musl cp311-abi3-linux_x86_64 musllinux_1_2_x86_64 -static
