"""Throughput of pcmflux beside soxr, on the six jobs a voice service runs.

    python benchmarks/bench_throughput.py                 # the table (make bench)
    python benchmarks/bench_throughput.py --quick         # fewer rounds, shorter input
    python benchmarks/bench_throughput.py --memory        # RSS cost per Converter instead

Every job is fed in 20 ms and in 10 ms buffers with state carried across
calls (WebRTC and LiveKit deliver 10 ms frames), and as single calls holding
1 s, 4 s and 60 s of audio (each round converts ten distinct 1 s buffers,
three distinct 4 s buffers or one 60 s buffer, so the input is as cold as the
streamed one's). The peers are soxr at quality HQ: its
streaming resampler alone on mono float32 prepared outside the timer, and
the full job (numpy downmix to int16, soxr on int16, numpy channel copy).
Contenders run interleaved in rounds and each keeps its best round, since
these machines are shared and noisy: quote the ratios, not the absolute
figures. With --engine-bench PATH it also runs the native kernel benchmark
for the filter's multiply-adds per second and their share of the peak.
Writes the figures to docs/bench.json (or --json PATH) for the chart.
Nothing here passes or fails on speed.
"""
import argparse
import gc
import json
import os
import platform
import subprocess
import sys
import threading
import time

# numpy's BLAS threads spin on the other cores after any use and would steal
# them from the threads measured here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import pcmflux

BUFFER_MS = 20
# Buffer sizes streamed, and single calls: (seconds per call, calls per round).
STREAM_MS = (20, 10)
CALLS = ((1, 10), (4, 3), (60, 1))

JOBS = [
    # id, label, in_rate, in_channels, out_rate, out_channels, out_dtype
    ("J1", "48k stereo -> 16k mono i16", 48000, 2, 16000, 1, "i16"),
    ("J2", "44.1k stereo -> 16k mono i16", 44100, 2, 16000, 1, "i16"),
    ("J3", "16k mono -> 48k stereo f32", 16000, 1, 48000, 2, "f32"),
    ("J4", "44.1k stereo -> 48k stereo i16", 44100, 2, 48000, 2, "i16"),
    ("J5", "8k mono -> 16k mono i16", 8000, 1, 16000, 1, "i16"),
    ("J6", "44.1k stereo -> 8k mono i16", 44100, 2, 8000, 1, "i16"),
]


def make_input(rate, channels, seconds):
    """Interleaved int16 frames, shape (frames, channels): tones plus noise."""
    rng = np.random.default_rng(20240611 + rate + channels)
    t = np.arange(int(rate * seconds)) / rate
    cols = []
    for ch in range(channels):
        tone = 0.35 * np.sin(2 * np.pi * (440.0 + 220.0 * ch) * t)
        noise = 0.1 * rng.standard_normal(t.size)
        cols.append(np.clip(tone + noise, -0.6, 0.6))
    return np.round(np.stack(cols, axis=1) * 32767.0).astype("<i2")


def timed(fn):
    gc.collect()
    gc.disable()  # a collection landing inside one round is noise, not cost
    try:
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    finally:
        gc.enable()


class Contender:
    """A job run; `best` is its best round in seconds for `seconds` of audio."""

    def __init__(self, name, seconds, setup, run):
        self.name, self.seconds, self.setup, self.run = name, seconds, setup, run
        self.best = float("inf")

    def round(self):
        state = self.setup()
        self.best = min(self.best, timed(lambda: self.run(state)))

    @property
    def realtime(self):
        return self.seconds / self.best


def job_contenders(job, seconds, soxr):
    _, _, in_rate, in_ch, out_rate, out_ch, dtype = job
    frames = make_input(in_rate, in_ch, seconds)
    long_frames = make_input(in_rate, in_ch, 60.0)
    raw = memoryview(frames.tobytes())
    long_raw = long_frames.tobytes()
    conv = pcmflux.Converter(in_rate, in_ch, out_rate, out_ch, dtype)

    def fresh():
        conv.reset()
        return conv.process

    def streamed(chunks):
        def run(process):
            for chunk in chunks:
                process(chunk)
        return run

    out = {}
    for ms in STREAM_MS:
        size = in_rate * ms // 1000 * in_ch * 2
        chunks = [raw[i : i + size] for i in range(0, len(raw), size)]
        out[f"pcmflux_{ms}ms"] = Contender(f"pcmflux {ms} ms", seconds, fresh, streamed(chunks))
    for call_s, calls in CALLS:
        # Distinct buffers, each a separate bytes object as a caller holds it.
        size = in_rate * call_s * in_ch * 2
        bufs = [long_raw[i * size : (i + 1) * size] for i in range(calls)]
        out[f"pcmflux_{call_s}s"] = Contender(f"pcmflux {call_s} s call", float(call_s * calls), fresh,
                                              streamed(bufs))
    if soxr is None:
        return out

    mono = frames.astype(np.float32).mean(axis=1, dtype=np.float32) / np.float32(32768.0)
    step = in_rate * BUFFER_MS // 1000
    frame_chunks = [frames[i : i + step] for i in range(0, frames.shape[0], step)]

    def soxr_stream(kind):
        return lambda: soxr.ResampleStream(in_rate, out_rate, 1, dtype=kind, quality="HQ").resample_chunk

    def alone(mono_chunks):
        def run(resample):
            for chunk in mono_chunks:
                resample(chunk)
        return run

    def full(resample):
        for block in frame_chunks:
            m = block[:, 0] if in_ch == 1 else block.mean(axis=1).round().astype(np.int16)
            y = resample(m)
            if dtype == "f32":
                y = y.astype(np.float32) / np.float32(32768.0)
            (np.repeat(y, out_ch) if out_ch > 1 else y).tobytes()

    for ms in STREAM_MS:
        n = in_rate * ms // 1000
        mono_chunks = [mono[i : i + n] for i in range(0, mono.size, n)]
        key = "soxr_alone" if ms == BUFFER_MS else f"soxr_alone_{ms}ms"
        out[key] = Contender(f"soxr HQ resampler alone, {ms} ms", seconds, soxr_stream("float32"),
                             alone(mono_chunks))
    out["soxr_full"] = Contender("soxr HQ full job, int16", seconds, soxr_stream("int16"), full)
    return out


def thread_contender(threads, streams, seconds, buffer_ms=BUFFER_MS):
    """Aggregate audio seconds per second: `threads` threads, each converting
    its own `streams` 48k stereo -> 16k mono streams in buffers of
    `buffer_ms`."""
    in_rate, in_ch = 48000, 2
    frames = make_input(in_rate, in_ch, seconds)
    raw = frames.tobytes()
    size = in_rate * buffer_ms // 1000 * in_ch * 2
    chunks = [raw[i : i + size] for i in range(0, len(raw), size)]
    convs = [[pcmflux.Converter(in_rate, in_ch, 16000, 1, "i16") for _ in range(streams)] for _ in range(threads)]

    def work(group):
        processes = [c.process for c in group]
        for chunk in chunks:
            for process in processes:
                process(chunk)

    def run(_):
        pool = [threading.Thread(target=work, args=(g,)) for g in convs]
        for t in pool:
            t.start()
        for t in pool:
            t.join()

    return Contender(f"{threads} thread(s) x {streams} streams, {buffer_ms} ms", seconds * threads * streams,
                     lambda: None, run)


def call_overhead():
    """Microseconds per call that hold the interpreter lock around no work:
    an empty buffer still binds its argument, takes the borrow flag, views the
    buffer and builds a result (too little work to let go of the lock)."""
    conv = pcmflux.Converter(48000, 2, 16000, 1, "i16")
    one = bytes(4)
    best = {}
    for name, data in (("empty", b""), ("one frame", one)):
        n = 200_000
        t = min(timed(lambda: [conv.process(data) for _ in range(n)]) for _ in range(5))
        best[name] = t / n * 1e6
    return best


def engine_figures(path):
    """The native kernel benchmark's lines, for the active path."""
    if not path or not os.path.exists(path):
        return None, {}
    proc = subprocess.run([path], capture_output=True, text=True, check=True)
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    head = lines[0]
    active = head["active"]
    peak = next((l for l in lines if l.get("path") == active and "peak_gmacs" in l), {})
    jobs = {l["job"]: l for l in lines if l.get("path") == active and "job" in l}
    return {"clock_ghz": head["clock_ghz"] or None, "vendor": head.get("vendor"),
            "family": head.get("family"), "model": head.get("model"), "path": active, "wake_us": head.get("wake_us"),
            "lane_parts": head.get("lane_parts"),
            "peak_gmacs": peak.get("peak_gmacs"),
            "peak_macs_per_cycle": peak.get("peak_macs_per_cycle")}, jobs


def cpuinfo(key):
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.split(":", 1)[0].strip() == key:
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def cpu_name():
    return cpuinfo("model name") or platform.processor() or platform.machine()


def cpu_vendor(machine):
    """The vendor as CPUID names it (the engine benchmark asks the CPU itself;
    /proc/cpuinfo otherwise)."""
    return (machine or {}).get("vendor") or cpuinfo("vendor_id") or "unknown vendor"


def cpu_label(machine):
    family, model = (machine or {}).get("family"), (machine or {}).get("model")
    extra = f", family {family} model {model}" if family else ""
    return f"{cpu_name()} ({cpu_vendor(machine)}{extra})"


def fmt(x):
    return "-" if x is None else f"{x:,.0f}x"


def ratio(a, b):
    return "-" if a is None or b is None else f"{a / b:.2f}"


def run_throughput(args):
    try:
        import soxr
    except ImportError:
        soxr = None
    seconds = 2.0 if args.quick else 10.0
    rounds = 3 if args.quick else args.rounds
    table = {job[0]: job_contenders(job, seconds, soxr) for job in JOBS}
    threads = {(n, ms): thread_contender(n, 50, 1.0 if args.quick else 2.0, ms) for n in (1, 2) for ms in (20, 100)}
    everything = [c for row in table.values() for c in row.values()] + list(threads.values())
    for c in everything:  # warm-up
        c.round()
        c.best = float("inf")
    for _ in range(rounds):
        for c in everything:
            c.round()
    machine, kernels = engine_figures(args.engine_bench)
    overhead = call_overhead()

    print(f"pcmflux {pcmflux.__version__}, Python {platform.python_version()}, {cpu_label(machine)}, "
          f"{os.cpu_count()} cores" + (f", soxr {soxr.__version__} quality HQ" if soxr else ", soxr not installed"))
    if machine:
        clock = (f"clock {machine['clock_ghz']:.2f} GHz (dependent add and multiply chains agree)"
                 if machine["clock_ghz"] else "clock not measured (the add and multiply chains disagree)")
        per_cycle = (f" = {machine['peak_gmacs'] / machine['clock_ghz']:.1f} separate multiply-adds per cycle"
                     if machine["clock_ghz"] else "")
        parts = " (lane blocks in halves)" if machine.get("lane_parts") == 2 else ""
        print(f"kernel path {machine['path']}{parts}; {clock}; measured peak of independent multiply-adds "
              f"{machine['peak_gmacs']:.1f} GMAC/s{per_cycle}")
    load = os.getloadavg() if hasattr(os, "getloadavg") else None
    print(f"best of {rounds} interleaved rounds; {seconds:g} s of audio per 20 ms or 10 ms round; "
          "figures are multiples of real time"
          + (f"; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} at the end" if load else "") + "\n")
    print("| job | pcmflux 20 ms | pcmflux 60 s call | soxr HQ alone | ratio | soxr HQ full job | ratio "
          "| kernel GMAC/s | % of peak |")
    print("|---|---|---|---|---|---|---|---|---|")
    rows = []
    for job in JOBS:
        row = table[job[0]]
        get = lambda k: row[k].realtime if k in row else None
        k = kernels.get(job[0], {})
        rows.append({"id": job[0], "label": job[1], "pcmflux_20ms": get("pcmflux_20ms"),
                     "pcmflux_60s": get("pcmflux_60s"), "soxr_alone": get("soxr_alone"),
                     "soxr_full": get("soxr_full"), "gmacs": k.get("gmacs"), "peak_pct": k.get("peak_pct")})
        r = rows[-1]
        print(f"| {job[0]} {job[1]} | {fmt(r['pcmflux_20ms'])} | {fmt(r['pcmflux_60s'])} | {fmt(r['soxr_alone'])} "
              f"| {ratio(r['pcmflux_20ms'], r['soxr_alone'])} | {fmt(r['soxr_full'])} "
              f"| {ratio(r['pcmflux_20ms'], r['soxr_full'])} "
              f"| {'-' if r['gmacs'] is None else format(r['gmacs'], '.1f')} "
              f"| {'-' if r['peak_pct'] is None else format(r['peak_pct'], '.0f') + ' %'} |")
    print()
    print("10 ms buffers (each against soxr HQ alone in 10 ms buffers), and single calls against 20 ms buffers:\n")
    print("| job | pcmflux 10 ms | soxr HQ alone 10 ms | ratio | 1 s call | 4 s call | 60 s call "
          "| 1 s / 20 ms | 4 s / 20 ms | 60 s / 20 ms |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for job, r in zip(JOBS, rows):
        row = table[job[0]]
        get = lambda k: row[k].realtime if k in row else None
        r.update({"pcmflux_10ms": get("pcmflux_10ms"), "soxr_alone_10ms": get("soxr_alone_10ms"),
                  "pcmflux_1s": get("pcmflux_1s"), "pcmflux_4s": get("pcmflux_4s")})
        print(f"| {job[0]} | {fmt(r['pcmflux_10ms'])} | {fmt(r['soxr_alone_10ms'])} "
              f"| {ratio(r['pcmflux_10ms'], r['soxr_alone_10ms'])} "
              f"| {fmt(r['pcmflux_1s'])} | {fmt(r['pcmflux_4s'])} | {fmt(r['pcmflux_60s'])} "
              f"| {ratio(r['pcmflux_1s'], r['pcmflux_20ms'])} | {ratio(r['pcmflux_4s'], r['pcmflux_20ms'])} "
              f"| {ratio(r['pcmflux_60s'], r['pcmflux_20ms'])} |")
    print()
    scaling = {}
    for ms in (20, 100):
        one, two = threads[(1, ms)].realtime, threads[(2, ms)].realtime
        scaling[ms] = {"one": one, "two": two}
        print(f"threads, J1 in {ms} ms buffers, 50 streams per thread: 1 thread {one:,.0f}x, "
              f"2 threads {two:,.0f}x real time in all ({two / one:.2f} times one thread)")
    print(f"a call with no work (binding, borrow flag, buffer view and result; the lock is kept): "
          f"{overhead['empty']:.2f} us empty, {overhead['one frame']:.2f} us for one frame")
    j1 = table["J1"]["pcmflux_20ms"].realtime
    if machine and machine.get("wake_us"):
        print(f"a 20 ms J1 call takes {BUFFER_MS / 1000 / j1 * 1e6:.1f} us; a thread that has to sleep for the "
              f"interpreter lock takes {machine['wake_us']:.1f} us to wake on this machine "
              f"(half a condition-variable round trip between two threads)")
    result = {"machine": {"cpu": cpu_name(), "vendor": cpu_vendor(machine),
                          "family": machine and machine.get("family"), "model": machine and machine.get("model"),
                          "clock_ghz": machine and machine["clock_ghz"],
                          "path": machine and machine["path"], "lane_parts": machine and machine.get("lane_parts"),
                          "peak_gmacs": machine and machine["peak_gmacs"],
                          "wake_us": machine and machine.get("wake_us")},
              "jobs": rows, "threads": scaling[20], "threads_100ms": scaling[100],
              "call_overhead_us": overhead, "load_average": load and list(load)}
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


def rss_bytes():
    with open("/proc/self/statm") as f:
        resident_pages = int(f.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE")


def run_memory(args):
    in_rate, in_ch, out_rate, out_ch = 48000, 2, 16000, 1
    count = args.count
    pcmflux.prewarm([(in_rate, out_rate)])
    frame_bytes = 2 * in_ch
    n = in_rate * BUFFER_MS // 1000
    # A non-silent 20 ms buffer (a ramp), built without numpy.
    buf = b"".join(((i * 37) % 20000 - 10000).to_bytes(2, "little", signed=True) * in_ch for i in range(n))

    # One converter through the whole cycle first, so allocator pools and the
    # module's first-use paths are not billed to the measured instances.
    warm = pcmflux.Converter(in_rate, in_ch, out_rate, out_ch, "i16")
    warm.process(buf)
    del warm
    holder = [None] * count  # list storage allocated before the baseline

    gc.collect()
    base = rss_bytes()
    for i in range(count):
        holder[i] = pcmflux.Converter(in_rate, in_ch, out_rate, out_ch, "i16")
    gc.collect()
    after_create = rss_bytes()
    for conv in holder:
        conv.process(buf)
    gc.collect()
    after_process = rss_bytes()
    tables = pcmflux.table_count()
    del conv
    holder = None
    gc.collect()
    after_free = rss_bytes()

    print(f"pcmflux {pcmflux.__version__}, Python {platform.python_version()}")
    print(f"{count:,} Converters for {in_rate} Hz x {in_ch} ch -> {out_rate} Hz x {out_ch} ch i16, "
          f"after prewarm ({tables} coefficient table(s) in the process)")
    print(f"RSS from /proc/self/statm; one 20 ms buffer = {n} frames = {n * frame_bytes} bytes")
    print()
    print(f"{'step':<44} {'RSS MiB':>9} {'growth':>10} {'per converter':>14}")
    print(f"{'baseline (tables built, list preallocated)':<44} {base / 2**20:>9.1f}")
    rows = [
        ("after creating the converters", after_create, base),
        ("after one 20 ms buffer through each", after_process, base),
        ("  of which the first process() call", after_process, after_create),
        ("after dropping them all", after_free, base),
    ]
    for label, value, ref in rows:
        growth = value - ref
        print(f"{label:<44} {value / 2**20:>9.1f} {growth / 2**20:>9.2f}M {growth / count:>12,.0f} B")
    print()
    print("Growth is resident memory only and includes each Python object and its list slot;")
    print("the allocator may reuse pages freed earlier, and need not hand freed ones back to the")
    print("system, so treat the figures as approximate and the last row as a floor, not a leak.")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2 s of input, 3 rounds")
    parser.add_argument("--rounds", type=int, default=7, help="interleaved rounds (default %(default)s)")
    parser.add_argument("--engine-bench", help="path of the native engine_bench program")
    parser.add_argument("--json", default=None, help="write the figures here as JSON")
    parser.add_argument("--memory", action="store_true", help="report RSS per Converter instead")
    parser.add_argument("--count", type=int, default=10000, help="converters for --memory (default %(default)s)")
    args = parser.parse_args(argv)
    if args.memory:
        run_memory(args)
    else:
        run_throughput(args)


if __name__ == "__main__":
    main()
