#!/bin/sh
# The whole suite on interpreters of another Debian release, each in a
# virtual environment inside ROOT (a folder made by tools/debian-root),
# entered with tools/in-root:
#
#   tools/test-in-root.sh ROOT VERSION...        e.g. ROOT 3.14 3.15
#
# Each interpreter gets pip's test dependencies and the very wheel the host's
# own runs install (the one in dist/ that pip finds best for it), then runs
# pytest over tests/. PCMFLUX_DIST and PCMFLUX_TESTS name another folder of
# wheels and other test paths. The environments stay in ROOT between runs, so only the
# first run downloads anything. Exits non-zero when a suite fails; prints a
# skip, with the reason, when chroot is not allowed here.
set -u
[ $# -ge 2 ] || { echo "usage: $0 ROOT VERSION..." >&2; exit 64; }
root=$1
shift
deps=${TEST_DEPS:-pytest numpy hypothesis mypy pyright cmake}
dist=${PCMFLUX_DIST:-dist}
tests=${PCMFLUX_TESTS:-tests}
status=0
for version in "$@"; do
    echo "=== CPython $version from $(basename "$root"), in a chroot"
    # shellcheck disable=SC2016
    tools/in-root "$root" sh -euc '
        version=$1 deps=$2 dist=$3 tests=$4
        venv=/opt/pcmflux/venv-$version
        [ -x "$venv/bin/python" ] || "python$version" -m venv "$venv"
        "$venv/bin/python" -m pip install -q --disable-pip-version-check $deps
        "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps \
            --no-index --find-links "$dist" pcmflux-audio
        "$venv/bin/python" -c "if True:
            import importlib.metadata, sys, pcmflux
            wheel = importlib.metadata.distribution(\"pcmflux-audio\").read_text(\"WHEEL\")
            tags = [line.split()[1] for line in wheel.splitlines() if line.startswith(\"Tag:\")]
            print(\"CPython\", sys.version.split()[0], \"wheel\", \" \".join(tags), \"module\", pcmflux.__file__)"
        # The checkout is shared with the host: no pytest cache written into it.
        exec "$venv/bin/python" -m pytest -p no:cacheprovider $tests
    ' in-root "$version" "$deps" "$dist" "$tests"
    rc=$?
    case $rc in
        0) ;;
        77) echo "SKIPPED: CPython $version in a chroot: chroot is not allowed here (see above)" ;;
        *) echo "FAILED: the suite on CPython $version (exit $rc)"; status=1 ;;
    esac
done
exit "$status"
