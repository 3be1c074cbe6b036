"""The same bytes on a CPU without the wide vector units.

The filter runs in vector lanes whose width depends on what the CPU offers;
every lane does the same IEEE float operations as the scalar code, so the
output must not depend on the instruction set. This runs the same conversions
natively and under user-mode emulation of older CPUs, and compares: Nehalem
has no AVX, so the module takes the scalar path; Haswell has AVX2 but no
AVX-512, so it takes the 8-lane path whatever the host has.
"""
import os
import platform
import shutil
import subprocess
import sys
import textwrap

import pytest

QEMU = shutil.which("qemu-x86_64")

SCRIPT = textwrap.dedent(
    """
    import hashlib, random, pcmflux
    rnd = random.Random(5)
    digest = hashlib.sha256()
    for in_rate, out_rate in [(48000, 16000), (16000, 48000), (44100, 16000),
                              (44100, 48000), (24000, 16000), (8000, 44100)]:
        for dtype in ("i16", "f32"):
            conv = pcmflux.Converter(in_rate, 2, out_rate, 1, dtype)
            data = bytes(rnd.getrandbits(8) for _ in range(2 * in_rate))
            digest.update(conv.process(data))
            for i in range(0, len(data), 3840):
                digest.update(conv.process(data[i:i + 3840]))
    print(digest.hexdigest())
    """
)


def run(prefix):
    proc = subprocess.run(prefix + [sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


@pytest.fixture(scope="module")
def native():
    digest = run([])
    assert len(digest) == 64
    return digest


@pytest.mark.skipif(platform.machine() != "x86_64", reason="emulates older x86-64 CPUs")
@pytest.mark.skipif(QEMU is None, reason="needs qemu-x86_64 (Debian package qemu-user)")
@pytest.mark.skipif(
    os.environ.get("PCMFLUX_TEST_UNDER_ASAN") == "1",
    reason="the emulator cannot run a process with the AddressSanitizer runtime preloaded",
)
@pytest.mark.parametrize("cpu", ["Nehalem", "Haswell"])
def test_output_is_identical_on_an_older_cpu(native, cpu):
    assert run([QEMU, "-cpu", cpu]) == native
