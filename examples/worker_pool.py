"""A fork-server worker pool: the deployment pcmflux is built for.

    python examples/worker_pool.py

The parent starts workers with multiprocessing's "forkserver" method. The
module pcmflux_preload (beside this file), named in set_forkserver_preload,
builds the coefficient tables once in the fork-server; each worker is forked
from there with the tables already built, runs a few threads and converts
many 20 ms streams on them. At the end the parent reads each worker's memory
from /proc/<pid>/smaps_rollup: the tables are counted as shared, and each
worker's private memory holds no copy of them.

Standard library and pcmflux only.
"""
import array
import math
import multiprocessing as mp
import os
import sys
import threading

import pcmflux

WORKERS = 2
THREADS = 3
STREAMS_PER_THREAD = 20
SECONDS = 2.0
BUFFER_MS = 20
# (in_rate, in_channels, out_rate, out_channels, out_dtype), spread over streams.
FORMATS = [
    (48000, 2, 16000, 1, "i16"),
    (44100, 2, 16000, 1, "i16"),
    (16000, 1, 48000, 2, "f32"),
    (8000, 1, 16000, 1, "i16"),
]


def table_bytes(in_rate, out_rate):
    """Size of one ratio's taps: 16 zero crossings either side of the centre,
    at the upsampled rate, as float32."""
    g = math.gcd(in_rate, out_rate)
    return 4 * (32 * max(in_rate, out_rate) // g + 1)


def one_buffer(rate, channels):
    """20 ms of a 440 Hz tone, interleaved little-endian int16."""
    frames = rate * BUFFER_MS // 1000
    samples = array.array("h", (round(8000 * math.sin(2 * math.pi * 440 * i / rate))
                                for i in range(frames) for _ in range(channels)))
    if sys.byteorder == "big":
        samples.byteswap()
    return samples.tobytes()


def convert_streams(index, buffers, results):
    """One thread: STREAMS_PER_THREAD streams, fed one 20 ms buffer each in turn,
    as a server interleaves the streams it is serving."""
    streams = [(pcmflux.Converter(*fmt), buffers[fmt])
               for fmt in (FORMATS[(index + k) % len(FORMATS)] for k in range(STREAMS_PER_THREAD))]
    calls = out_bytes = 0
    for _ in range(int(SECONDS * 1000 / BUFFER_MS)):
        for conv, buf in streams:
            out_bytes += len(conv.process(buf))
            calls += 1
    results[index] = (calls, out_bytes)


def worker(reports, done):
    tables_at_start = pcmflux.table_count()
    buffers = {fmt: one_buffer(fmt[0], fmt[1]) for fmt in FORMATS}
    results = [None] * THREADS
    threads = [threading.Thread(target=convert_streams, args=(i, buffers, results)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    calls = sum(r[0] for r in results)
    reports.put({
        "pid": os.getpid(),
        "tables_at_start": tables_at_start,
        "tables_at_end": pcmflux.table_count(),
        "streams": THREADS * STREAMS_PER_THREAD,
        "calls": calls,
        "out_bytes": sum(r[1] for r in results),
    })
    done.wait()  # stay alive until the parent has read our memory


def smaps_rollup(pid):
    """Memory totals in KiB from /proc/<pid>/smaps_rollup (Linux 4.14 and later)."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                parts = rest.split()
                if len(parts) == 2 and parts[1] == "kB":
                    fields[name] = int(parts[0])
    except OSError:
        return None
    return {
        "rss": fields.get("Rss", 0),
        "pss": fields.get("Pss", 0),
        "shared": fields.get("Shared_Clean", 0) + fields.get("Shared_Dirty", 0),
        "private": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0),
    }


def main():
    import pcmflux_preload

    # The fork-server is a fresh interpreter that does not take this script's
    # sys.path, and it skips a preload module it cannot import without a word.
    # So the preload must be importable on its own: installed, or on
    # PYTHONPATH, which the fork-server inherits.
    here = os.path.dirname(os.path.abspath(__file__))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))
    ctx = mp.get_context("forkserver")
    ctx.set_forkserver_preload(["pcmflux_preload"])
    # A table built here, in the parent script, stays in this process: the
    # fork-server is a new interpreter and only runs the preload's prewarm.
    pcmflux.prewarm([(22050, 16000)])

    reports, done = ctx.Queue(), ctx.Event()
    procs = [ctx.Process(target=worker, args=(reports, done)) for _ in range(WORKERS)]
    for p in procs:
        p.start()
    got = [reports.get(timeout=120) for _ in procs]
    memory = {r["pid"]: smaps_rollup(r["pid"]) for r in got}
    done.set()
    for p in procs:
        p.join(timeout=60)

    table_kib = sum(table_bytes(i, o) for i, o in pcmflux_preload.PAIRS) / 1024
    print(f"fork-server preload built {len(pcmflux_preload.PAIRS)} tables "
          f"({table_kib:.0f} KiB of taps); the parent script has {pcmflux.table_count()} "
          f"(one more, built only here)")
    print(f"{WORKERS} workers x {THREADS} threads x {STREAMS_PER_THREAD} streams, "
          f"{SECONDS:g} s each in {BUFFER_MS} ms buffers")
    print()
    print(f"{'worker':>8} {'streams':>8} {'calls':>7} {'tables':>13} {'Rss KiB':>8} "
          f"{'shared KiB':>10} {'private KiB':>11} {'tables KiB':>10}")
    failures = []
    for r in got:
        mem = memory[r["pid"]]
        cells = ("n/a",) * 3 if mem is None else (mem["rss"], mem["shared"], mem["private"])
        print(f"{r['pid']:>8} {r['streams']:>8} {r['calls']:>7} "
              f"{r['tables_at_start']:>5} -> {r['tables_at_end']:<5} "
              f"{cells[0]:>8} {cells[1]:>10} {cells[2]:>11} {table_kib:>10.0f}")
        if r["tables_at_start"] != len(pcmflux_preload.PAIRS) or r["tables_at_end"] != r["tables_at_start"]:
            failures.append(f"worker {r['pid']}: tables {r['tables_at_start']} -> {r['tables_at_end']}, "
                            f"expected {len(pcmflux_preload.PAIRS)} inherited and none built")
        expected_calls = THREADS * STREAMS_PER_THREAD * int(SECONDS * 1000 / BUFFER_MS)
        if r["calls"] != expected_calls:
            failures.append(f"worker {r['pid']}: {r['calls']} calls, expected {expected_calls}")
    print()
    print("tables: count when the worker started -> when it finished: every worker found the")
    print("preloaded tables built and built none itself. The tables are only ever read, so")
    print("their pages stay shared with the fork-server (copy-on-write copies a page only when")
    print("it is written); 'private' is each worker's own interpreter heap, stacks and buffers.")
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
