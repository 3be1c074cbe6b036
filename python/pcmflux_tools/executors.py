"""Where the jobs run: in this process, in a fork-server process pool, or as
Ray tasks. Each runner calls `on_result(result)` in this process as results
come in, and every one runs the same `transcode.run_job`, so the bytes
written do not depend on the runner.
"""
from __future__ import annotations

import multiprocessing as mp
import os
from collections.abc import Callable, Sequence
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool

from . import convert_preload
from .corpus import Job, UsageError
from .transcode import Options, Result, run_batch, run_job

__all__ = ["RayCluster", "default_jobs", "run_here", "run_pool", "run_ray"]

OnResult = Callable[[Result], None]


def default_jobs() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def run_here(jobs: Sequence[Job], opts: Options, on_result: OnResult) -> None:
    """One file after another in this process (--jobs 1)."""
    for job in jobs:
        on_result(run_job(job, opts))


def _window(workers: int) -> int:
    # Jobs handed out ahead of the workers: enough to keep them busy, few
    # enough that a corpus of a million files is not a million futures.
    return 4 * workers


def run_pool(jobs: Sequence[Job], opts: Options, workers: int, on_result: OnResult) -> None:
    """A process pool started by the "forkserver" method, whose fork-server
    builds the tables of the common input rates for the output rate first."""
    os.environ[convert_preload.ENV] = convert_preload.env_value(opts.rate)
    ctx = mp.get_context("forkserver")
    # The tables, and the modules every worker runs, loaded once in the
    # fork-server and shared by the workers it forks.
    ctx.set_forkserver_preload([convert_preload.__name__, run_job.__module__])
    batches = iter(_batches(jobs, workers))
    running: dict = {}
    with ProcessPoolExecutor(max_workers=workers, mp_context=ctx) as pool:
        broken = False
        while True:
            while not broken and len(running) < _window(workers):
                batch = next(batches, None)
                if batch is None:
                    break
                try:
                    running[pool.submit(run_batch, batch, opts)] = batch
                except BrokenProcessPool:
                    broken = True
                    _report_lost(batch, on_result)
            if not running:
                break
            done, _ = wait(running, return_when=FIRST_COMPLETED)
            for fut in done:
                batch = running.pop(fut)
                try:
                    results = fut.result()
                except BrokenProcessPool:
                    broken = True
                    _report_lost(batch, on_result)
                else:
                    for result in results:
                        on_result(result)
        if broken:
            for batch in batches:
                _report_lost(batch, on_result)


def _batches(jobs: Sequence[Job], cpus: int) -> list[Sequence[Job]]:
    """Files in batches: a task's own cost is spread over several files, and
    a file's sync to disk overlaps the next one's conversion, yet there are
    about eight batches per worker (and single files for a small corpus)."""
    size = max(1, min(16, len(jobs) // (8 * cpus)))
    return [jobs[i:i + size] for i in range(0, len(jobs), size)]


def _report_lost(batch: Sequence[Job], on_result: OnResult) -> None:
    for job in batch:
        on_result(_lost(job))


def _lost(job: Job) -> Result:
    return Result(job.rel, "failed", "not converted: a worker process died (killed, or out of memory)")


class RayCluster:
    """Ray for one run: the cluster at `address` joined, or (no address) a
    local Ray of `workers` CPUs started here. `close()` leaves Ray as it was
    found: disconnected, and a Ray started here stopped with all its
    processes. Started by the command before it lists SRC, which goes on
    meanwhile in another thread: a local start is mostly waiting on Ray's
    own processes."""

    def __init__(self, address: str | None, workers: int) -> None:
        try:
            import ray
        except ImportError:
            raise UsageError("--ray needs Ray: pip install 'pcmflux-audio[ray]'") from None
        import logging

        self.ray = ray
        self.local = not address
        self.started = not ray.is_initialized()
        if self.started:
            if address:
                ray.init(address=address, logging_level=logging.WARNING)
            else:
                # "local": a new Ray of our own, even where RAY_ADDRESS or a Ray
                # started earlier on this machine would otherwise be joined.
                ray.init(address="local", num_cpus=workers, include_dashboard=False,
                         logging_level=logging.WARNING)
        self.cpus = int(ray.cluster_resources().get("CPU", workers)) or 1

    def close(self) -> None:
        if not self.started:
            return
        self.started = False
        if self.local:
            _stop_helpers(self.ray)
        self.ray.shutdown()


# Processes of a local Ray that hold nothing a run needs at its end: the
# autoscaler's monitor, the dashboard's API server and the log monitor.
# ray.shutdown() stops each process it started with SIGTERM and up to a
# second's wait, and the monitor takes the whole second; killed first, they
# cost nothing. The raylet (which stops the workers) and the GCS are still
# stopped by ray.shutdown() in its order.
_HELPERS = ("monitor", "dashboard", "log_monitor")


def _stop_helpers(ray) -> None:
    node = getattr(getattr(getattr(ray, "_private", None), "worker", None), "_global_node", None)
    processes = getattr(node, "all_processes", None)
    if not isinstance(processes, dict):
        return  # another Ray version: its own shutdown does all of it
    killed = []
    for kind in _HELPERS:
        for info in processes.get(kind, ()):
            proc = getattr(info, "process", None)
            if proc is not None and proc.poll() is None:
                proc.kill()
                killed.append(proc)
    for proc in killed:
        proc.wait()  # reaped here; ray.shutdown() then finds them gone


def run_ray(jobs: Sequence[Job], opts: Options, cluster: RayCluster, on_result: OnResult) -> None:
    """Ray tasks on `cluster`. Workers read and write the paths given, so SRC
    and DST must be the same paths on every node (a shared filesystem)."""
    ray = cluster.ray
    cpus = cluster.cpus
    task = ray.remote(num_cpus=1, max_retries=2)(run_batch)
    batches = iter(_batches(jobs, cpus))
    running: dict = {}
    while True:
        while len(running) < _window(cpus):
            batch = next(batches, None)
            if batch is None:
                break
            running[task.remote(batch, opts)] = batch
        if not running:
            break
        done, _ = ray.wait(list(running), num_returns=1)
        for ref in done:
            batch = running.pop(ref)
            try:
                results = ray.get(ref)
            except Exception as e:  # the task itself failed: its worker died, or Ray lost it
                results = [Result(job.rel, "failed", f"Ray task failed: {type(e).__name__}: {e}") for job in batch]
            for result in results:
                on_result(result)
