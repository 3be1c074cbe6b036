#!/bin/sh
# The module built for abi3 and abi3t together (the stable ABI that GIL and
# free-threaded interpreters share from CPython 3.15 on), with Debian
# unstable's CPython 3.15 inside ROOT (a folder made by tools/debian-root,
# with libpython3.15-dev), entered with tools/in-root:
#
#   tools/test-abi3t.sh ROOT DIST
#
# Builds the wheel there with scikit-build-core (-DPCMFLUX_ABI3T=ON, tagged
# cp315-abi3.abi3t), puts it in DIST, and has tools/test-in-root.sh install
# it and run the interface, converter, threads, reference and pipeline tests
# on it. Debian ships CPython 3.15 with the GIL only, so this
# proves the abi3 half of the file; no free-threaded 3.15 is reachable here.
# Prints a skip, with the reason, when chroot is not allowed here.
set -u
[ $# -eq 2 ] || { echo "usage: $0 ROOT DIST" >&2; exit 64; }
root=$1 dist=$2
echo "=== the abi3 + abi3t module, built with CPython 3.15 from $(basename "$root"), in a chroot"
# shellcheck disable=SC2016
tools/in-root "$root" sh -euc '
    dist=$1
    venv=/opt/pcmflux/venv-3.15
    [ -x "$venv/bin/python" ] || python3.15 -m venv "$venv"
    rm -f "$dist"/pcmflux_audio-*.whl
    "$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps . -w "$dist" \
        -Cbuild-dir=build/abi3t -Ccmake.define.PCMFLUX_ABI3T=ON \
        -Cwheel.tags="cp315-abi3.abi3t-linux_$(uname -m)"
' in-root "$dist"
rc=$?
case $rc in
    0) ;;
    77) echo "SKIPPED: the abi3t module: chroot is not allowed here (see above)"; exit 0 ;;
    *) echo "FAILED: building the abi3t module with CPython 3.15 (exit $rc)"; exit "$rc" ;;
esac
# test_module checks that the module installed from a wheel tagged abi3t is
# the .abi3t.so file.
export PCMFLUX_DIST="$dist" TEST_DEPS="${TEST_DEPS:-pytest numpy hypothesis}"
export PCMFLUX_TESTS="tests/test_module.py tests/test_converter.py tests/test_threads.py tests/test_reference.py
    tests/test_pipeline.py"
exec tools/test-in-root.sh "$root" 3.15
