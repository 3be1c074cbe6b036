#!/bin/sh
# The engine, its native test and the Python module compiled and linked for
# macOS on x86_64 and arm64 with Zig's toolchain (tools/zig.cmake), so that no
# Linux-only call or link option creeps in. Nothing can run here: the
# binaries are only checked for what they are and what they link
# (tests/test_portability.py).
#
#   tools/macos.sh PYTHON [OUT]      (default OUT: build/macos)
#
# PYTHON is a CPython 3.11 with ziglang; its limited-API headers serve, as for
# every cross build of the module. Leaves OUT/ARCH/ (the CMake tree) and
# OUT/ARCH.built once both are linked, or OUT/ARCH.skipped with the reason.
# The suite reads only builds marked built: it may run while this does.
set -u
python=$1
out=${2:-build/macos}
mkdir -p "$out"
status=0
zig=$("$python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))' 2>/dev/null)
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"

for arch in x86_64 aarch64; do
    dir=$out/$arch
    rm -f "$dir.skipped" "$dir.built"
    if [ -z "$zig" ] || [ ! -x "$zig" ]; then
        echo "zig is not installed (PyPI package ziglang)" >"$dir.skipped"
        echo "macos: $arch skipped: $(cat "$dir.skipped")"
        continue
    fi
    # macOS 11 is the oldest the release wheels are built for.
    # shellcheck disable=SC2086
    if cmake -S . -B "$dir" $generator -DCMAKE_TOOLCHAIN_FILE="$(pwd)/tools/zig.cmake" \
        -DPCMFLUX_ZIG_TARGET="$arch-macos.11.0" -DPCMFLUX_ZIG="$zig" -DCMAKE_CXX_FLAGS=-Werror \
        -DPCMFLUX_NATIVE_TESTS=ON -DPython_EXECUTABLE="$python" >"$dir.configure.log" 2>&1 &&
        cmake --build "$dir" --target pcmflux engine_test >"$dir.build.log" 2>&1; then
        touch "$dir.built"
        echo "macos: $arch: engine, engine_test and module compiled and linked"
    else
        echo "macos: $arch: build FAILED"
        tail -n 30 "$dir.configure.log" "$dir.build.log"
        status=1
    fi
done
exit $status
