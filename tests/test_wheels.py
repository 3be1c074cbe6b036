"""The wheels in dist/: their tags, what their module links, and which
kernels it really runs.

`make wheel` builds the native wheel (this machine's GCC and glibc; the
stamp dist/.built names it) and `make wheels` the release wheels with Zig's
toolchain (tools/build-wheels.sh), each leaving its unstripped module in its
CMake tree. The module has no attribute that tells its kernel path, so this
watches from outside: the wheel's own module file, stripped as shipped, runs
a conversion under gdb, which finds its symbols in the unstripped build with
the same build ID and stops in the first vector kernel called. Only the
AVX-512 kernel set has 16-lane kernels, only the AVX2 set 8-lane ones.
"""
import os
import platform
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DIST = ROOT / "dist"
GDB = shutil.which("gdb")
READELF = shutil.which("readelf")
# These wheels hold abi3 modules, which a free-threaded interpreter cannot load.
LOADS_ABI3 = not sysconfig.get_config_var("Py_GIL_DISABLED")
NOT_ON_FREE_THREADED = pytest.mark.skipif(not LOADS_ABI3, reason="a free-threaded interpreter cannot load abi3 modules")

# Release wheels: the target tools/build-wheels.sh builds, the tags its wheel
# must carry, and the only libraries its module may need.
GLIBC = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2",
         "ld-linux-aarch64.so.1"}
RELEASE = [
    ("x86_64-linux-gnu.2.17", ["cp311-abi3", "manylinux_2_17_x86_64", "manylinux2014_x86_64"], GLIBC),
    ("aarch64-linux-gnu.2.17", ["cp311-abi3", "manylinux_2_17_aarch64", "manylinux2014_aarch64"], GLIBC),
    ("x86_64-linux-musl", ["cp311-abi3", "musllinux_1_2_x86_64"], {"libc.so"}),
]

SCRIPT = textwrap.dedent(
    """
    import hashlib, random, sys
    sys.path.insert(0, sys.argv[1])
    import pcmflux
    assert pcmflux.__file__.startswith(sys.argv[1]), pcmflux.__file__
    rnd = random.Random(7)
    digest = hashlib.sha256()
    for in_rate, out_rate, dtype in [(48000, 16000, "i16"), (16000, 48000, "f32"), (44100, 16000, "i16"),
                                     (8000, 44100, "f32"), (24000, 16000, "i16"), (48000, 44100, "f32")]:
        conv = pcmflux.Converter(in_rate, 2, out_rate, 1, dtype)
        data = bytes(rnd.getrandbits(8) for _ in range(in_rate))
        for i in range(0, len(data), 1920):
            digest.update(conv.process(data[i:i + 1920]))
    print(digest.hexdigest())
    """
)


def built(name):
    """(wheel, unstripped module) of one build, or skip if it has not run."""
    if name == "native":
        stamp = DIST / ".built"
        if not stamp.exists():
            pytest.skip("the native wheel is not built (make wheel builds it)")
        wheel = ROOT / stamp.read_text().strip()
        cmake = ROOT / "build" / "wheel-cmake"
    else:
        record = ROOT / "build" / "wheels" / name / "wheel"
        if not record.exists():
            pytest.skip(f"the {name} wheel is not built (make wheels builds it)")
        wheel = Path(record.read_text().strip())
        cmake = ROOT / "build" / "wheels" / name / "cmake"
    assert wheel.exists(), wheel
    unstripped = sorted(cmake.glob("pcmflux*.so"))
    assert len(unstripped) == 1, unstripped
    return wheel, unstripped[0]


def extract_module(wheel, into):
    with zipfile.ZipFile(wheel) as zf:
        names = [n for n in zf.namelist() if re.fullmatch(r"pcmflux\.[^/]*so", n)]
        assert len(names) == 1, zf.namelist()
        zf.extract(names[0], into)
    return into / names[0]


def readelf(*args):
    if READELF is None:
        pytest.skip("needs readelf (Debian package binutils)")
    return subprocess.run([READELF, "-W", *args], capture_output=True, text=True, check=True).stdout


def build_id(path):
    found = re.findall(r"Build ID: ([0-9a-f]+)", readelf("-n", str(path)))
    assert len(found) == 1, f"{path} has no build ID"
    return found[0]


@pytest.mark.parametrize("target, tags, libraries", RELEASE, ids=[t for t, _, _ in RELEASE])
def test_release_wheel_tags_and_libraries(target, tags, libraries, tmp_path):
    wheel, _ = built(target)
    assert [tag for tag in tags if tag not in wheel.name] == []
    module = extract_module(wheel, tmp_path)
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", str(module))))
    assert needed and needed <= libraries, needed
    # The C++ runtime is inside, and only the module's entry point is exported.
    exported = {
        fields[7]
        for fields in (line.split() for line in readelf("--dyn-syms", str(module)).splitlines())
        if len(fields) >= 8 and fields[6] != "UND" and fields[4] in ("GLOBAL", "WEAK")
    }
    assert exported == {"PyInit_pcmflux"}


def widest_vector_lanes():
    """16 where the CPU and OS offer AVX-512 F/BW/DQ/VL, 8 where AVX2,
    else None; read from /proc/cpuinfo, not from the engine."""
    line = next(l for l in Path("/proc/cpuinfo").read_text().splitlines() if l.startswith("flags"))
    flags = set(line.split(":", 1)[1].split())
    if {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= flags:
        return 16
    return 8 if "avx2" in flags else None


X86_64_WHEELS = ["native", "x86_64-linux-gnu.2.17"]


@pytest.mark.skipif(platform.machine() != "x86_64", reason="runs the x86-64 wheels' modules on this CPU")
@NOT_ON_FREE_THREADED
@pytest.mark.skipif(GDB is None, reason="needs gdb (Debian package gdb)")
@pytest.mark.skipif(
    os.environ.get("PCMFLUX_TEST_UNDER_ASAN") == "1", reason="gdb cannot start a process with ASan preloaded"
)
@pytest.mark.parametrize("name", X86_64_WHEELS)
def test_module_runs_the_widest_kernels(name, tmp_path):
    wheel, unstripped = built(name)
    module = extract_module(wheel, tmp_path / "site")
    # gdb finds symbols for the shipped module only in a file with its build
    # ID, so these can only be the symbols of the very same link.
    ident = build_id(module)
    assert build_id(unstripped) == ident
    debug = tmp_path / "debug" / ".build-id" / ident[:2] / f"{ident[2:]}.debug"
    debug.parent.mkdir(parents=True)
    shutil.copy(unstripped, debug)
    script = tmp_path / "convert.py"
    script.write_text(SCRIPT)

    # Every vector kernel of both wide sets: their mangled names hold the
    # vector type, Dv16_f (16 floats) or Dv8_f. Broken on by linkage name,
    # which gdb resolves the same with or without debug information.
    kernels = vector_kernels(unstripped)
    assert any("Dv16_f" in k for k in kernels) and any("Dv8_f" in k for k in kernels), kernels
    env = {k: v for k, v in os.environ.items() if k not in ("DEBUGINFOD_URLS", "PYTHONPATH")}
    commands = [
        f"set debug-file-directory {tmp_path / 'debug'}",
        "set pagination off",
        "set breakpoint pending off",
        "catch load pcmflux",
        "run",
        *[f"break {name}" for name in kernels],
        "continue",
        "kill",
    ]
    proc = subprocess.run(
        [GDB, "-nx", "-q", "-batch", *[a for c in commands for a in ("-ex", c)], "--args", sys.executable,
         str(script), str(tmp_path / "site")],
        capture_output=True, text=True, timeout=300, env=env,
    )
    out = proc.stdout
    assert "Catchpoint" in out, out[-3000:] + proc.stderr[-3000:]
    assert out.count("Breakpoint ") >= len(kernels), out[-3000:] + proc.stderr[-3000:]
    hits = re.findall(r"^Breakpoint \d+, (.*)$", out, re.M)
    lanes = widest_vector_lanes()
    if lanes is None:
        assert hits == [], hits
    else:
        assert len(hits) == 1, out[-3000:]
        assert f"__vector({lanes})" in hits[0], hits[0]


def vector_kernels(unstripped):
    """Linkage names of the functions of the module with a float vector type
    in their signature."""
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("needs nm (Debian package binutils)")
    out = subprocess.run([nm, "--defined-only", str(unstripped)], capture_output=True, text=True,
                         check=True).stdout
    return sorted({f[2] for f in (l.split() for l in out.splitlines())
                   if len(f) == 3 and f[1] in "tT" and re.search(r"Dv(8|16)_f", f[2])})


@pytest.mark.skipif(platform.machine() != "x86_64", reason="runs the x86-64 wheels' modules")
@NOT_ON_FREE_THREADED
@pytest.mark.parametrize("name", X86_64_WHEELS[1:])
def test_release_module_gives_the_native_bytes(name, tmp_path):
    native_wheel, _ = built("native")
    wheel, _ = built(name)
    digests = []
    for which, source in (("native", native_wheel), (name, wheel)):
        extract_module(source, tmp_path / which)
        proc = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path / which)], capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        digests.append(proc.stdout.strip())
    assert len(digests[0]) == 64 and digests[0] == digests[1]
