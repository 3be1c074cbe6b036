"""pcmflux-convert --ray on a local Ray with 2 CPUs writes the same bytes as
the fork-server pool. Skips without Ray, unless PCMFLUX_REQUIRE_INTEGRATIONS
is set (`make test-corpus`), where a missing Ray fails."""
import importlib.util
import os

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
