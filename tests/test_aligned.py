"""AlignedStream: zero delay, exact totals, partial frames, channels, inputs."""
import math

import numpy as np
import pytest

import pcmflux
from pcmflux_tools import AlignedStream, alignment, output_frames

PAIRS = [
    (48000, 16000), (44100, 16000), (16000, 48000), (44100, 48000), (48000, 44100), (8000, 16000),
    (16000, 8000), (24000, 16000), (48000, 24000), (48000, 8000), (44100, 8000), (16000, 24000),
    (22050, 16000), (24000, 48000), (11025, 44100), (8000, 48000), (7, 5),
]


def run(stream, data, chunk_bytes=None):
    if chunk_bytes is None:
        parts = [stream.process(data)]
    else:
        parts = [stream.process(data[i:i + chunk_bytes]) for i in range(0, len(data), chunk_bytes)]
    return b"".join(parts) + stream.flush()


def peak_position(y):
    """Position of the largest magnitude, refined by a parabola through its
    neighbours (exact for a symmetric peak sampled on either side)."""
    k = int(np.argmax(np.abs(y)))
    a, b, c = (float(v) for v in y[k - 1:k + 2])
    return k + 0.5 * (a - c) / (a - 2 * b + c)


@pytest.mark.parametrize("in_rate, out_rate", PAIRS)
def test_impulse_comes_out_where_it_went_in(in_rate, out_rate):
    # Impulses placed where input and output grids meet land exactly on an
    # output frame: the filter is symmetric, so the peak is centred there.
    g = math.gcd(in_rate, out_rate)
    step = in_rate // g
    n = max(in_rate // 2, 40 * step + 200)
    for j in (step * 3, step * (n // step // 2)):
        x = np.zeros(n, "<i2")
        x[j] = 20000
        y = np.frombuffer(run(AlignedStream(in_rate, out_rate, dtype="f32"), x.tobytes()), "<f4")
        assert len(y) == output_frames(n, in_rate, out_rate)
        assert abs(peak_position(y) - j * out_rate / in_rate) < 0.01


@pytest.mark.parametrize("in_rate, out_rate", [p for p in PAIRS if min(p) >= 8000])
def test_tone_has_the_phase_of_the_ideal_resampling(in_rate, out_rate):
    # A tone well inside the passband; its phase against an ideal tone at the
    # output rate, over the middle of the stream, is the lag in samples.
    f = 0.1 * min(in_rate, out_rate)
    n = in_rate // 4
    x = np.round(12000 * np.sin(2 * np.pi * f * np.arange(n) / in_rate)).astype("<i2")
    y = np.frombuffer(run(AlignedStream(in_rate, out_rate, dtype="f32"), x.tobytes(), 2 * 160), "<f4")
    assert len(y) == output_frames(n, in_rate, out_rate)
    m = np.arange(len(y))[len(y) // 4:3 * len(y) // 4]
    w = 2 * np.pi * f / out_rate
    s, c = np.sin(w * m), np.cos(w * m)
    a, b = np.linalg.lstsq(np.stack([s, c], 1), y[m].astype(float), rcond=None)[0]
    lag = -math.atan2(b, a) / w  # y ~ sin(w (m - lag))
    assert abs(math.hypot(a, b) * 32768 - 12000) < 30
    assert abs(lag) < 0.01


@pytest.mark.parametrize("in_rate, out_rate", [(48000, 16000), (44100, 16000), (16000, 48000), (8000, 16000),
                                               (44100, 48000), (16000, 16000)])
@pytest.mark.parametrize("n", [0, 1, 2, 5, 47, 160, 441, 4799, 12345])
def test_flush_makes_the_total_exact(in_rate, out_rate, n):
    x = (np.arange(n) * 37 % 2000 - 1000).astype("<i2")
    out = run(AlignedStream(in_rate, out_rate), x.tobytes())
    assert len(out) == 2 * output_frames(n, in_rate, out_rate)


def test_totals_round_halves_up():
    assert [output_frames(n, 16000, 8000) for n in range(6)] == [0, 1, 1, 2, 2, 3]
    assert output_frames(1, 48000, 16000) == 0 and output_frames(2, 48000, 16000) == 1
    assert output_frames(10**12, 44100, 16000) == round(10**12 * 16000 / 44100)


@pytest.mark.parametrize("in_rate, channels, out_rate", [(48000, 2, 16000), (44100, 1, 48000),
                                                         (8000, 3, 16000)])
def test_any_cutting_of_the_bytes_gives_the_same_stream(in_rate, channels, out_rate):
    rng = np.random.default_rng(7)
    data = rng.integers(-20000, 20000, size=in_rate // 5 * channels).astype("<i2").tobytes()
    whole = run(AlignedStream(in_rate, out_rate, channels), data)
    # Sizes that split frames and samples anywhere, as socket reads do.
    stream, parts, pos, k = AlignedStream(in_rate, out_rate, channels), [], 0, 0
    sizes = [1, 3, 2 * channels * 10 + 1, 7, 2 * channels * 160, 5]
    while pos < len(data):
        parts.append(stream.process(data[pos:pos + sizes[k % len(sizes)]]))
        pos, k = pos + sizes[k % len(sizes)], k + 1
    assert b"".join(parts) + stream.flush() == whole
    # The filter holds back 1-2 ms at the start: every 10 ms call has output.
    stream = AlignedStream(in_rate, out_rate, channels)
    step = 2 * channels * in_rate // 100
    lengths = [len(stream.process(data[i:i + step])) for i in range(0, len(data), step)]
    assert all(lengths)


def test_partial_frame_is_carried_then_dropped_at_flush():
    stream = AlignedStream(16000, 8000, 2)
    assert stream.process(b"\x01\x00\x02") == b"" and stream.pending_bytes == 3
    stream.process(b"\x00" * 3)  # completes the first frame, starts another
    assert stream.frames_in == 1 and stream.pending_bytes == 2
    stream.flush()
    assert stream.pending_bytes == 0 and stream.frames_in == 0


@pytest.mark.parametrize("dtype, code", [("i16", "<i2"), ("f32", "<f4")])
def test_channels_are_kept_apart(dtype, code):
    n = 4800
    t = np.arange(n)
    left = np.round(9000 * np.sin(2 * np.pi * 440 * t / 48000)).astype("<i2")
    right = np.round(5000 * np.sin(2 * np.pi * 1250 * t / 48000)).astype("<i2")
    stereo = np.stack([left, right], 1)
    out = np.frombuffer(run(AlignedStream(48000, 16000, 2, dtype=dtype), stereo), code).reshape(-1, 2)
    for c, mono in enumerate((left, right)):
        alone = np.frombuffer(run(AlignedStream(48000, 16000, dtype=dtype), mono.tobytes()), code)
        assert np.array_equal(out[:, c], alone)


def test_downmix_averages_and_copies_like_the_converter():
    rng = np.random.default_rng(3)
    stereo = rng.integers(-30000, 30000, size=(4410, 2)).astype("<i2")
    out = run(AlignedStream(44100, 16000, 2, out_channels=3, downmix=True), stereo.tobytes())
    frames = np.frombuffer(out, "<i2").reshape(-1, 3)
    assert len(frames) == output_frames(4410, 44100, 16000)
    assert np.array_equal(frames[:, 0], frames[:, 1]) and np.array_equal(frames[:, 0], frames[:, 2])
    # The same samples as the plain converter's, shifted by the alignment.
    lead, drop = alignment(44100, 16000)
    conv = pcmflux.Converter(44100, 2, 16000, 3, "i16")
    plain = np.frombuffer(conv.process(bytes(4 * lead) + stereo.tobytes()), "<i2").reshape(-1, 3)
    assert np.array_equal(frames[:len(plain) - drop], plain[drop:])


def test_every_kind_of_buffer_is_read_in_place():
    x = (np.arange(960 * 2) * 11 % 3000 - 1500).astype("<i2")
    expected = run(AlignedStream(48000, 16000, 2), x.tobytes())
    for buffer in (bytearray(x.tobytes()), memoryview(x.tobytes()).cast("h"), x, x.reshape(960, 2),
                   x.view(np.uint8), memoryview(x)):
        assert run(AlignedStream(48000, 16000, 2), buffer) == expected
    with pytest.raises(TypeError):
        AlignedStream(48000, 16000).process(x[::2])  # strided: cannot be viewed as bytes
    with pytest.raises(TypeError):
        AlignedStream(48000, 16000).process("text")


def test_reset_and_flush_start_a_new_stream():
    x = (np.arange(3000) * 7 % 999).astype("<i2").tobytes()
    stream = AlignedStream(44100, 16000)
    first = run(stream, x)
    assert run(stream, x) == first  # flush left it ready
    stream.process(x[:1001])
    stream.reset()
    assert stream.frames_in == stream.frames_out == 0
    assert run(stream, x) == first


def test_held_frames_is_what_flush_adds():
    stream = AlignedStream(48000, 16000)
    stream.process(bytes(2 * 960))
    held = stream.held_frames
    assert held > 0 and len(stream.flush()) == 2 * held


def test_equal_rates_pass_samples_through():
    x = (np.arange(500) - 250).astype("<i2")
    stereo = np.stack([x, -x], 1)
    assert run(AlignedStream(16000, 16000, 2), stereo.tobytes(), 6) == stereo.tobytes()


@pytest.mark.parametrize("kwargs, message", [
    (dict(in_rate=0, out_rate=16000), "in_rate"),
    (dict(in_rate=16000, out_rate=-1), "out_rate"),
    (dict(in_rate=16000, out_rate=8000, channels=0), "channels"),
    (dict(in_rate=16000, out_rate=8000, channels=True), "channels"),
    (dict(in_rate=16000, out_rate=8000, dtype="f64"), "dtype"),
    (dict(in_rate=16000, out_rate=8000, channels=2, out_channels=1), "downmix=True"),
    (dict(in_rate=16000, out_rate=8000, out_channels=0), "out_channels"),
])
def test_bad_arguments_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        AlignedStream(**kwargs)
