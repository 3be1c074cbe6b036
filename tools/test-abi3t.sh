#!/bin/sh
# The module built for abi3 and abi3t together (the stable ABI that GIL and
# free-threaded interpreters share from CPython 3.15 on), with Debian
# unstable's CPython 3.15 inside ROOT (a folder made by tools/debian-root,
# with libpython3.15-dev), entered with tools/in-root:
#
#   tools/test-abi3t.sh ROOT DIST
#
# Builds the wheel there with scikit-build-core (-DPCMFLUX_ABI3T=ON, tagged
# cp315-abi3.abi3t), puts it in DIST, installs it into the interpreter's
# virtual environment and runs the interface, converter, threads and
# reference tests on it. Debian ships CPython 3.15 with the GIL only, so this
# proves the abi3 half of the file; no free-threaded 3.15 is reachable here.
# Prints a skip, with the reason, when chroot is not allowed here.
set -u
[ $# -eq 2 ] || { echo "usage: $0 ROOT DIST" >&2; exit 64; }
root=$1 dist=$2
deps=${TEST_DEPS:-pytest numpy hypothesis}
echo "=== the abi3 + abi3t module, built and tested with CPython 3.15 from $(basename "$root"), in a chroot"
# shellcheck disable=SC2016
tools/in-root "$root" sh -euc '
    dist=$1 deps=$2
    venv=/opt/pcmflux/venv-3.15
    [ -x "$venv/bin/python" ] || python3.15 -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check $deps
    rm -f "$dist"/pcmflux-*.whl
    nice "$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps . -w "$dist" \
        -Cbuild-dir=build/abi3t -Ccmake.define.PCMFLUX_ABI3T=ON \
        -Cwheel.tags="cp315-abi3.abi3t-linux_$(uname -m)"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps \
        --no-index --find-links "$dist" pcmflux
    "$venv/bin/python" -c "if True:
        import importlib.metadata, sys, pcmflux
        wheel = importlib.metadata.distribution(\"pcmflux\").read_text(\"WHEEL\")
        tags = [line.split()[1] for line in wheel.splitlines() if line.startswith(\"Tag:\")]
        print(\"CPython\", sys.version.split()[0], \"wheel\", \" \".join(tags), \"module\", pcmflux.__file__)
        assert pcmflux.__file__.endswith(\".abi3t.so\"), pcmflux.__file__"
    exec "$venv/bin/python" -m pytest -p no:cacheprovider tests/test_module.py tests/test_converter.py \
        tests/test_threads.py tests/test_reference.py tests/test_pipeline.py
' in-root "$dist" "$deps"
rc=$?
case $rc in
    0) ;;
    77) echo "SKIPPED: the abi3t module: chroot is not allowed here (see above)"; rc=0 ;;
    *) echo "FAILED: the abi3t module on CPython 3.15 (exit $rc)" ;;
esac
exit "$rc"
