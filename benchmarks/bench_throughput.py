"""Throughput of pcmflux.Converter, with optional side-by-side peers.

    python benchmarks/bench_throughput.py            # full run (10 s of input, best of 7)
    python benchmarks/bench_throughput.py --quick    # short run (2 s of input, best of 3)
    python benchmarks/bench_throughput.py --memory   # RSS cost per Converter instead
    python benchmarks/bench_throughput.py --threads  # many streams on 1, 2, ... threads

Needs numpy. The peer rows appear only for the libraries that import:

    pip install soxr samplerate scipy

Each case is timed fed in 20 ms buffers (how a streaming worker calls it) and
as one buffer holding the whole input. Every figure is the best of several
repeats after a warm-up, measured with time.perf_counter; nothing here passes
or fails on speed, it only prints a table.
"""
import argparse
import gc
import math
import os
import platform
import sys
import time

import pcmflux

BUFFER_MS = 20

CASES = [
    # label, in_rate, in_channels, out_rate, out_channels, out_dtype
    ("48k stereo -> 16k mono i16", 48000, 2, 16000, 1, "i16"),
    ("44.1k stereo -> 16k mono i16", 44100, 2, 16000, 1, "i16"),
    ("16k mono -> 48k stereo f32", 16000, 1, 48000, 2, "f32"),
    ("44.1k stereo -> 48k stereo i16", 44100, 2, 48000, 2, "i16"),
]


# --------------------------------------------------------------------------
# input and timing


def make_input(np, rate, channels, seconds):
    """Interleaved int16 frames, shape (frames, channels): tones plus noise.

    Each channel gets its own tone so the downmix has real work to do; the
    noise keeps the filter from seeing a trivially periodic signal. Peaks stay
    around -4 dBFS so nothing clips on the way in or out.
    """
    rng = np.random.default_rng(20240611 + rate + channels)
    t = np.arange(int(rate * seconds)) / rate
    cols = []
    for ch in range(channels):
        tone = 0.35 * np.sin(2 * np.pi * (440.0 + 220.0 * ch) * t)
        noise = 0.1 * rng.standard_normal(t.size)
        cols.append(np.clip(tone + noise, -0.6, 0.6))
    return np.round(np.stack(cols, axis=1) * 32767.0).astype("<i2")


def best_time(repeats, setup, run):
    """Smallest wall time of run(setup()) over `repeats` tries."""
    best = math.inf
    for _ in range(repeats):
        state = setup()
        gc.collect()
        gc.disable()  # a collection landing inside one repeat is noise, not cost
        try:
            t0 = time.perf_counter()
            run(state)
            elapsed = time.perf_counter() - t0
        finally:
            gc.enable()
        best = min(best, elapsed)
    return best


# --------------------------------------------------------------------------
# pcmflux


def time_pcmflux(case, frames, repeats):
    _, in_rate, in_ch, out_rate, out_ch, dtype = case
    raw = memoryview(frames.tobytes())  # one byte buffer; slices are zero-copy
    step = in_rate * BUFFER_MS // 1000 * in_ch * 2
    chunks = [raw[i : i + step] for i in range(0, len(raw), step)]
    conv = pcmflux.Converter(in_rate, in_ch, out_rate, out_ch, dtype)

    def streamed(c):
        process = c.process
        for chunk in chunks:
            process(chunk)

    def whole(c):
        c.process(raw)

    def fresh():
        conv.reset()
        return conv

    # Warm-up, and a check that buffering does not change the result: the
    # state carried between calls must make both feeds byte-identical.
    conv.reset()
    a = b"".join(conv.process(c) for c in chunks)
    conv.reset()
    b = conv.process(raw)
    identical = a == b

    return (best_time(repeats, fresh, streamed), best_time(repeats, fresh, whole), identical)


# --------------------------------------------------------------------------
# peers: each resamples mono float32; numpy does the rest of the job


def peer_pipeline(np, case):
    """(pre, post) that turn the peer's mono float32 resampler into the same job.

    pre: int16 frames (n, in_ch) -> mono float32 in [-1, 1)
    post: mono float32 -> interleaved output in the case's dtype and channels
    """
    _, _, in_ch, _, out_ch, dtype = case
    in_scale = np.float32(1.0 / (32768.0 * in_ch))

    def pre(block):
        if in_ch == 1:
            return block[:, 0].astype(np.float32) * in_scale
        return block.sum(axis=1, dtype=np.float32) * in_scale

    def post(y):
        if dtype == "i16":
            y = np.clip(np.rint(y * np.float32(32768.0)), -32768, 32767).astype("<i2")
        elif y.dtype != np.float32:
            y = y.astype(np.float32)
        return np.repeat(y, out_ch) if out_ch > 1 else y

    return pre, post


def available_peers(args):
    """name -> (note, streaming factory or None, one-shot function)."""
    peers = {}
    try:
        import soxr

        q = args.soxr_quality

        def soxr_stream(in_rate, out_rate):
            s = soxr.ResampleStream(in_rate, out_rate, 1, dtype="float32", quality=q)
            return s.resample_chunk

        def soxr_once(x, in_rate, out_rate):
            return soxr.resample(x, in_rate, out_rate, quality=q)

        peers[f"soxr {q}"] = (f"soxr {soxr.__version__}, quality={q!r}", soxr_stream, soxr_once)
    except ImportError:
        pass
    try:
        import samplerate

        kind = args.samplerate_type

        def src_stream(in_rate, out_rate):
            r = samplerate.Resampler(kind, channels=1)
            ratio = out_rate / in_rate
            return lambda x: r.process(x, ratio, end_of_input=False)

        def src_once(x, in_rate, out_rate):
            return samplerate.resample(x, out_rate / in_rate, kind)

        peers[f"samplerate {kind}"] = (
            f"samplerate {samplerate.__version__} (libsamplerate), converter_type={kind!r}",
            src_stream,
            src_once,
        )
    except ImportError:
        pass
    try:
        import scipy
        from scipy.signal import resample_poly

        def poly_once(x, in_rate, out_rate):
            g = math.gcd(in_rate, out_rate)
            return resample_poly(x, out_rate // g, in_rate // g)

        # resample_poly keeps no state between calls, so it cannot be fed in
        # 20 ms pieces without clicks at every boundary: one-buffer mode only.
        peers["scipy resample_poly"] = (
            f"scipy {scipy.__version__} signal.resample_poly, default Kaiser window (no streaming state)",
            None,
            poly_once,
        )
    except ImportError:
        pass
    return peers


def time_peer(np, case, frames, repeats, stream_factory, once):
    """Best times for the peer, end to end and resample-only, in both feeds.

    Returns {"e2e": (t_stream, t_whole), "core": (t_stream, t_whole)} with
    None where the peer has no streaming mode.
    """
    _, in_rate, _, out_rate, _, _ = case
    pre, post = peer_pipeline(np, case)
    step = in_rate * BUFFER_MS // 1000
    blocks = [frames[i : i + step] for i in range(0, len(frames), step)]
    mono = pre(frames)
    mono_blocks = [mono[i : i + step] for i in range(0, len(mono), step)]
    results = {}

    if stream_factory is not None:
        def e2e_stream(feed):
            for block in blocks:
                post(feed(pre(block)))

        def core_stream(feed):
            for block in mono_blocks:
                feed(block)

        fresh = lambda: stream_factory(in_rate, out_rate)  # noqa: E731
        e2e_stream(fresh())  # warm-up
        core_stream(fresh())
        t_e2e_stream = best_time(repeats, fresh, e2e_stream)
        t_core_stream = best_time(repeats, fresh, core_stream)
    else:
        t_e2e_stream = t_core_stream = None

    nothing = lambda: None  # noqa: E731
    e2e_whole = lambda _: post(once(pre(frames), in_rate, out_rate))  # noqa: E731
    core_whole = lambda _: once(mono, in_rate, out_rate)  # noqa: E731
    e2e_whole(None)  # warm-up
    results["e2e"] = (t_e2e_stream, best_time(repeats, nothing, e2e_whole))
    results["core"] = (t_core_stream, best_time(repeats, nothing, core_whole))
    return results


# --------------------------------------------------------------------------
# table


def fmt_rate(frames_per_s):
    if frames_per_s >= 1e9:
        return f"{frames_per_s / 1e9:.2f}G"
    if frames_per_s >= 1e6:
        return f"{frames_per_s / 1e6:.2f}M"
    return f"{frames_per_s / 1e3:.1f}k"


def cells(seconds, in_frames, t, t_ref):
    """frames/s, x real time and pcmflux's speed relative to this row."""
    if t is None:
        return f"{'n/a':>10} {'':>8} {'':>10}"
    ratio = "" if t_ref is None else f"{t / t_ref:.2f}"
    return f"{fmt_rate(in_frames / t):>10} {seconds / t:>7,.0f}x {ratio:>10}"


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def run_throughput(args):
    import numpy as np

    peers = {} if args.no_peers else available_peers(args)
    print(f"pcmflux {pcmflux.__version__}, Python {platform.python_version()}, numpy {np.__version__}")
    print(f"CPU: {cpu_name()} ({os.cpu_count()} logical)")
    print(f"input: {args.seconds:g} s of tones + noise per case; best of {args.repeats} repeats; "
          f"streamed feed = {BUFFER_MS} ms buffers of the input rate")
    tables = pcmflux.prewarm([(c[1], c[3]) for c in CASES])
    print(f"after prewarm: {tables} coefficient tables in the process")
    print()

    name_w = 30
    head1 = f"{'':<{name_w}} {'fed in 20 ms buffers':^30} {'fed as one buffer':^30}"
    head2 = f"{'':<{name_w}} " + " ".join([f"{'in frames/s':>10} {'x RT':>8} {'pcmflux is':>10}"] * 2)
    print(head1)
    print(head2)
    all_identical = True
    for case in CASES:
        label, in_rate, in_ch = case[0], case[1], case[2]
        frames = make_input(np, in_rate, in_ch, args.seconds)
        n = len(frames)
        seconds = n / in_rate
        t_stream, t_whole, identical = time_pcmflux(case, frames, args.repeats)
        all_identical &= identical
        print(f"{label}")
        print(f"  {'pcmflux':<{name_w - 2}} {cells(seconds, n, t_stream, None)} {cells(seconds, n, t_whole, None)}")
        for name, (_, stream_factory, once) in peers.items():
            r = time_peer(np, case, frames, args.repeats, stream_factory, once)
            for kind, tag in (("e2e", "[a]"), ("core", "[b]")):
                ts, tw = r[kind]
                row = f"{name} {tag}"
                print(f"  {row:<{name_w - 2}} {cells(seconds, n, ts, t_stream)} {cells(seconds, n, tw, t_whole)}")
    print()
    print("x RT = seconds of input audio converted per second of wall time.")
    print("pcmflux is = this row's time / pcmflux's time in the same feed (above 1: pcmflux is faster).")
    if peers:
        print("Peers resample mono float32; the rest of the job is done in numpy:")
        print("  [a] same job end to end: numpy sums the channels to mono float32, the peer resamples,")
        print("      numpy rounds/clips to int16 (i16 cases) and repeats onto the output channels.")
        print("  [b] resampler alone: mono float32 input prepared outside the timer, float32 output kept.")
        for name, (note, _, _) in peers.items():
            print(f"  {name}: {note}")
    elif not args.no_peers:
        print("No peers importable (pip install soxr samplerate scipy to add them).")
    print("pcmflux: 4-term Blackman-Harris windowed sinc, 16 zero crossings either side, float32 taps.")
    print(f"pcmflux 20 ms feed and one-buffer feed gave byte-identical output in every case: "
          f"{'yes' if all_identical else 'NO'}")


# --------------------------------------------------------------------------
# memory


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


def run_threads(args):
    """Aggregate throughput of many streams on 1..N threads.

    Each thread owns its own converters (one per stream) and feeds them 20 ms
    buffers round-robin, the way a worker serving many calls does. Since
    process() releases the interpreter lock for the whole conversion, the
    aggregate should grow with the thread count up to the number of cores.
    """
    import threading

    import numpy as np

    label, in_rate, in_ch, out_rate, out_ch, dtype = CASES[1]
    streams_per_thread = 16
    data = make_input(np, in_rate, in_ch, args.seconds).tobytes()
    step = in_rate * in_ch * 2 * BUFFER_MS // 1000
    buffers = [data[i:i + step] for i in range(0, len(data), step)]
    pcmflux.prewarm([(in_rate, out_rate)])
    cores = os.cpu_count() or 1
    print(f"pcmflux {pcmflux.__version__}, Python {platform.python_version()}, {cores} logical CPUs")
    print(f"{label}: {streams_per_thread} streams per thread, each fed {args.seconds:g} s in 20 ms buffers;"
          f" best of {args.repeats}")
    print()
    print(f"{'threads':>7} {'streams':>8} {'audio s/s':>11} {'per stream x RT':>16} {'vs 1 thread':>12}")
    base = None
    for threads in sorted({1, 2, cores, 2 * cores}):
        def work():
            convs = [pcmflux.Converter(in_rate, in_ch, out_rate, out_ch, dtype) for _ in range(streams_per_thread)]
            for buf in buffers:
                for conv in convs:
                    conv.process(buf)

        def run(_):
            pool = [threading.Thread(target=work) for _ in range(threads)]
            for t in pool:
                t.start()
            for t in pool:
                t.join()

        elapsed = best_time(args.repeats, lambda: None, run)
        audio = args.seconds * streams_per_thread * threads / elapsed
        base = base or audio
        print(f"{threads:>7} {threads * streams_per_thread:>8} {audio:>11,.0f} "
              f"{audio / (threads * streams_per_thread):>15,.0f}x {audio / base:>11.2f}x")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2 s of input, best of 3")
    parser.add_argument("--seconds", type=float, help="seconds of input per case (default 10, quick 2)")
    parser.add_argument("--repeats", type=int, help="timed repeats, best is kept (default 7, quick 3)")
    parser.add_argument("--no-peers", action="store_true", help="time pcmflux only")
    parser.add_argument("--soxr-quality", default="HQ", help="soxr quality preset (default %(default)s)")
    parser.add_argument("--samplerate-type", default="sinc_medium",
                        help="libsamplerate converter type (default %(default)s)")
    parser.add_argument("--memory", action="store_true", help="report RSS per Converter instead")
    parser.add_argument("--count", type=int, default=10000, help="converters for --memory (default %(default)s)")
    parser.add_argument("--threads", action="store_true",
                        help="aggregate throughput of many streams on 1, 2, ... threads instead")
    args = parser.parse_args(argv)
    if args.seconds is None:
        args.seconds = 2.0 if args.quick else 10.0
    if args.repeats is None:
        args.repeats = 3 if args.quick else 7
    if args.seconds <= 0 or args.repeats < 1 or args.count < 1:
        parser.error("--seconds, --repeats and --count must be positive")

    if args.memory:
        run_memory(args)
    elif args.threads:
        run_threads(args)
    else:
        run_throughput(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
