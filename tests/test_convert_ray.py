"""pcmflux-convert --ray on a local Ray with 2 CPUs writes the same bytes as
the fork-server pool. Skips without Ray, unless PCMFLUX_REQUIRE_INTEGRATIONS
is set (`make test-corpus`), where a missing Ray fails."""
import importlib.util
import os
import time

import pytest
from test_convert import BAD, hashes, make_corpus, outputs, run

if importlib.util.find_spec("ray") is None:
    if os.environ.get("PCMFLUX_REQUIRE_INTEGRATIONS"):
        raise ImportError("ray is not installed and PCMFLUX_REQUIRE_INTEGRATIONS is set")
    pytest.skip("ray is not installed (pip install 'pcmflux-audio[ray]'; make test-corpus runs this)",
                allow_module_level=True)


def test_ray_writes_the_pool_s_bytes(tmp_path):
    src = tmp_path / "src"
    truth = make_corpus(src)
    args = ["--rate", "16000", "--channels", "1", "--dtype", "i16", "--jobs", "2"]
    run(src, tmp_path / "pool", *args, check_rc=1)
    ray_run = run(src, tmp_path / "ray", *args, "--ray", check_rc=1)
    assert f"{len(truth)} converted, 0 skipped as done, {len(BAD)} failed" in ray_run.stdout
    for rel in BAD:
        assert str(src / rel) in ray_run.stderr
    assert outputs(tmp_path / "ray") == sorted(truth)
    assert hashes(tmp_path / "ray") == hashes(tmp_path / "pool")


def _processes_with(marker):
    """Pids of live processes whose environment holds `marker` (Linux)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:  # gone meanwhile, or not ours to read
            pass
    return found


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="reads /proc")
def test_ray_started_here_leaves_no_process_behind(tmp_path):
    # The command kills part of the Ray it started itself rather than wait for
    # Ray's own stop; every process of that Ray (GCS, raylet, workers, agents,
    # monitors) inherits the command's environment, so a marker in it finds
    # any left running once the command has exited.
    src = tmp_path / "src"
    make_corpus(src)
    marker = f"PCMFLUX_TEST_RAY_MARK={os.getpid()}-{tmp_path.name}"
    name, value = marker.split("=")
    run(src, tmp_path / "ray", "--rate", "16000", "--channels", "1", "--dtype", "i16", "--jobs", "2", "--ray",
        env_extra={name: value}, check_rc=1)
    # A worker whose raylet is gone may take a moment to notice on a loaded
    # machine; one left behind would still be running long after.
    deadline = time.monotonic() + 10
    while _processes_with(marker) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert _processes_with(marker) == []
