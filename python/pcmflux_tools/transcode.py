"""One file converted, the same way in every kind of worker (in the command's
own process, a fork-server pool worker or a Ray task).

`run_job` decides whether the output is already done, and if not converts
the input in pieces of bounded size through an `AlignedStream` (zero delay,
exactly round(n * out / in) frames) into a temporary file in the output's
folder, syncs it and renames it to its final name. It never
raises for a bad file: the result says what happened.

An output counts as done, and is not redone, when the final path exists (only
complete files are ever renamed there), its header is the requested format
(rate, channels, sample type) with exactly the frame count this input gives,
and it was modified no earlier than the input. A different --rate, --channels
or --dtype, an input that changed length or was modified after the output was
written, or an output that is not a readable WAV: converted again.
"""
from __future__ import annotations

import os
import secrets
import signal
import threading
from collections.abc import Sequence
from concurrent.futures import Executor, Future, ThreadPoolExecutor
from dataclasses import dataclass

from .aligned import AlignedStream, output_frames
from .corpus import Job, is_within, partial_name
from .sources import open_source
from .wavfile import WAVE_FORMAT_IEEE_FLOAT, WAVE_FORMAT_PCM, WavError, read_header, wav_header

__all__ = ["Options", "Result", "is_done", "run_batch", "run_job", "sync_folders"]

# Test hook: the process converting files kills itself (SIGKILL) in the middle
# of writing the output after this many outputs it completed, as a crash or
# an operator's kill -9 would. Read once per process.
_KILL_AFTER_ENV = "_PCMFLUX_CONVERT_KILL_AFTER"
_completed_here = 0
_count_lock = threading.Lock()


@dataclass(frozen=True)
class Options:
    rate: int
    channels: int
    dtype: str          # "i16" or "f32"
    force: bool
    src_root: str       # resolved: no output may be written inside it


@dataclass(frozen=True)
class Result:
    rel: str
    status: str         # "converted", "done" or "failed"
    message: str = ""   # the reason a file failed, or what was converted
    seconds: float = 0.0  # duration of the input's audio
    out_frames: int = 0


def run_job(job: Job, opts: Options) -> Result:
    """One file: converted, synced and renamed before this returns."""
    return _attempt(job, opts, None)[0]


def run_batch(jobs: Sequence[Job], opts: Options) -> list[Result]:
    """Several files one after another in this process, each file's sync to
    disk and rename overlapping the conversion of the next (on two threads);
    every file is at its final name, or failed, when this returns."""
    if len(jobs) <= 1:
        return [run_job(job, opts) for job in jobs]
    with ThreadPoolExecutor(max_workers=2, thread_name_prefix="pcmflux-sync") as syncer:
        attempts = [_attempt(job, opts, syncer) for job in jobs]
    results = []  # the pool's exit waited for every sync
    for job, (result, finishing) in zip(jobs, attempts):
        error = finishing.exception() if finishing is not None else None
        if error is not None:
            result = Result(job.rel, "failed", _reason(error, job))
        results.append(result)
    return results


def _attempt(job: Job, opts: Options, syncer: Executor | None) -> tuple[Result, Future | None]:
    try:
        return _run(job, opts, syncer)
    except Exception as e:  # any failure is this file's alone
        return Result(job.rel, "failed", _reason(e, job)), None


def _reason(e: BaseException, job: Job) -> str:
    if isinstance(e, MemoryError):
        return "out of memory"
    if isinstance(e, OSError) and e.strerror:
        return e.strerror + (f": {e.filename}" if e.filename and e.filename != job.src else "")
    return str(e) or type(e).__name__


def is_done(dst: str, opts: Options, expected_frames: int, src_mtime_ns: int) -> bool:
    """Whether `dst` is a finished output of this input in the requested format."""
    try:
        with open(dst, "rb") as f:
            st = os.fstat(f.fileno())
            if st.st_mtime_ns < src_mtime_ns:
                return False
            info = read_header(f, st.st_size)
    except (OSError, WavError):
        return False
    tag, bits = (WAVE_FORMAT_PCM, 16) if opts.dtype == "i16" else (WAVE_FORMAT_IEEE_FLOAT, 32)
    return (info.format_tag == tag and info.bits == bits and not info.extensible and info.rate == opts.rate
            and info.channels == opts.channels and info.frames == expected_frames)


def _run(job: Job, opts: Options, syncer: Executor | None) -> tuple[Result, Future | None]:
    src_mtime = os.stat(job.src).st_mtime_ns
    with open_source(job.src) as source:
        seconds = source.frames / source.rate
        expected = output_frames(source.frames, source.rate, opts.rate)
        if not opts.force and is_done(job.dst, opts, expected, src_mtime):
            return Result(job.rel, "done", seconds=seconds, out_frames=expected), None
        header = wav_header(opts.rate, opts.channels, opts.dtype, expected)  # refuses > 4 GiB
        folder = os.path.dirname(job.dst)
        os.makedirs(folder, exist_ok=True)
        if is_within(os.path.realpath(folder), opts.src_root):
            raise ValueError(f"its output folder {folder} leads into SRC (a symbolic link?)")
        keep = source.channels == opts.channels and source.channels > 1
        stream = AlignedStream(source.rate, opts.rate, source.channels, out_channels=opts.channels,
                               downmix=not keep, dtype="f32" if opts.dtype == "f32" else "i16")
        frames, finishing = _write(job.dst, header, source, stream, opts, syncer)
    what = (f"{source.describe()} -> {opts.rate} Hz x {opts.channels} {opts.dtype}, "
            f"{'channels kept' if keep else 'mono' if source.channels == 1 else 'downmixed'}")
    return Result(job.rel, "converted", what, seconds=seconds, out_frames=frames), finishing


def _write(dst: str, header: bytes, source, stream: AlignedStream, opts: Options,
           syncer: Executor | None) -> tuple[int, Future | None]:
    """The output under a temporary name; then synced and renamed, here or
    (with a `syncer`) on its thread, whose future is returned."""
    kill_after = int(os.environ[_KILL_AFTER_ENV]) if _KILL_AFTER_ENV in os.environ else None
    frame_bytes = opts.channels * (2 if opts.dtype == "i16" else 4)
    tmp = partial_name(dst, secrets.token_hex(4))
    f = open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), "wb")
    try:
        f.write(header)
        data_bytes = 0
        for piece in source.chunks():
            data_bytes += f.write(stream.process(piece))
            if kill_after is not None and _completed_here >= kill_after:
                f.flush()
                os.kill(os.getpid(), signal.SIGKILL)
        data_bytes += f.write(stream.flush())
        frames = data_bytes // frame_bytes
        if header != wav_header(opts.rate, opts.channels, opts.dtype, frames):
            # The decoder's frame count was an estimate: the header says what
            # was written.
            f.seek(0)
            f.write(wav_header(opts.rate, opts.channels, opts.dtype, frames))
        f.flush()
    except BaseException:
        _discard(f, tmp)
        raise

    def finish() -> None:
        global _completed_here
        try:
            _sync(f.fileno())
            f.close()
            os.replace(tmp, dst)
        except BaseException:
            _discard(f, tmp)
            raise
        with _count_lock:
            _completed_here += 1

    if syncer is None:
        finish()
        return frames, None
    return frames, syncer.submit(finish)


def _discard(f, tmp: str) -> None:
    f.close()
    try:
        os.unlink(tmp)
    except OSError:
        pass


# The samples reach the disk before the name points to them; the folder
# entries are synced once per folder at the end of a run (`sync_folders`): a
# rename lost in a crash only means that file is converted again.
_sync = getattr(os, "fdatasync", os.fsync)


def sync_folders(folders) -> None:
    for folder in sorted(set(folders)):
        _sync_folder(folder)


def _sync_folder(folder: str) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass  # some filesystems do not sync folders
    finally:
        os.close(fd)
