"""The native engine test's digests against the module's own output.

`engine_test` (tests/native/engine_test.cpp, built by `make native` with no
interpreter involved) runs a fixed table of conversions on every kernel path
the CPU offers, requires them all to give the scalar path's bytes, and prints
one digest per case. The module must give exactly those bytes too: the same
deterministic input and cutting are rebuilt here with numpy, converted with
pcmflux, and digested the same way.
"""
import os
import subprocess

import pytest

from engine_cases import digest, module_digest

ENGINE_TEST = os.environ.get("PCMFLUX_ENGINE_TEST") or os.path.join(
    os.path.dirname(__file__), "..", "build", "native", "engine_test"
)

pytestmark = pytest.mark.skipif(
    not os.path.exists(ENGINE_TEST), reason="engine_test is not built (make native builds it)"
)


@pytest.fixture(scope="module")
def engine_cases():
    proc = subprocess.run([ENGINE_TEST], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    cases = [line.split() for line in proc.stdout.splitlines()]
    assert len(cases) > 100
    return cases


def test_every_case_matches_the_module(engine_cases):
    mismatches = [case[:6] for case in engine_cases if module_digest(*case[:8]) != int(case[8], 16)]
    assert mismatches == []


def test_a_changed_byte_changes_the_digest():
    data = bytes(range(256)) * 3
    for at in (0, 7, 8, 300, len(data) - 1):
        changed = bytearray(data)
        changed[at] ^= 1
        assert digest(bytes(changed)) != digest(data)
