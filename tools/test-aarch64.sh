#!/bin/sh
# The aarch64 module, imported and tested by an aarch64 CPython under
# user-mode emulation (qemu-aarch64), on any host:
#
#   tools/test-aarch64.sh ROOT WHEEL OUT [PYTEST ARGUMENTS...]
#
# ROOT is a folder of Debian arm64 packages made by tools/debian-root (its
# python3.11 and the libraries it and numpy load); qemu-aarch64 -L ROOT finds
# them there. Nothing runs pip under emulation: the host's pip fetches the
# aarch64 wheels of the test dependencies into OUT/site (kept between runs)
# and puts WHEEL into OUT/module (anew each run), for the emulated
# interpreter's PYTHONPATH. OUT/python starts that interpreter through the
# emulator; tools/emulated/sitecustomize.py makes it sys.executable, so the
# tests that start child interpreters start them emulated too.
# The host's Python comes from $PYTHON (default python3).
set -eu
[ $# -ge 3 ] || { echo "usage: $0 ROOT WHEEL OUT [PYTEST ARGUMENTS...]" >&2; exit 64; }
root=$(cd "$1" && pwd)
wheel=$2
out=$3
shift 3
python=${PYTHON:-python3}
deps=${AARCH64_TEST_DEPS:-pytest numpy hypothesis}
interpreter=$root/usr/bin/python3.11

mkdir -p "$out"
out=$(cd "$out" && pwd)
# What an aarch64 CPython 3.11 on glibc 2.36 (Debian 12) accepts, newest
# first, so the host's pip picks the same files pip there would.
tags="--only-binary=:all: --python-version 3.11 --implementation cp --abi cp311 --abi abi3 --abi none"
for glibc in 2_36 2_35 2_34 2_31 2_28 2_27 2_17; do tags="$tags --platform manylinux_${glibc}_aarch64"; done
tags="$tags --platform manylinux2014_aarch64"

# shellcheck disable=SC2086
if [ "$(cat "$out/site/.deps" 2>/dev/null)" != "$deps" ]; then
    rm -rf "$out/site"
    "$python" -m pip install -q --disable-pip-version-check --target "$out/site" $tags $deps
    echo "$deps" >"$out/site/.deps"
fi
rm -rf "$out/module"
# shellcheck disable=SC2086
"$python" -m pip install -q --disable-pip-version-check --target "$out/module" --no-deps $tags "$wheel"

cat >"$out/python" <<EOF
#!/bin/sh
exec qemu-aarch64 -L "$root" "$interpreter" "\$@"
EOF
chmod +x "$out/python"

here=$(pwd)
export PCMFLUX_EMULATED_PYTHON="$out/python"
export PYTHONPATH="$here/tools/emulated:$out/module:$out/site"
# Nothing written into the checkout: the sdist takes whatever lies under tests/.
export PYTHONDONTWRITEBYTECODE=1
"$out/python" -c 'import platform, sys, pcmflux
print("emulated", platform.machine(), "CPython", sys.version.split()[0], "module", pcmflux.__file__)
assert platform.machine() == "aarch64"'
exec "$out/python" -m pytest -p no:cacheprovider "$@"
