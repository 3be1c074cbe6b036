"""What the command shows while it runs: a progress bar (tqdm) when stderr is
a terminal and tqdm is installed (the ``pcmflux-audio[progress]`` extra),
otherwise one plain line per file converted or failed. Failures always go to
stderr with the input's path and the reason; the closing summary to stdout.
"""
from __future__ import annotations

import os
import shutil
import sys
import time

from .transcode import Result

__all__ = ["Tally", "make_reporter"]


class Tally:
    """Counts and totals of a run."""

    def __init__(self, total_files: int, total_bytes: int, start: float | None = None) -> None:
        self.total_files, self.total_bytes = total_files, total_bytes
        self.converted = self.done = self.failed = 0
        self.audio_seconds = 0.0  # of the files converted in this run
        self.start = time.perf_counter() if start is None else start

    @property
    def finished(self) -> int:
        return self.converted + self.done + self.failed

    def add(self, r: Result) -> None:
        if r.status == "converted":
            self.converted += 1
            self.audio_seconds += r.seconds
        elif r.status == "done":
            self.done += 1
        else:
            self.failed += 1

    def wall(self) -> float:
        return time.perf_counter() - self.start

    def realtime(self) -> float:
        wall = self.wall()
        return self.audio_seconds / wall if wall > 0 else 0.0

    def summary(self, ignored: int) -> str:
        return (f"pcmflux-convert: {self.converted} converted, {self.done} skipped as done, "
                f"{self.failed} failed ({ignored} other files ignored); "
                f"{self.audio_seconds / 3600:.3f} h of audio converted, {self.realtime():.1f}x real time, "
                f"wall time {self.wall():.1f} s")


class LineReporter:
    def __init__(self, tally: Tally, out=None, err=None) -> None:
        self.tally, self.out, self.err = tally, out or sys.stdout, err or sys.stderr

    def result(self, r: Result, path: str, size: int) -> None:
        t = self.tally
        if r.status == "failed":
            print(f"pcmflux-convert: {path}: {r.message}", file=self.err, flush=True)
        elif r.status == "converted":
            print(f"[{t.finished}/{t.total_files}] {r.rel}: {r.seconds:.2f} s, {r.message}", file=self.out,
                  flush=True)

    def note(self, text: str) -> None:
        print(text, file=self.out, flush=True)

    def close(self) -> None:
        pass


class BarReporter:
    def __init__(self, tally: Tally, tqdm_cls) -> None:
        self.tally = tally
        # The bar measures input bytes, so its rate and ETA weigh long files
        # as they are; the files and hours are shown beside it.
        try:
            known = os.get_terminal_size(sys.stderr.fileno()).columns > 0
        except OSError:
            known = False
        # A terminal that tells no width (0 columns) gets COLUMNS or 80.
        width = {"dynamic_ncols": True} if known else {"ncols": shutil.get_terminal_size().columns}
        self.bar = tqdm_cls(total=max(tally.total_bytes, 1), unit="B", unit_scale=True, **width,
                            bar_format="{percentage:3.0f}%|{bar}| {postfix} [{elapsed}<{remaining}]",
                            file=sys.stderr)
        self._tqdm = tqdm_cls
        self._show()

    def _show(self) -> None:
        t = self.tally
        self.bar.set_postfix_str(f"files {t.finished}/{t.total_files}, {t.audio_seconds / 3600:.2f} h audio, "
                                 f"{t.realtime():.0f}x real time", refresh=False)

    def result(self, r: Result, path: str, size: int) -> None:
        if r.status == "failed":
            self._tqdm.write(f"pcmflux-convert: {path}: {r.message}", file=sys.stderr)
        self._show()
        self.bar.update(size)

    def note(self, text: str) -> None:
        self._tqdm.write(text, file=sys.stderr)

    def close(self) -> None:
        self.bar.close()


def make_reporter(tally: Tally):
    if sys.stderr.isatty():
        try:
            from tqdm import tqdm
        except ImportError:
            pass
        else:
            return BarReporter(tally, tqdm)
    return LineReporter(tally)
