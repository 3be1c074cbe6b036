#!/bin/sh
# The engine's native test in every configuration this machine can build and
# run: GCC and Clang on the host, the x86-64 build again under user-mode
# emulation of an x86-64 CPU without AVX (qemu64) and of one with AVX2 but no
# AVX-512 (Haswell), and aarch64 builds (GCC and Clang) under qemu-aarch64;
# GCC 11, the oldest GCC accepted; and the engine of each release wheel, as
# Zig's toolchain built it for `make wheels` (glibc 2.17, static musl,
# aarch64 under qemu-aarch64).
#
#   tools/portability.sh [OUT]      (default OUT: build/portability)
#
# Each configuration is built in OUT/NAME/ and leaves, in OUT/digests/:
#   LABEL.txt      the digests it printed, one line per case
#   LABEL.paths    the kernel paths it found it could run
#   LABEL.log      its report (the path dispatch chose, paths run, cases, failures)
#   LABEL.skipped  instead of the three above: why it could not run here
# Every digest file must be identical to every other; tests/test_portability.py
# then compares them with the Python module's output. Exits non-zero when a
# build or a run fails or two digest files differ; a skipped configuration is
# reported, not an error.
set -u

out=${1:-build/portability}
digests=$out/digests
rm -rf "$digests"
mkdir -p "$digests"
status=0
host=$(uname -m)
case "$host" in arm64) host=aarch64 ;; esac

generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"

note() { echo "portability: $*"; }

skip() {
    echo "$2" >"$digests/$1.skipped"
    note "$1 skipped: $2"
}

# build NAME [cmake options...]: the engine and engine_test in OUT/NAME,
# with warnings as errors, so that neither compiler's complaints go unseen.
build() {
    name=$1
    shift
    dir=$out/$name
    # shellcheck disable=SC2086
    if cmake -S . -B "$dir" $generator -DPCMFLUX_MODULE=OFF -DPCMFLUX_NATIVE_TESTS=ON \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror "$@" >"$dir.configure.log" 2>&1 &&
        cmake --build "$dir" --target engine_test >"$dir.build.log" 2>&1; then
        return 0
    fi
    note "$name: build failed"
    tail -n 30 "$dir.configure.log" "$dir.build.log" 2>/dev/null
    status=1
    return 1
}

# run LABEL COMMAND...: engine_test through COMMAND (an emulator or nothing).
run() {
    label=$1
    shift
    if ! "$@" --paths >"$digests/$label.paths" 2>"$digests/$label.log"; then
        note "$label: could not start"
        cat "$digests/$label.log"
        rm -f "$digests/$label.paths"
        status=1
        return
    fi
    # Digests appear under their final name only when complete: the suite
    # may read this folder while other runs are still going (make check).
    if "$@" >"$digests/$label.part" 2>"$digests/$label.log"; then
        mv "$digests/$label.part" "$digests/$label.txt"
        note "$label ran on paths $(tr '\n' ' ' <"$digests/$label.paths")- $(tail -n 1 "$digests/$label.log")"
    else
        note "$label FAILED"
        grep -m 20 FAIL "$digests/$label.log"
        tail -n 1 "$digests/$label.log"
        mv "$digests/$label.part" "$digests/$label.failed"
        status=1
    fi
}

clang_usable() {
    command -v clang++ >/dev/null 2>&1 || { echo "clang++ is not installed (Debian package clang)"; return 1; }
    major=$(clang++ -dumpversion | cut -d. -f1)
    [ "$major" -ge 14 ] 2>/dev/null || { echo "clang++ $major is older than 14"; return 1; }
}

# --- the host's own compilers -------------------------------------------------

if command -v g++ >/dev/null 2>&1; then
    build "$host-gcc" -DCMAKE_CXX_COMPILER=g++ && run "$host-gcc" "$out/$host-gcc/engine_test"
else
    skip "$host-gcc" "g++ is not installed"
fi

if why=$(clang_usable); then
    build "$host-clang" -DCMAKE_CXX_COMPILER=clang++ && run "$host-clang" "$out/$host-clang/engine_test"
else
    skip "$host-clang" "$why"
fi

# GCC 11, the oldest GCC the build accepts (Ubuntu 22.04's default).
if command -v g++-11 >/dev/null 2>&1; then
    build "$host-gcc11" -DCMAKE_CXX_COMPILER=g++-11 && run "$host-gcc11" "$out/$host-gcc11/engine_test"
else
    skip "$host-gcc11" "g++-11 is not installed (Debian package g++-11)"
fi

# --- Zig's toolchain: the engine of each release wheel ----------------------
#
# `make wheels` links the engine's native test in each wheel's CMake tree
# from the same objects as the module: against glibc 2.17, against musl
# (statically, so it runs here without a musl loader), and for aarch64
# against glibc 2.17, run under emulation.

wheels=build/wheels
# zig_run LABEL TARGET [EMULATOR...]
zig_run() {
    label=$1 target=$2
    shift 2
    test_binary=$wheels/$target/cmake/engine_test
    if [ ! -x "$test_binary" ]; then
        skip "$label" "no $test_binary (make wheels builds it)"
    else
        run "$label" "$@" "$test_binary"
    fi
}
if [ "$host" = x86_64 ]; then
    zig_run x86_64-zig-glibc2.17 x86_64-linux-gnu.2.17
    zig_run x86_64-zig-musl-static x86_64-linux-musl
else
    skip x86_64-zig-glibc2.17 "the host is $host, not x86-64"
    skip x86_64-zig-musl-static "the host is $host, not x86-64"
fi
if [ "$host" = aarch64 ]; then
    zig_run aarch64-zig-glibc2.17-qemu aarch64-linux-gnu.2.17
elif ! command -v qemu-aarch64 >/dev/null 2>&1; then
    skip aarch64-zig-glibc2.17-qemu "qemu-aarch64 is not installed (Debian package qemu-user)"
elif [ ! -d /usr/aarch64-linux-gnu/lib ]; then
    skip aarch64-zig-glibc2.17-qemu "needs an aarch64 glibc to run with (Debian package libc6-arm64-cross)"
else
    zig_run aarch64-zig-glibc2.17-qemu aarch64-linux-gnu.2.17 qemu-aarch64 -L /usr/aarch64-linux-gnu
fi

# --- the x86-64 build on emulated older CPUs ---------------------------------

for cpu in qemu64 Haswell; do
    label=x86_64-gcc-$(echo "$cpu" | tr 'A-Z' 'a-z')
    if [ "$host" != x86_64 ]; then
        skip "$label" "the host is $host, not x86-64"
    elif ! command -v qemu-x86_64 >/dev/null 2>&1; then
        skip "$label" "qemu-x86_64 is not installed (Debian package qemu-user)"
    elif [ ! -x "$out/x86_64-gcc/engine_test" ]; then
        skip "$label" "the x86-64 GCC build is missing"
    else
        run "$label" qemu-x86_64 -cpu "$cpu" "$out/x86_64-gcc/engine_test"
    fi
done

# --- aarch64, cross compiled, under emulation --------------------------------

sysroot=/usr/aarch64-linux-gnu
if [ "$host" = aarch64 ]; then
    skip aarch64-gcc-qemu "the host is aarch64: its native builds above cover it"
    skip aarch64-clang-qemu "the host is aarch64: its native builds above cover it"
elif ! command -v qemu-aarch64 >/dev/null 2>&1; then
    skip aarch64-gcc-qemu "qemu-aarch64 is not installed (Debian package qemu-user)"
    skip aarch64-clang-qemu "qemu-aarch64 is not installed (Debian package qemu-user)"
elif ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || [ ! -d "$sysroot" ]; then
    skip aarch64-gcc-qemu "aarch64-linux-gnu-g++ is not installed (Debian package g++-aarch64-linux-gnu)"
    skip aarch64-clang-qemu "needs the aarch64 sysroot of Debian's g++-aarch64-linux-gnu"
else
    toolchain=$(pwd)/tools/aarch64-linux-gnu.cmake
    build aarch64-gcc -DCMAKE_TOOLCHAIN_FILE="$toolchain" &&
        run aarch64-gcc-qemu qemu-aarch64 -L "$sysroot" "$out/aarch64-gcc/engine_test"
    if why=$(clang_usable); then
        build aarch64-clang -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_CXX_COMPILER=clang++ &&
            run aarch64-clang-qemu qemu-aarch64 -L "$sysroot" "$out/aarch64-clang/engine_test"
    else
        skip aarch64-clang-qemu "$why"
    fi
fi

# --- every digest file against every other -----------------------------------

first=""
for f in "$digests"/*.txt; do
    [ -e "$f" ] || continue
    if [ -z "$first" ]; then
        first=$f
    elif ! cmp -s "$first" "$f"; then
        note "DIGESTS DIFFER: $(basename "$f" .txt) against $(basename "$first" .txt):"
        diff "$first" "$f" | head -n 10
        status=1
    fi
done
if [ -z "$first" ]; then
    note "no configuration ran"
    status=1
elif [ "$status" = 0 ]; then
    note "$(ls "$digests"/*.txt | wc -l | tr -d ' ') configuration(s) ran, all with the same $(wc -l <"$first" | tr -d ' ') digests"
fi
exit "$status"
