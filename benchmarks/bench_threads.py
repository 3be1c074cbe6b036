"""How pcmflux scales on two cores: threads on the GIL build, threads on the
free-threaded build, and worker processes forked from a fork-server that
prewarmed the tables, as the README recommends.

    python benchmarks/bench_threads.py [--free-threaded PYTHON] [--json PATH]

Every contender converts J1 (48 kHz stereo -> 16 kHz mono int16), 50 streams
per thread or per process, fed round-robin in 20 ms or 100 ms buffers; the
clock starts once every stream is open and running, and each thread converts
buffers of its own, as in a worker. Each
contender runs in an interpreter of its own (a subprocess), so a contender
never pays for what another left behind; the contenders run interleaved in
rounds of a few timed passes each and each keeps its best, since these
machines are shared and noisy.
Figures are multiples of real time, all streams together; the ratios (two
against one, free-threaded against GIL) are what to quote. Nothing here
passes or fails on speed.
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import time

STREAMS = 50
RATE, CHANNELS, OUT_RATE = 48000, 2, 16000


def make_input(seconds):
    """Interleaved int16 stereo: two tones and a little deterministic noise,
    without numpy, so that any interpreter here can run it. One second is
    made and repeated: the speed does not depend on the signal."""
    whole, rest = divmod(int(RATE * seconds), RATE)
    second = one_second()
    frame = CHANNELS * 2
    return second * whole + second[:rest * frame]


def one_second():
    import math
    import random

    rng = random.Random(20240611)
    frames = RATE
    out = bytearray(frames * CHANNELS * 2)
    view = memoryview(out).cast("h")
    for i in range(frames):
        t = i / RATE
        for ch in range(CHANNELS):
            x = 0.35 * math.sin(2 * math.pi * (440.0 + 220.0 * ch) * t) + 0.05 * (rng.random() - 0.5)
            view[i * CHANNELS + ch] = int(x * 32767)
    return bytes(out)


def chunks_of(raw, buffer_ms):
    size = RATE * buffer_ms // 1000 * CHANNELS * 2
    return [raw[i:i + size] for i in range(0, len(raw), size)]


def open_streams(pcmflux, warm_up):
    """The streams of one thread or process, already running: converters
    made and fed a first stretch of audio, untimed, so that what is timed is
    the steady state of a long-lived worker (table built, memory allocator
    and caches warm, the core at its working clock), not the first
    milliseconds of a fresh interpreter, which on a shared machine vary more
    than what is measured."""
    processes = [pcmflux.Converter(RATE, CHANNELS, OUT_RATE, 1, "i16").process for _ in range(STREAMS)]
    convert_streams(processes, warm_up)
    return processes


def convert_streams(processes, chunks):
    for chunk in chunks:
        for process in processes:
            process(chunk)


def own_buffers(chunks):
    """Buffers of this thread's own, as a worker's come from its own
    sockets: with one list shared, threads would count references to the
    same objects on every call, which a free-threaded interpreter pays for in
    cache-line traffic that no deployment has."""
    return [bytes(bytearray(chunk)) for chunk in chunks]


WARM_UP_MS = 200
PASSES = 3  # timed passes per child interpreter; the child reports its quickest


# --- one measurement, in a child interpreter ---------------------------------


def shortest(spans_by_pass):
    """The quickest pass: each from the first worker's start to the last
    one's end, as the workers themselves read a system-wide clock (a clock
    read by the main thread after a barrier would start late whenever the
    workers take both cores first)."""
    return min(max(end for _, end in spans) - min(begin for begin, _ in spans) for spans in spans_by_pass)


def timed_passes(barrier, processes, chunks):
    """PASSES conversions of the same audio, every worker starting each one
    together; the streams carry on from pass to pass, as in a worker."""
    spans = []
    for _ in range(PASSES):
        barrier.wait()
        t0 = time.perf_counter()
        convert_streams(processes, chunks)
        spans.append((t0, time.perf_counter()))
    return spans


def measure_threads(count, buffer_ms, seconds):
    import threading

    import pcmflux

    chunks = chunks_of(make_input(seconds), buffer_ms)
    barrier = threading.Barrier(count)
    results = []

    def body():
        mine = own_buffers(chunks)
        processes = open_streams(pcmflux, mine[:WARM_UP_MS // buffer_ms])
        results.append(timed_passes(barrier, processes, mine))

    pool = [threading.Thread(target=body) for _ in range(count)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return shortest(zip(*results))


def _process_worker(barrier, chunks, warm_up, times):
    import pcmflux

    # Forked from the fork-server after its preload: the tables are there.
    if pcmflux.table_count() == 0:
        raise SystemExit("the fork-server's preload did not build the tables")
    processes = open_streams(pcmflux, warm_up)
    times.put(timed_passes(barrier, processes, chunks))


def measure_processes(count, buffer_ms, seconds):
    """Workers forked from a fork-server whose preload built the table, the
    deployment the README describes."""
    import multiprocessing as mp

    ctx = mp.get_context("forkserver")
    # The fork-server is a fresh interpreter that finds its preload module on
    # PYTHONPATH, not on this process's sys.path.
    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [examples, os.environ.get("PYTHONPATH")]))
    ctx.set_forkserver_preload(["pcmflux_preload"])
    chunks = chunks_of(make_input(seconds), buffer_ms)
    barrier = ctx.Barrier(count)
    times = ctx.Queue()
    warm_up = chunks[:WARM_UP_MS // buffer_ms]
    pool = [ctx.Process(target=_process_worker, args=(barrier, chunks, warm_up, times)) for _ in range(count)]
    for p in pool:
        p.start()
    results = [times.get(timeout=600) for _ in pool]
    for p in pool:
        p.join()
    if any(p.exitcode != 0 for p in pool):
        raise SystemExit("a worker process failed")
    return shortest(zip(*results))


def child(argv):
    kind, count, buffer_ms, seconds = argv[0], int(argv[1]), int(argv[2]), float(argv[3])
    measure = measure_threads if kind == "threads" else measure_processes
    elapsed = measure(count, buffer_ms, seconds)
    print(json.dumps({"realtime": seconds * STREAMS * count / elapsed}))


# --- the driver --------------------------------------------------------------


class Contender:
    def __init__(self, label, python, kind, count, buffer_ms, seconds):
        self.label, self.python, self.args = label, python, [kind, str(count), str(buffer_ms), str(seconds)]
        self.best = 0.0

    def round(self):
        proc = subprocess.run([self.python, os.path.abspath(__file__), "--child", *self.args],
                              capture_output=True, text=True, check=True)
        self.best = max(self.best, json.loads(proc.stdout.strip().splitlines()[-1])["realtime"])


def gil_disabled(python):
    out = subprocess.run([python, "-c", "import sysconfig; print(bool(sysconfig.get_config_var('Py_GIL_DISABLED')))"],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip() == "True"


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "--child":
        return child(argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--free-threaded", help="a free-threaded CPython with pcmflux installed")
    parser.add_argument("--rounds", type=int, default=20, help="interleaved rounds (default %(default)s)")
    parser.add_argument("--seconds", type=float, default=20.0,
                        help="audio per stream per round (default %(default)s: about 0.1 s of work)")
    parser.add_argument("--json", help="add the figures to this JSON file under the key 'scaling'")
    args = parser.parse_args(argv)

    models = [("GIL build, threads", sys.executable, "threads")]
    if args.free_threaded:
        if not gil_disabled(args.free_threaded):
            raise SystemExit(f"{args.free_threaded} is not a free-threaded build")
        models.append(("free-threaded build, threads", args.free_threaded, "threads"))
    models.append(("GIL build, fork-server processes", sys.executable, "processes"))
    contenders = {(label, n, ms): Contender(label, python, kind, n, ms, args.seconds)
                  for label, python, kind in models for ms in (20, 100) for n in (1, 2)}
    for _ in range(args.rounds):
        for c in contenders.values():
            c.round()

    print(f"Python {platform.python_version()}, {os.cpu_count()} cores; J1 (48k stereo -> 16k mono i16), "
          f"{STREAMS} streams per thread or process; best of {args.rounds} interleaved rounds of {PASSES} passes, "
          "multiples of real time, all streams together\n")
    print("| model | buffers | 1 | 2 | 2 against 1 |")
    print("|---|---|---|---|---|")
    rows = []
    for label, _, _ in models:
        for ms in (20, 100):
            one, two = contenders[(label, 1, ms)].best, contenders[(label, 2, ms)].best
            rows.append({"model": label, "buffer_ms": ms, "one": one, "two": two})
            print(f"| {label} | {ms} ms | {one:,.0f}x | {two:,.0f}x | {two / one:.2f} |")
    if args.free_threaded:
        for ms in (20, 100):
            ft = contenders[("free-threaded build, threads", 1, ms)].best
            gil = contenders[("GIL build, threads", 1, ms)].best
            print(f"\none thread, {ms} ms buffers: free-threaded build at {ft / gil:.2f} times the GIL build's speed",
                  end="")
        print()
    if args.json:
        data = {}
        if os.path.exists(args.json):
            with open(args.json) as f:
                data = json.load(f)
        data["scaling"] = rows
        with open(args.json, "w") as f:
            json.dump(data, f, indent=1)


if __name__ == "__main__":
    main()
