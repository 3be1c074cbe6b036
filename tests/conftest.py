import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_fresh():
    """Run `code` in a new interpreter process and return its stdout.

    The coefficient registry is process-wide and only ever grows, so counts
    are only meaningful in a process that nothing else has touched.
    """

    def run(code: str, timeout: float = 120) -> str:
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run
