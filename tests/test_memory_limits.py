"""Out of memory inside a container is a MemoryError, not a kill.

The memory check must see the memory cgroup's limit, not just the host's
free memory: a container's process that allocates past its cgroup limit is
killed by the kernel (exit 137), however much the host has free.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent
UNDER_ASAN = os.environ.get("PCMFLUX_TEST_UNDER_ASAN") == "1"


def find_cmake():
    # `make test` installs cmake into the test environment, which is not
    # necessarily on PATH.
    beside = pathlib.Path(sys.executable).parent / "cmake"
    return str(beside) if beside.exists() else shutil.which("cmake")


def test_cgroup_figures_on_fixture_trees(tmp_path):
    """Builds and runs tests/native/memory_test against tests/fixtures/cgroup."""
    cmake = find_cmake()
    if cmake is None:
        pytest.skip("needs cmake to build the native test")
    if not any(shutil.which(c) for c in (os.environ.get("CXX", "c++"), "g++", "clang++")):
        pytest.skip("needs a C++ compiler to build the native test")
    # The build tools must not run with the sanitizer runtime preloaded; the
    # test itself is then built with the sanitizers instead.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    configure = [cmake, "-S", str(HERE / "native"), "-B", str(tmp_path)]
    if UNDER_ASAN:
        configure.append("-DPCMFLUX_SANITIZE=ON")
    for command in (configure, [cmake, "--build", str(tmp_path)]):
        proc = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
        assert proc.returncode == 0, proc.stdout + proc.stderr
    proc = subprocess.run(
        [str(tmp_path / "memory_test"), str(HERE / "fixtures" / "cgroup")],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "0 failure(s)" in proc.stdout


# --- a real memory cgroup ------------------------------------------------------

LIMIT = 600 << 20


def candidate_parents():
    """(version, directory) where a limited cgroup may be made: this
    process's own cgroup in each hierarchy that may carry the memory
    controller, v2 first, and the top of a v2 hierarchy, whose children get
    the memory controller on systems that do not delegate it further down."""
    with open("/proc/self/cgroup") as f:
        membership = [line.rstrip("\n").split(":", 2) for line in f]
    with open("/proc/self/mountinfo") as f:
        mounts = []
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            mounts.append((fields[sep + 1], fields[sep + 3].split(","), fields[3], fields[4]))
    found = []
    for version in (2, 1):
        for hierarchy, controllers, path in membership:
            if version == 2 and not (hierarchy == "0" and controllers == ""):
                continue
            if version == 1 and "memory" not in controllers.split(","):
                continue
            for fstype, options, root, point in mounts:
                wanted = fstype == "cgroup2" if version == 2 else fstype == "cgroup" and "memory" in options
                if wanted and (root == "/" or path == root or path.startswith(root + "/")):
                    relative = path if root == "/" else path[len(root):]
                    found.append((version, point + relative.rstrip("/")))
                    if version == 2 and relative.strip("/"):
                        found.append((version, point))
    return found


def make_limited_cgroup(name):
    """A new memory cgroup limited to LIMIT, as (directory, file that takes
    a pid), or a reason why there is none."""
    if not sys.platform.startswith("linux"):
        return "memory cgroups are Linux only"
    if os.geteuid() != 0:
        return "creating a cgroup needs root"
    try:
        candidates = candidate_parents()
    except (OSError, ValueError, IndexError) as e:
        return f"cannot read this process's cgroups: {e}"
    reasons = []
    for version, parent in candidates:
        if version == 2:
            try:
                with open(os.path.join(parent, "cgroup.subtree_control")) as f:
                    delegated = f.read().split()
            except OSError:
                delegated = []
            if "memory" not in delegated:
                reasons.append(f"cgroup v2 at {parent}: memory controller not enabled for children")
                continue
        child = os.path.join(parent, name)
        try:
            os.mkdir(child)
        except OSError as e:
            reasons.append(f"cgroup v{version} at {parent}: {e.strerror}")
            continue
        limit_file, procs = ("memory.max", "cgroup.procs") if version == 2 else ("memory.limit_in_bytes", "tasks")
        try:
            if not os.path.exists(os.path.join(child, limit_file)):
                raise OSError(0, "no memory controller here")
            with open(os.path.join(child, limit_file), "w") as f:
                f.write(str(LIMIT))
            # Swap would let the child go past the limit instead of meeting it.
            swap_file = "memory.swap.max" if version == 2 else "memory.memsw.limit_in_bytes"
            if os.path.exists(os.path.join(child, swap_file)):
                with open(os.path.join(child, swap_file), "w") as f:
                    f.write("0" if version == 2 else str(LIMIT))
        except OSError as e:
            os.rmdir(child)
            reasons.append(f"cgroup v{version} at {parent}: {e.strerror}")
            continue
        return child, os.path.join(child, procs)
    return "no writable memory cgroup: " + ("; ".join(reasons) or "none mounted")


@pytest.fixture(scope="module")
def limited_cgroup():
    if UNDER_ASAN:
        pytest.skip("AddressSanitizer's shadow memory and quarantine distort a process's memory use")
    made = make_limited_cgroup(f"pcmflux-test-{os.getpid()}")
    if isinstance(made, str):
        pytest.skip(made)
    directory, procs = made
    try:
        yield made
    finally:
        os.rmdir(directory)


CHILD = """
import array, math, sys, pcmflux

with open("/proc/self/cgroup") as f:
    print("cgroup", CGROUP_NAME in f.read())
held = []
try:
    REQUEST
except MemoryError:
    print("MemoryError", len(held))
else:
    print("no error", len(held))
del held
before = pcmflux.table_count()

# Still usable afterwards: 20 ms of a 1 kHz sine, 48 kHz stereo to 16 kHz mono.
sine = array.array("h", (int(10000 * math.sin(2 * math.pi * 1000 * (i // 2) / 48000)) for i in range(1920)))
out = array.array("h", pcmflux.Converter(48000, 2, 16000, 1).process(sine.tobytes()))
print("after", len(out), max(out) > 5000, pcmflux.table_count() - before)
"""

REQUESTS = [
    # A table of about 1.3 GB.
    ("table", "pcmflux.prewarm([(10000019, 10000079)])"),
    # About 1.3 GB of output for one input sample.
    ("output", "pcmflux.Converter(1, 1, 10000, 65535, 'i16').process(bytes(2))"),
    # About 12 MB of filter history per converter; 200 of them would be 2.4 GB.
    ("histories", "for _ in range(200): held.append(pcmflux.Converter(96000000, 1, 1000, 1))"),
]


@pytest.mark.parametrize("request_code", [code for _, code in REQUESTS], ids=[name for name, _ in REQUESTS])
def test_memory_error_inside_a_memory_cgroup(limited_cgroup, request_code):
    directory, procs = limited_cgroup
    name = os.path.basename(directory)
    code = textwrap.dedent(CHILD).replace("CGROUP_NAME", repr(name)).replace("REQUEST", request_code)
    # The shell moves itself into the cgroup, then becomes the interpreter,
    # so nothing of the request runs outside the limit.
    proc = subprocess.run(
        ["sh", "-c", 'echo $$ > "$1" && exec "$2" -c "$3"', "sh", procs, sys.executable, code],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, f"exit {proc.returncode} (killed for memory if -9): {proc.stderr[-2000:]}"
    lines = proc.stdout.split("\n")
    assert lines[0] == "cgroup True"
    assert lines[1].startswith("MemoryError "), lines[1]
    # One converter of 48 kHz to 16 kHz: 320 samples, a new table for the ratio.
    assert lines[2] == "after 320 True 1"
