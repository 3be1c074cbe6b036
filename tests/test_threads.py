"""Many threads at once: on the free-threaded interpreter with no lock at all,
and on the GIL build where process() lets go of the lock for long buffers.

Every output must equal a single-threaded run, and a converter used from two
threads at once must refuse all but one of them, with the documented
messages, and stay consistent afterwards.
"""
import collections
import sys
import sysconfig
import threading

import numpy as np
import pytest

import pcmflux
from pcmflux import Converter

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 8

# (in_rate, in_channels, out_rate, out_channels, out_dtype): each path of the
# filter (decimation, interpolation, lane blocks, no resampling).
FORMATS = [
    (48000, 2, 16000, 1, "i16"),
    (16000, 1, 48000, 2, "f32"),
    (44100, 2, 16000, 1, "i16"),
    (22050, 1, 16000, 2, "f32"),
    (16000, 2, 16000, 1, "i16"),
]


def stream(fmt, seconds, seed):
    in_rate, in_channels = fmt[0], fmt[1]
    rng = np.random.default_rng(seed)
    return rng.integers(-20000, 20000, int(in_rate * seconds) * in_channels, dtype="<i2").tobytes()


def chunked(data, fmt, ms):
    size = fmt[0] * ms // 1000 * fmt[1] * 2
    return [data[i:i + size] for i in range(0, len(data), size)]


def run_threads(target, count=THREADS):
    """Starts `count` threads on target(index) together; re-raises the first
    error any of them hit."""
    barrier = threading.Barrier(count)
    errors = []

    def body(index):
        try:
            barrier.wait()
            target(index)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    pool = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    if errors:
        raise errors[0]


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded interpreter can run without the GIL")
def test_suite_runs_without_the_gil():
    # Had pcmflux (or anything the suite imports) asked for the GIL, the
    # interpreter would have turned it on for the whole process.
    assert not sys._is_gil_enabled()


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded interpreter can run without the GIL")
def test_import_leaves_the_gil_off(run_fresh):
    out = run_fresh(
        """
        import sys
        import pcmflux
        c = pcmflux.Converter(48000, 2, 16000, 1)
        c.process(bytes(3840))
        print(sys._is_gil_enabled())
        """
    )
    assert out.strip() == "False"


def test_own_converters_on_every_thread_match_one_thread():
    """Each thread runs several streams of its own, in buffers of differing
    sizes (some under and some over the size at which process() lets go of
    the lock), with construction, reset and the property read in between."""
    work = []
    for index in range(THREADS):
        fmt = FORMATS[index % len(FORMATS)]
        data = stream(fmt, 0.6, seed=index)
        work.append((fmt, [chunked(data, fmt, ms) for ms in (10, 20, 100, 600)]))

    def convert(fmt, cuts):
        outputs = []
        for chunks in cuts:
            conv = Converter(*fmt)
            assert conv.latency_samples == 0
            outputs.append(b"".join(conv.process(c) for c in chunks))
            conv.reset()
            outputs.append(conv.process(b"".join(chunks)))
        return outputs

    expected = [convert(fmt, cuts) for fmt, cuts in work]
    for outputs in expected:  # the cutting never changes the bytes
        assert len(set(outputs)) == 1
    results = [None] * THREADS

    def body(index):
        for _ in range(3):
            results[index] = convert(*work[index])
            assert results[index] == expected[index]

    run_threads(body)
    assert results == expected


def test_tables_built_from_many_threads_at_once(run_fresh):
    """Threads racing to build the same and different tables: each ratio
    gets one table, and every converter one of the right ones."""
    out = run_fresh(
        """
        import threading
        import pcmflux
        pairs = [(44100, 16000), (16000, 44100), (22050, 48000), (48000, 22050), (11025, 16000)]
        barrier = threading.Barrier(8)
        outputs = {}
        def body(i):
            barrier.wait()
            if i % 2:
                pcmflux.prewarm(pairs)
            for a, b in pairs:
                c = pcmflux.Converter(a, 1, b, 1)
                outputs[(i, a, b)] = c.process(bytes(range(256)) * 40)
                pcmflux.table_count()
        pool = [threading.Thread(target=body, args=(i,)) for i in range(8)]
        for t in pool: t.start()
        for t in pool: t.join()
        assert len(outputs) == 8 * len(pairs)
        for a, b in pairs:
            assert len({outputs[(i, a, b)] for i in range(8)}) == 1, (a, b)
            assert outputs[(0, a, b)] == pcmflux.Converter(a, 1, b, 1).process(bytes(range(256)) * 40)
        print(pcmflux.table_count())
        """
    )
    assert out.strip() == "5"


@pytest.mark.parametrize("seconds, calls", [
    (0.1, 60),     # long enough that process() lets go of the lock on the GIL build too
    (0.005, 2000),  # short calls, many of them: the flag itself is raced for
])
def test_shared_converter_serves_one_thread_at_a_time(seconds, calls):
    """A converter hammered from every thread: each call either converts or
    is refused at once with the documented message. The calls that went
    through advanced one stream between them, so their outputs are exactly
    the first outputs of a single-threaded run of the same buffer, whichever
    thread made them."""
    fmt = (44100, 2, 48000, 1, "f32")
    chunk = stream(fmt, seconds, seed=99)
    conv = Converter(*fmt)
    results = collections.defaultdict(list)
    refusals = collections.Counter()
    lock = threading.Lock()

    def body(index):
        mine, refused = [], collections.Counter()
        for _ in range(calls):
            try:
                mine.append(conv.process(chunk))
            except RuntimeError as e:
                refused[str(e)] += 1
        with lock:
            results[index] = mine
            refusals.update(refused)

    run_threads(body)
    done = [out for outputs in results.values() for out in outputs]
    assert set(refusals) <= {"Already borrowed"}
    assert len(done) + sum(refusals.values()) == THREADS * calls
    assert done, "no call went through"

    reference = Converter(*fmt)
    expected = collections.Counter(reference.process(chunk) for _ in range(len(done)))
    assert collections.Counter(done) == expected
    # The flag is free again and the stream carries on where it stood.
    assert conv.latency_samples == 0
    assert conv.process(chunk) == reference.process(chunk)


def test_mixed_uses_of_a_shared_converter_are_refused_with_their_messages():
    """process, reset and the property from many threads on one converter:
    only the documented refusals, and the object is fully usable after."""
    fmt = (8000, 1, 44100, 2, "i16")
    chunk = stream(fmt, 0.25, seed=5)
    conv = Converter(*fmt)
    seen = collections.Counter()
    lock = threading.Lock()

    def body(index):
        local = collections.Counter()
        for step in range(80):
            action = (index + step) % 3
            try:
                if action == 0:
                    conv.process(chunk)
                elif action == 1:
                    conv.reset()
                else:
                    assert conv.latency_samples == 0
                local[(action, "ok")] += 1
            except RuntimeError as e:
                local[(action, str(e))] += 1
        with lock:
            seen.update(local)

    run_threads(body)
    allowed = {
        (0, "ok"), (1, "ok"), (2, "ok"),
        (0, "Already borrowed"), (1, "Already borrowed"),
        (2, "Already mutably borrowed"),
    }
    assert set(seen) <= allowed, seen
    assert sum(seen.values()) == THREADS * 80
    assert seen[(0, "ok")] > 0
    conv.reset()
    assert conv.process(chunk) == Converter(*fmt).process(chunk)


def test_racing_on_a_long_call_lets_exactly_one_through():
    """Threads released together on one converter with a buffer that takes
    tens of milliseconds: while the first converts, every other call is
    refused at once (none waits for it), so exactly one of them goes
    through, with the bytes of a single-threaded run."""
    fmt = (100, 1, 44100, 1, "i16")  # 441 outputs of 33 taps per input frame
    data = stream(fmt, 400, seed=3)  # 40,000 frames
    expected = Converter(*fmt).process(data)
    conv = Converter(*fmt)
    outcomes = []
    lock = threading.Lock()

    def body(_):
        try:
            outcome = "same bytes" if conv.process(data) == expected else "other bytes"
        except RuntimeError as e:
            outcome = str(e)
        with lock:
            outcomes.append(outcome)

    for _ in range(2):
        conv.reset()
        outcomes.clear()
        run_threads(body)
        assert sorted(outcomes) == ["Already borrowed"] * (THREADS - 1) + ["same bytes"]
