"""The corpus as a list of jobs: which files are converted, to where.

`plan` walks SRC (symbolic links to files are read; links to folders are not
followed) and gives each audio file the same relative path under DST: a WAV
file keeps its name, a FLAC, Ogg or MP3 file gets the same stem with ".wav".
Two inputs that would land on one output (a.wav beside a.flac) are both kept
from it except the WAV file, and reported. Other files are ignored.

Outputs are first written under a temporary name in their final folder:
``.<name>.<8 hex digits>.pcmflux-part``; only a complete, synced file is
renamed to its final name. `sweep_partials` deletes what a killed run left,
and `DestinationLock` keeps two runs from writing into one DST at once.
"""
from __future__ import annotations

import os
import re
from dataclasses import dataclass

from .sources import AUDIO_EXTENSIONS, WAV_EXTENSIONS

__all__ = [
    "PARTIAL_SUFFIX",
    "DestinationLock",
    "Job",
    "Plan",
    "UsageError",
    "check_roots",
    "is_within",
    "partial_name",
    "plan",
    "sweep_partials",
]

PARTIAL_SUFFIX = ".pcmflux-part"
_PARTIAL = re.compile(r"^\..+\.[0-9a-f]{8}" + re.escape(PARTIAL_SUFFIX) + "$")
LOCK_NAME = ".pcmflux-convert.lock"


class UsageError(Exception):
    """The command cannot run as asked (exit status 2)."""


@dataclass(frozen=True)
class Job:
    src: str        # input path
    dst: str        # final output path
    rel: str        # input path relative to SRC, for messages
    size: int       # input bytes (the progress bar's measure of work)


@dataclass
class Plan:
    jobs: list[Job]
    failures: list[tuple[str, str]]  # (path, reason) found while walking
    ignored: int                      # files that are not audio


def is_within(path: str, root: str) -> bool:
    """Whether resolved `path` is `root` or inside it (both resolved)."""
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def check_roots(src: str, dst: str) -> tuple[str, str]:
    """SRC and DST resolved (symbolic links followed); refuses a missing SRC
    and a DST equal to SRC, inside it, or containing it."""
    if not os.path.isdir(src):
        raise UsageError(f"{src}: not a folder")
    src_real, dst_real = os.path.realpath(src), os.path.realpath(dst)
    if is_within(dst_real, src_real):
        raise UsageError(f"DST {dst} is SRC or inside it ({dst_real} in {src_real}): outputs would mix with inputs")
    if is_within(src_real, dst_real):
        raise UsageError(f"SRC {src} is inside DST {dst}: outputs could land on inputs")
    if os.path.exists(dst_real) and not os.path.isdir(dst_real):
        raise UsageError(f"{dst}: exists and is not a folder")
    return src_real, dst_real


def output_name(name: str) -> str:
    stem, ext = os.path.splitext(name)
    return name if ext.lower() in WAV_EXTENSIONS else stem + ".wav"


def plan(src_root: str, dst_root: str) -> Plan:
    """Every audio file under `src_root` as a job writing under `dst_root`, in
    a stable order (by relative path)."""
    failures: list[tuple[str, str]] = []
    ignored = 0
    claims: dict[str, list[tuple[str, str, int]]] = {}

    def walk_error(err: OSError) -> None:
        failures.append((err.filename or src_root, f"cannot list the folder: {err.strerror or err}"))

    for folder, dirs, files in os.walk(src_root, onerror=walk_error):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.splitext(name)[1].lower() not in AUDIO_EXTENSIONS:
                ignored += 1
                continue
            try:
                size = os.stat(path).st_size
            except OSError as e:
                failures.append((path, f"cannot read it: {e.strerror or e}"))
                continue
            rel = os.path.relpath(path, src_root)
            out_rel = os.path.join(os.path.dirname(rel), output_name(name))
            claims.setdefault(out_rel, []).append((path, rel, size))
    jobs = []
    for out_rel, claimants in claims.items():
        if len(claimants) > 1:
            keep = [c for c in claimants if output_name(os.path.basename(c[1])) == os.path.basename(c[1])]
            for path, rel, _ in claimants:
                if keep and keep[0][0] == path:
                    continue
                others = ", ".join(c[1] for c in claimants if c[0] != path)
                failures.append((path, f"its output {out_rel} is also the output of {others}"))
            claimants = keep[:1]
        for path, rel, size in claimants:
            jobs.append(Job(path, os.path.join(dst_root, out_rel), rel, size))
    jobs.sort(key=lambda j: j.rel)
    return Plan(jobs, failures, ignored)


def partial_name(dst: str, token: str) -> str:
    """The temporary name an output is written under, in its final folder."""
    folder, name = os.path.split(dst)
    return os.path.join(folder, f".{name}.{token}{PARTIAL_SUFFIX}")


def sweep_partials(dst_root: str) -> list[str]:
    """Delete the temporary files a killed run left under `dst_root`; returns
    their paths. Only names of the form this command writes are touched."""
    removed = []
    for folder, _dirs, files in os.walk(dst_root):
        for name in files:
            if _PARTIAL.match(name):
                path = os.path.join(folder, name)
                try:
                    os.unlink(path)
                    removed.append(path)
                except FileNotFoundError:
                    pass
    return removed


class DestinationLock:
    """An exclusive lock on DST for one run (a lock file, flock'ed): a second
    run into the same DST would delete the first one's temporary files."""

    def __init__(self, dst_root: str) -> None:
        self.path = os.path.join(dst_root, LOCK_NAME)
        self._fd: int | None = None

    def __enter__(self) -> DestinationLock:
        import fcntl

        fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            raise UsageError(f"another pcmflux-convert is writing into {os.path.dirname(self.path)}") from None
        self._fd = fd
        return self

    def __exit__(self, *exc) -> None:
        if self._fd is not None:
            os.close(self._fd)  # the lock goes with the descriptor (and with the process)
            self._fd = None
