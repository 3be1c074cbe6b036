"""The same bytes from every compiler, CPU and architecture.

`make portability` (tools/portability.sh) builds the native engine test with
GCC (12 or newer, and 11) and with Clang, runs the x86-64 build natively and
under emulation of a CPU without AVX (qemu64) and of one without AVX-512
(Haswell), and runs aarch64 cross builds under qemu-aarch64; and builds it
with Zig's toolchain as the release wheels are built: against glibc 2.17 and
static musl, run here, and for aarch64, run under qemu-aarch64. Each run leaves its digests in
build/portability/digests/LABEL.txt, or LABEL.skipped with the reason it could
not run on this machine. Every digest here must equal the module's own output
for the same case, every run must have found the kernel paths its CPU has,
and its dispatch must have chosen the widest of them.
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



def host_paths():
    """The kernel paths this machine's CPU offers, from the kernel's own view
    of it (/proc/cpuinfo lists a feature only where the OS saves its
    registers too), independent of the engine's detection; None where that
    cannot be read."""
    if HOST == "aarch64":
        return ["scalar", "neon"]
    if HOST != "x86_64":
        return None
    try:
        line = next(l for l in Path("/proc/cpuinfo").read_text().splitlines() if l.startswith("flags"))
    except (OSError, StopIteration):
        return None
    flags = set(line.split(":", 1)[1].split())
    return (
        ["scalar"]
        + (["avx2"] if "avx2" in flags else [])
        + (["avx512"] if {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= flags else [])
    )


# Each run and the kernel paths its CPU must have offered; None where that
# depends on the machine the suite runs on and cannot be read here.
HOST_PATHS = host_paths()
RUNS = [
    (f"{HOST}-gcc", HOST_PATHS),
    (f"{HOST}-clang", HOST_PATHS),
    (f"{HOST}-gcc11", HOST_PATHS),
    ("x86_64-zig-glibc2.17", HOST_PATHS),
    ("x86_64-zig-musl-static", HOST_PATHS),
    ("x86_64-gcc-qemu64", ["scalar"]),
    ("x86_64-gcc-haswell", ["scalar", "avx2"]),
    ("aarch64-gcc-qemu", ["scalar", "neon"]),
    ("aarch64-clang-qemu", ["scalar", "neon"]),
    ("aarch64-zig-glibc2.17-qemu", ["scalar", "neon"]),
]

# Dispatch takes the widest of the paths the CPU offers.
WIDEST_FIRST = ["avx512", "avx2", "neon", "scalar"]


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


def active_path(label):
    log = (DIGESTS / f"{label}.log").read_text()
    found = re.findall(r"^active path: (\w+)$", log, re.M)
    assert len(found) == 1, log[-2000:]
    return found[0]


@pytest.mark.parametrize("label, expected_paths", RUNS, ids=[label for label, _ in RUNS])
def test_run_matches_the_module(label, expected_paths):
    cases, paths = read_run(label)
    if expected_paths is None:
        assert paths[0] == "scalar" and len(paths) == len(set(paths))
    else:
        assert paths == expected_paths
    assert active_path(label) == next(p for p in WIDEST_FIRST if p in paths)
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


# --- macOS: compiled and linked only (tools/macos.sh) --------------------------

MACOS = ROOT / "build" / "macos"
MACH_CPU = {"x86_64": 0x01000007, "aarch64": 0x0100000C}
MH_EXECUTE, MH_BUNDLE, MH_DYLIB = 2, 8, 6
LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_SYMTAB = 0xC, 0x80000018, 0x8000001F, 0x2


def mach_o(path):
    """(cpu type, file type, libraries it loads, undefined symbols) of a
    64-bit little-endian Mach-O file."""
    import struct

    data = path.read_bytes()
    magic, cpu, _sub, filetype, ncmds, _size, _flags, _res = struct.unpack_from("<IiiIIIII", data, 0)
    assert magic == 0xFEEDFACF, f"{path} is not a 64-bit Mach-O file"
    libraries, undefined, at = [], set(), 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", data, at)
        if cmd in (LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB):
            (name_at,) = struct.unpack_from("<I", data, at + 8)
            libraries.append(data[at + name_at : at + cmdsize].split(b"\0", 1)[0].decode())
        elif cmd == LC_SYMTAB:
            symoff, nsyms, stroff, _strsize = struct.unpack_from("<IIII", data, at + 8)
            for i in range(nsyms):
                strx, ntype, _sect, _desc, value = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
                if ntype & 0x0E == 0 and ntype & 0x01:  # N_UNDF, external
                    undefined.add(data[stroff + strx :].split(b"\0", 1)[0].decode())
        at += cmdsize
    return cpu, filetype, libraries, undefined


@pytest.mark.parametrize("arch", ["x86_64", "aarch64"])
def test_macos_build_links(arch):
    """Nothing can run here; what can be checked is that the engine, its test
    and the module linked for the right CPU, and that the module loads no
    libpython: the interpreter's symbols are left for the loader to find in
    the process (-undefined dynamic_lookup), as every macOS interpreter,
    framework or not, expects."""
    skipped = MACOS / f"{arch}.skipped"
    if skipped.exists():
        pytest.skip(f"macOS {arch}: {skipped.read_text().strip()}")
    build = MACOS / arch
    if not (MACOS / f"{arch}.built").exists():
        pytest.skip("no complete macOS build (make macos builds them)")
    cpu, filetype, libraries, _ = mach_o(build / "engine_test")
    assert (cpu, filetype) == (MACH_CPU[arch], MH_EXECUTE)
    assert all(lib.startswith("/usr/lib/") for lib in libraries), libraries
    modules = sorted(build.glob("pcmflux*.so"))
    assert len(modules) == 1, modules
    cpu, filetype, libraries, undefined = mach_o(modules[0])
    # A bundle from Apple's linker; a dylib from Zig's (tools/zig-macos-rules.cmake).
    assert cpu == MACH_CPU[arch] and filetype in (MH_BUNDLE, MH_DYLIB)
    assert libraries and all(lib.startswith("/usr/lib/") for lib in libraries), libraries
    assert not any("python" in lib.lower() for lib in libraries), libraries
    assert {"_PyType_FromSpec", "_PyErr_SetString"} & undefined
