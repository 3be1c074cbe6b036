"""The answers the documentation (docs/streaming.md, docs/getting-started.md,
docs/asyncio.md, docs/threads.md) gives to the questions a voice service runs
into.

Each test runs one answer as written there, and shows the failure it avoids.
"""
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pcmflux

ASYNCIO_PAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs", "asyncio.md")


def tone(rate, freq, seconds=0.5, amplitude=8000, channels=1):
    t = np.arange(int(rate * seconds)) / rate
    mono = np.round(amplitude * np.sin(2 * np.pi * freq * t))
    return np.repeat(mono[:, None], channels, axis=1).astype("<i2").reshape(-1)


def reduced(in_rate, out_rate):
    g = math.gcd(in_rate, out_rate)
    return out_rate // g, in_rate // g


# --- leftover bytes from socket reads ----------------------------------------

def feed_reads(conv, data, sizes, channels, carry):
    out, pending, pos, k = [], b"", 0, 0
    while pos < len(data):
        read = data[pos:pos + sizes[k % len(sizes)]]
        pos, k = pos + len(read), k + 1
        buf = pending + read
        if carry:
            n = len(buf) - len(buf) % (2 * channels)
            buf, pending = buf[:n], buf[n:]
        out.append(conv.process(buf))
    return b"".join(out)


@pytest.mark.parametrize("in_rate, channels, out_rate, sizes", [
    (8000, 1, 16000, [321, 320, 1]),
    (48000, 2, 16000, [3841, 1023, 7, 3840]),
    (44100, 2, 48000, [1, 2, 3, 4, 5, 1763]),
])
def test_carrying_partial_frames_matches_one_call(in_rate, channels, out_rate, sizes):
    data = tone(in_rate, 440, channels=channels).tobytes()
    whole = pcmflux.Converter(in_rate, channels, out_rate, 1, "i16").process(data)
    carried = feed_reads(pcmflux.Converter(in_rate, channels, out_rate, 1, "i16"), data, sizes, channels, True)
    assert carried == whole
    dropped = feed_reads(pcmflux.Converter(in_rate, channels, out_rate, 1, "i16"), data, sizes, channels, False)
    assert dropped != whole


def test_odd_read_without_carry_turns_quiet_audio_into_noise():
    # A 321-byte read of 8 kHz mono leaves one byte behind; without carrying
    # it every later sample is assembled from two neighbours' bytes.
    data = tone(8000, 440, amplitude=1000).tobytes()
    conv = pcmflux.Converter(8000, 1, 16000, 1, "i16")
    naive = np.frombuffer(conv.process(data[:321]) + conv.process(data[321:]), "<i2")
    assert np.abs(naive[2000:]).max() > 20000
    carried = feed_reads(pcmflux.Converter(8000, 1, 16000, 1, "i16"), data, [321, len(data)], 1, True)
    assert np.abs(np.frombuffer(carried, "<i2")).max() < 1100


# --- asyncio: prewarm, then convert inline -------------------------------------

def test_docs_asyncio_relay(run_fresh):
    # The relay of docs/asyncio.md, run as written in a fresh process (so its
    # prewarm is what builds the tables), served on a local socket and fed
    # odd-sized writes: the output is the one-call conversion, and no
    # converter in it designed a table.
    if not os.path.isfile(ASYNCIO_PAGE):
        pytest.skip("docs/asyncio.md is not part of this tree (the sdist carries no docs)")
    with open(ASYNCIO_PAGE, encoding="utf-8") as f:
        found = re.search(r"<!-- asyncio relay[^>]*-->\s*(?:<!--.*?-->\s*)*```python\n(.*?)```", f.read(), re.S)
    assert found, "the relay block of docs/asyncio.md is missing"
    out = run_fresh(found.group(1) + textwrap.dedent("""
        import sys
        import numpy as np
        tables = pcmflux.table_count()
        rng = np.random.default_rng(3)
        audio = rng.integers(-9000, 9000, 44100 * 2 * 3 // 10).astype("<i2").tobytes()

        async def main():
            server = await asyncio.start_server(relay, "127.0.0.1", 0)
            reader, writer = await asyncio.open_connection(*server.sockets[0].getsockname()[:2])
            pos, k = 0, 0
            while pos < len(audio):
                step = (1, 4094, 777, 2, 5)[k % 5]
                writer.write(audio[pos:pos + step])
                pos, k = pos + step, k + 1
                await writer.drain()
                await asyncio.sleep(0.001)  # let the relay read each write on its own
            writer.write_eof()
            got = await reader.read()
            writer.close()
            server.close()
            return got

        got = asyncio.run(main())
        designed = pcmflux.table_count() - tables
        same = got == pcmflux.Converter(44100, 2, 16000, 1).process(audio)
        print(len(got), same, designed)
    """))
    assert out.split() == [str(2 * (44100 * 3 // 10) * 16000 // 44100), "True", "0"]


# --- numpy in and out ---------------------------------------------------------

def test_numpy_int16_goes_in_as_bytes():
    arr = tone(48000, 1000, channels=2)
    conv = pcmflux.Converter(48000, 2, 16000, 1, "f32")
    with pytest.raises(BufferError, match="buffer contents are not compatible with u8"):
        conv.process(arr)
    expected = pcmflux.Converter(48000, 2, 16000, 1, "f32").process(arr.tobytes())
    for view in (arr.view(np.uint8), memoryview(arr).cast("B")):
        assert pcmflux.Converter(48000, 2, 16000, 1, "f32").process(view) == expected


def test_numpy_output_view_is_read_only():
    out = np.frombuffer(pcmflux.Converter(48000, 1, 16000, 1, "f32").process(tone(48000, 1000).view(np.uint8)),
                        np.float32)
    assert not out.flags.writeable
    with pytest.raises(ValueError):
        out[0] = 0.0
    assert out.copy().flags.writeable


@pytest.mark.parametrize("in_rate, out_rate, peak", [
    (16000, 48000, 1.273),
    (48000, 16000, 1.162),
])
def test_float_output_is_not_clipped(in_rate, out_rate, peak):
    # A full-scale 1 kHz square wave: the band-limited result overshoots full
    # scale. float32 keeps the overshoot; int16 saturates it.
    n = np.arange(in_rate)
    square = np.where((n * 2000 // in_rate) % 2 == 0, 32767, -32768).astype("<i2").view(np.uint8)
    f32 = np.frombuffer(pcmflux.Converter(in_rate, 1, out_rate, 1, "f32").process(square), np.float32)
    assert abs(np.abs(f32).max() - peak) < 0.005
    i16 = np.frombuffer(pcmflux.Converter(in_rate, 1, out_rate, 1, "i16").process(square), "<i2")
    assert i16.max() == 32767 and i16.min() == -32768


# --- end of stream: drain the filter ------------------------------------------

# in_rate, out_rate, delay in output frames, silent input frames that drain it
DRAIN = [
    (8000, 16000, 32.0, 16),
    (16000, 48000, 48.0, 16),
    (48000, 16000, 15 + 1 / 3, 48),
    (16000, 8000, 15.5, 32),
    (44100, 16000, 15 + 1 / 441, 44),
    (44100, 48000, 16 + 62 / 147, 16),
    (48000, 44100, 15 + 1 / 160, 17),
]


@pytest.mark.parametrize("in_rate, out_rate, delay, drain", DRAIN)
def test_drain_frames_push_the_last_input_out(in_rate, out_rate, delay, drain):
    up, down = reduced(in_rate, out_rate)
    # The filter is centred 16 samples of the lower rate back.
    centre = 16 * max(up, down)
    assert delay == pytest.approx((centre + 1) / down - 1)
    assert drain == 16 * in_rate // min(in_rate, out_rate)

    def convert(stream, silent_frames):
        conv = pcmflux.Converter(in_rate, 1, out_rate, 1, "f32")
        out = conv.process(stream.view(np.uint8)) + conv.process(bytes(2 * silent_frames))
        return np.frombuffer(out, np.float32)

    # A stream whose last frame is a click, with the click's centre landing
    # exactly on an output frame: that frame is out after `drain` silent
    # frames and not one frame earlier.
    frames = next(n for n in range(2000, 2000 + down) if ((n - 1) * up + centre + 1) % down == 0)
    stream = np.zeros(frames, "<i2")
    stream[-1] = 16384
    peak_frame = ((frames - 1) * up + centre + 1) // down - 1
    assert int(np.argmax(convert(stream, drain + 4000))) == peak_frame
    assert convert(stream, drain).size > peak_frame
    assert convert(stream, drain - 1).size <= peak_frame
    # Whatever the alignment: every output frame standing for a time up to
    # the last input frame is out after `drain` frames.
    for frames in range(2001, 2001 + min(down, 7)):
        due = ((frames - 1) * up + centre + 1) // down
        assert convert(np.zeros(frames, "<i2"), drain).size >= due


def test_impulse_at_start_peaks_after_the_delay():
    # The same delay, seen from the front: 8k -> 16k puts a click at input
    # frame 0 into output frame 32.
    x = np.zeros(200, "<i2")
    x[0] = 16384
    y = np.frombuffer(pcmflux.Converter(8000, 1, 16000, 1, "f32").process(x.view(np.uint8)), np.float32)
    assert int(np.argmax(y)) == 32


# --- what the filter lets through ---------------------------------------------

def tone_level(in_rate, out_rate, freq):
    """(frequency, dB re. input) of the strongest output component."""
    y = np.frombuffer(pcmflux.Converter(in_rate, 1, out_rate, 1, "f32")
                      .process(tone(in_rate, freq, 1.0, 16384).view(np.uint8)), np.float32)[out_rate // 10:]
    w = np.hanning(y.size)
    spectrum = np.abs(np.fft.rfft(y * w)) * 2 / w.sum()
    k = int(np.argmax(spectrum))
    return k * out_rate / ((y.size // 2) * 2), 20 * np.log10(spectrum[k] / 0.5)


@pytest.mark.parametrize("freq, back, low, high", [
    (6000, 6000, -0.05, 0.05),    # passband
    (8200, 7800, -10.0, -8.0),    # just above the output Nyquist: folds back audibly
    (12000, 4000, -200, -100),    # well above: gone
])
def test_alias_band_above_the_cutoff(freq, back, low, high):
    got_freq, level = tone_level(48000, 16000, freq)
    assert abs(got_freq - back) < 2
    assert low < level < high


# --- forkserver and fork ------------------------------------------------------

PARENT = """
import multiprocessing as mp
import sys

import pcmflux


def child(queue):
    queue.put(pcmflux.table_count())


if __name__ == "__main__":
    method, preload = sys.argv[1], sys.argv[2:]
    pcmflux.prewarm([(48000, 16000)])  # in the parent script itself
    ctx = mp.get_context(method)
    if preload:
        ctx.set_forkserver_preload(preload)
    queue = ctx.Queue()
    proc = ctx.Process(target=child, args=(queue,))
    proc.start()
    print(queue.get(timeout=60))
    proc.join()
"""

PRELOAD = """
import pcmflux

pcmflux.prewarm([(44100, 16000), (16000, 48000)])
"""


def forkserver_takes_parent_path():
    """Newer CPython releases (3.14, and 3.13.5 but not 3.13.0 among those
    here) hand the parent's sys.path to the fork-server before it imports the
    preload modules; older ones start it with a sys.path of its own."""
    import inspect
    from multiprocessing import forkserver

    return "sys.path[:] = sys_path" in inspect.getsource(forkserver)


# A preload module beside the parent script is found only where the
# fork-server takes the parent's sys.path.
BESIDE_THE_SCRIPT = 2 if forkserver_takes_parent_path() else 0


@pytest.mark.parametrize("method, preload, where, tables", [
    ("fork", False, "nowhere", 1),                     # a forked child inherits the parent's tables
    ("forkserver", False, "nowhere", 0),               # the fork-server is a fresh interpreter
    ("forkserver", True, "on_path", 2),                # ... that runs the preload module's prewarm
    ("forkserver", True, "nowhere", 0),                # a preload it cannot import is skipped silently
    ("forkserver", True, "beside", BESIDE_THE_SCRIPT),  # found through the parent's sys.path, if taken
])
def test_which_tables_reach_a_child(tmp_path, method, preload, where, tables):
    if method not in __import__("multiprocessing").get_all_start_methods():
        pytest.skip(f"no {method} start method here")
    code = tmp_path / "code"
    code.mkdir()
    (code / "parent.py").write_text(textwrap.dedent(PARENT))
    # Anywhere but beside the script, the preload module is in a folder of
    # its own, which only PYTHONPATH can put on the path.
    lib = code if where == "beside" else tmp_path / "lib"
    lib.mkdir(exist_ok=True)
    (lib / "tables_preload.py").write_text(textwrap.dedent(PRELOAD))
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if where == "on_path":
        env["PYTHONPATH"] = str(lib)
    args = [sys.executable, str(code / "parent.py"), method] + (["tables_preload"] if preload else [])
    proc = subprocess.run(args, capture_output=True, text=True, cwd=tmp_path, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) == tables
