"""pcmflux-convert: convert a folder of audio files for a model's input.

    pcmflux-convert SRC DST --rate 16000 --channels 1 --dtype i16 [--jobs N] [--ray [ADDRESS]] [--force]

Every WAV, FLAC, Ogg and MP3 file under SRC is converted to a WAV file at the
same relative path under DST (FLAC, Ogg and MP3 get the stem with ".wav"):
`--rate` Hz, `--channels` channels, 16-bit PCM (i16) or 32-bit float (f32),
with zero delay and exactly round(n * rate / input rate) frames. An input with
as many channels as asked keeps them; any other is mixed to mono and copied
onto the channels asked for.

Outputs already done are not redone (`--force` redoes them); a run killed
halfway is completed by running it again. Files that cannot be read are
reported and skipped; the exit status is 1 if any file failed, 2 if the
command could not run at all, 0 otherwise. docs/corpus.md tells more.
"""
from __future__ import annotations

import argparse
import sys

from .corpus import DestinationLock, UsageError, check_roots, plan, sweep_partials
from .executors import RayCluster, default_jobs, run_here, run_pool, run_ray
from .progress import Tally, make_reporter
from .transcode import Options, Result, sync_folders
from .wavfile import MAX_CHANNELS, MAX_RATE

__all__ = ["main"]


def _positive(limit: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if not 1 <= value <= limit:
            raise argparse.ArgumentTypeError(f"{value} is not between 1 and {limit}")
        return value
    return parse


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="pcmflux-convert", description=__doc__.splitlines()[0],
                                epilog="Exit status: 0 all converted or done, 1 some file failed, "
                                       "2 the command could not run.")
    p.add_argument("src", metavar="SRC", help="folder of input files (read only)")
    p.add_argument("dst", metavar="DST", help="folder for the outputs (neither inside SRC nor containing it)")
    p.add_argument("--rate", type=_positive(MAX_RATE), required=True, help="output sample rate, Hz")
    p.add_argument("--channels", type=_positive(MAX_CHANNELS), required=True, help="output channels")
    p.add_argument("--dtype", choices=["i16", "f32"], required=True,
                   help="output samples: 16-bit PCM (i16) or 32-bit float (f32)")
    p.add_argument("--jobs", type=_positive(4096), default=None,
                   help="worker processes (default: every core this process may use)")
    p.add_argument("--ray", nargs="?", const="", default=None, metavar="ADDRESS",
                   help="run the files as Ray tasks: on the cluster at ADDRESS, or on a local Ray "
                        "started with --jobs CPUs when no address is given")
    p.add_argument("--force", action="store_true", help="convert every file again, done or not")
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return _convert(args)
    except UsageError as e:
        print(f"pcmflux-convert: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("pcmflux-convert: interrupted; running it again completes the rest", file=sys.stderr)
        return 130


def _list(src_root: str, dst_root: str):
    sweep_partials(dst_root)
    return plan(src_root, dst_root)


def _convert(args: argparse.Namespace) -> int:
    import contextlib
    import os
    import time
    from concurrent.futures import ThreadPoolExecutor

    start = time.perf_counter()  # the wall time reported includes listing SRC
    src_root, dst_root = check_roots(args.src, args.dst)
    os.makedirs(dst_root, exist_ok=True)
    workers = args.jobs or default_jobs()
    with DestinationLock(dst_root), contextlib.ExitStack() as stack:
        if args.ray is not None:
            # Ray is joined or started while SRC is listed in another thread:
            # both mostly wait, on Ray's processes and on the filesystem.
            with ThreadPoolExecutor(1, thread_name_prefix="pcmflux-list") as lister:
                listing = lister.submit(_list, src_root, dst_root)
                cluster = RayCluster(args.ray or None, workers)
                stack.callback(cluster.close)
            the_plan = listing.result()
        else:
            the_plan = _list(src_root, dst_root)
        # Largest first: the last files to finish are then short ones, and
        # the workers end together.
        jobs = sorted(the_plan.jobs, key=lambda job: -job.size)
        by_rel = {job.rel: job for job in jobs}
        tally = Tally(len(jobs) + len(the_plan.failures), sum(j.size for j in jobs), start)
        reporter = make_reporter(tally)
        for path, reason in the_plan.failures:
            result = Result(path, "failed", reason)
            tally.add(result)
            reporter.result(result, path, 0)

        written = []

        def on_result(result: Result) -> None:
            job = by_rel[result.rel]
            tally.add(result)
            if result.status == "converted":
                written.append(os.path.dirname(job.dst))
            reporter.result(result, job.src, job.size)

        opts = Options(args.rate, args.channels, args.dtype, args.force, src_root)
        try:
            if args.ray is not None:
                run_ray(jobs, opts, cluster, on_result)  # the stack closes the cluster
            elif workers == 1 or len(jobs) <= 1:
                run_here(jobs, opts, on_result)
            else:
                run_pool(jobs, opts, min(workers, len(jobs)), on_result)
        finally:
            reporter.close()
            sync_folders(written)
    print(tally.summary(the_plan.ignored), flush=True)
    return 1 if tally.failed else 0


if __name__ == "__main__":
    sys.exit(main())
