"""The same bytes from every compiler, CPU and architecture.

`make portability` (tools/portability.sh) builds the native engine test with
GCC and with Clang, runs the x86-64 build natively and under emulation of a
CPU without AVX (qemu64) and of one without AVX-512 (Haswell), and runs
aarch64 cross builds under qemu-aarch64. Each run leaves its digests in
build/portability/digests/LABEL.txt, or LABEL.skipped with the reason it could
not run on this machine. Every digest here must equal the module's own output
for the same case, and every run must have used the kernel paths its CPU has.
"""
import json
import os
import platform
import re
import shlex
from pathlib import Path

import pytest

from engine_cases import module_digest

ROOT = Path(__file__).resolve().parent.parent
OUT = Path(os.environ.get("PCMFLUX_PORTABILITY_DIR") or ROOT / "build" / "portability")
DIGESTS = OUT / "digests"

HOST = {"amd64": "x86_64", "arm64": "aarch64"}.get(platform.machine().lower(), platform.machine().lower())

# Each run and the kernel paths its CPU must have offered; None where that
# depends on the machine the suite runs on.
RUNS = [
    (f"{HOST}-gcc", ["scalar", "neon"] if HOST == "aarch64" else None),
    (f"{HOST}-clang", ["scalar", "neon"] if HOST == "aarch64" else None),
    ("x86_64-gcc-qemu64", ["scalar"]),
    ("x86_64-gcc-haswell", ["scalar", "avx2"]),
    ("aarch64-gcc-qemu", ["scalar", "neon"]),
    ("aarch64-clang-qemu", ["scalar", "neon"]),
]


def read_run(label):
    skipped = DIGESTS / f"{label}.skipped"
    if skipped.exists():
        pytest.skip(f"{label}: {skipped.read_text().strip()}")
    failed = DIGESTS / f"{label}.failed"
    assert not failed.exists(), (DIGESTS / f"{label}.log").read_text()
    digests = DIGESTS / f"{label}.txt"
    if not digests.exists():
        pytest.skip(f"{label}: no digests in {DIGESTS} (make portability makes them)")
    cases = [line.split() for line in digests.read_text().splitlines()]
    paths = (DIGESTS / f"{label}.paths").read_text().split()
    return cases, paths


@pytest.mark.parametrize("label, expected_paths", RUNS, ids=[label for label, _ in RUNS])
def test_run_matches_the_module(label, expected_paths):
    cases, paths = read_run(label)
    if expected_paths is None:
        assert paths[0] == "scalar" and len(paths) == len(set(paths))
    else:
        assert paths == expected_paths
    assert len(cases) > 100 and all(len(case) == 9 for case in cases)
    mismatches = [case[:6] for case in cases if module_digest(*case[:8]) != int(case[8], 16)]
    assert mismatches == []


def test_every_run_covers_the_same_cases():
    tables = {path.stem: [line.split()[:8] for line in path.read_text().splitlines()] for path in DIGESTS.glob("*.txt")}
    if len(tables) < 2:
        pytest.skip("fewer than two runs left digests (make portability makes them)")
    first = next(iter(tables.values()))
    assert {label: table == first for label, table in tables.items()} == {label: True for label in tables}


# Options that would let the compiler change the arithmetic: reassociate,
# contract a multiply and an add into one rounding, or assume no NaN.
UNSAFE = re.compile(r"^-(ffast-math|Ofast|funsafe-math-optimizations|fassociative-math|freciprocal-math|ffinite-math-only)$")


def build_dirs():
    dirs = sorted(OUT.glob("*/compile_commands.json"))
    wheel = ROOT / "build" / "wheel-clang-cmake" / "compile_commands.json"
    return dirs + ([wheel] if wheel.exists() else [])


def test_every_compile_keeps_multiply_and_add_separate():
    """Clang contracts a * b + c into one fused operation by default, GCC
    whenever the target has FMA (always on aarch64): the build must switch it
    off explicitly for every file, cross builds and the wheel included."""
    files = build_dirs()
    if not files:
        pytest.skip("no build has run (make portability builds them)")
    wrong = []
    for commands in files:
        for entry in json.loads(commands.read_text()):
            args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
            contract = [a for a in args if a.startswith("-ffp-contract=")]
            if contract[-1:] != ["-ffp-contract=off"] or any(UNSAFE.match(a) for a in args):
                wrong.append((commands.parent.name, Path(entry["file"]).name))
    assert wrong == []


def test_subnormals_survive_import_and_conversion(run_fresh):
    """A module linked with fast-math start-up code would set flush-to-zero
    for the whole process at import. Float32 subnormals must still come out
    of numpy's float32 arithmetic before the import, after it and after a
    conversion; the native engine test checks the engine's own paths."""
    out = run_fresh(
        """
        import numpy as np
        def keeps():
            tiny = np.float32(2.0 ** -126)
            return bool(tiny * np.float32(0.5) != 0 and np.float32(2.0 ** -149) * np.float32(1) != 0)
        before = keeps()
        import pcmflux
        imported = keeps()
        pcmflux.Converter(48000, 2, 16000, 1, "f32").process(bytes(range(256)) * 15)
        print(before, imported, keeps())
        """
    )
    assert out.split() == ["True", "True", "True"]
