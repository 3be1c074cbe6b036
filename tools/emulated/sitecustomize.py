"""Loaded first by an interpreter that runs under user-mode emulation
(`make test-aarch64` puts this folder on PYTHONPATH).

The kernel cannot start a program of the emulated architecture by itself, so
a test that starts a child interpreter through sys.executable would fail
with "Exec format error". PCMFLUX_EMULATED_PYTHON names a script that starts
the same interpreter through the emulator; children then run emulated too.
"""
import os
import sys

_through_emulator = os.environ.get("PCMFLUX_EMULATED_PYTHON")
if _through_emulator:
    sys.executable = _through_emulator
