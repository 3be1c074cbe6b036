"""The stubs accept every input the module accepts, under mypy and pyright.

tests/typing_usage.py holds the calls: plain lines must type-check, lines
with `# type: ignore` must be refused (an unneeded ignore is reported as an
error). Each checker runs for the version of the interpreter running the
suite, which is how the 3.11-only gap in numpy's buffer typing is covered.
"""
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

USAGE = Path(__file__).with_name("typing_usage.py")


def run(cmd, cwd):
    return subprocess.run(cmd, capture_output=True, text=True, cwd=cwd, timeout=600)


def test_usage_file_runs_as_its_annotations_say():
    # Accepted calls succeed and refused calls raise, at run time too.
    proc = run([sys.executable, str(USAGE)], cwd=USAGE.parent)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_accepts_usage(tmp_path):
    pytest.importorskip("mypy")
    proc = run(
        [sys.executable, "-m", "mypy", "--strict", "--warn-unused-ignores", "--no-incremental",
         "--python-version", f"{sys.version_info[0]}.{sys.version_info[1]}", str(USAGE)],
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_pyright_accepts_usage(tmp_path):
    pytest.importorskip("pyright")
    # The PyPI package ships pyright itself but runs it on Node.js; without a
    # node on PATH it would try to download one, which an offline build
    # machine cannot do.
    if shutil.which("node") is None:
        pytest.skip("pyright needs Node.js, and no `node` is on PATH")
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({
        "pythonVersion": f"{sys.version_info[0]}.{sys.version_info[1]}",
        "reportUnnecessaryTypeIgnoreComment": "error",
    }))
    proc = run(
        [sys.executable, "-m", "pyright", "-p", str(config), "--pythonpath", sys.executable, str(USAGE)],
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
