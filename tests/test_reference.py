"""Bit-exact comparison of pcmflux against an independent numpy model.

The model below is written directly from the conversion rules (table design,
float32 downmix, streaming polyphase filter, encoding) and deliberately shares
no code with the extension. Every comparison is on raw output bytes, so any
change in rounding order, table contents, phase selection or state handling
shows up as a failure rather than a tolerance question.
"""

import functools
import math
import zlib

import numpy as np
import pytest

import pcmflux

F32 = np.float32
INV_FULL_SCALE = F32(3.0517578125e-05)  # 1 / 32768


# ---------------------------------------------------------------------------
# Reference model
# ---------------------------------------------------------------------------


def reduced_ratio(in_rate, out_rate):
    g = math.gcd(in_rate, out_rate)
    return out_rate // g, in_rate // g  # (up, down)


@functools.lru_cache(maxsize=None)
def design_phases(in_rate, out_rate):
    """Polyphase table as a tuple of float32 arrays, one per phase.

    Everything is evaluated with Python floats and the C library's sin/cos:
    numpy's vectorised transcendental functions may differ in the last bit,
    which would make a bit-exact comparison meaningless.
    """
    up, down = reduced_ratio(in_rate, out_rate)
    n_phases = max(up, 1)
    r = max(n_phases, down)
    n_last = 32 * r
    centre = n_last // 2
    k = (0.5 / r) * 2
    pi = 3.141592653589793
    proto = []
    for n in range(n_last + 1):
        x = float(n - centre) * k
        s = 1.0 if abs(x) < 1e-12 else math.sin(pi * x) / (pi * x)
        ideal = s * k
        t = n * 6.283185307179586 / n_last
        w = 0.35875 + (-0.48829) * math.cos(t) + 0.14128 * math.cos(2 * t) + (-0.01168) * math.cos(3.0 * t)
        proto.append(w * ideal)

    phases = []
    for p in range(n_phases):
        taps = [float(F32(proto[n])) for n in range(p, n_last + 1, n_phases)]
        total = -0.0
        for tap in taps:
            total += tap
        # Normalise each phase on its own so that every output instant has
        # unit DC gain, not just the prototype as a whole.
        if abs(total) > 1e-12:
            taps = [float(F32(tap / total)) for tap in taps]
        phases.append(np.array(taps, dtype=F32))
    return tuple(phases)


def padded_table(in_rate, out_rate):
    phases = design_phases(in_rate, out_rate)
    width = max(len(p) for p in phases)
    table = np.zeros((len(phases), width), dtype=F32)
    for i, p in enumerate(phases):
        table[i, : len(p)] = p
    return table


def correct_phase(up, down, acc):
    # Counting phases down from up-1 keeps the output instants evenly spaced
    # in time for every ratio.
    return up - 1 - acc


def schedule(up, down, acc, n_inputs, phase_rule=correct_phase):
    """Walk the accumulator over n_inputs samples.

    Returns (end_index, phase) arrays, one entry per output, with end_index
    relative to the first of the n_inputs samples, and the final accumulator.
    """
    ends = []
    phases = []
    for i in range(n_inputs):
        acc += up
        while acc >= down:
            acc -= down
            ends.append(i)
            phases.append(phase_rule(up, down, acc))
    return np.array(ends, dtype=np.int64), np.array(phases, dtype=np.int64), acc


def downmix(data, channels):
    samples = np.frombuffer(data, dtype="<i2", count=(len(data) // 2))
    frames = len(samples) // channels
    block = samples[: frames * channels].reshape(frames, channels).astype(F32)
    total = np.zeros(frames, dtype=F32)
    for c in range(channels):
        total = total + block[:, c]
    return (total / F32(channels)) * INV_FULL_SCALE


def encode(values, out_channels, out_dtype):
    values = np.asarray(values, dtype=F32)
    if out_dtype == "f32":
        out = values.astype("<f4")
    else:
        scaled = (values * F32(32768)).astype(np.float64)
        # Halves go away from zero. In float64 |t| + 0.5 is exact for any
        # float32 t in range, so floor gives the correctly rounded magnitude.
        rounded = np.floor(np.abs(scaled) + 0.5) * np.sign(scaled)
        rounded = np.where(np.isnan(rounded), 0.0, rounded)
        out = np.clip(rounded, -32768, 32767).astype("<i2")
    return np.repeat(out, out_channels).tobytes()


class Reference:
    def __init__(self, in_rate, in_channels, out_rate, out_channels, out_dtype="i16", phase_rule=correct_phase):
        self.in_channels = in_channels
        self.out_channels = out_channels
        self.out_dtype = out_dtype
        self.passthrough = in_rate == out_rate
        self.up, self.down = reduced_ratio(in_rate, out_rate)
        self.table = padded_table(in_rate, out_rate)
        self.width = self.table.shape[1]
        self.phase_rule = phase_rule
        self.reset()

    def reset(self):
        self.acc = 0
        self.history = np.zeros(self.width, dtype=F32)

    def filter_values(self, mono):
        ends, phases, self.acc = schedule(self.up, self.down, self.acc, len(mono), self.phase_rule)
        x = np.concatenate([self.history, mono.astype(F32)])
        ends = ends + self.width
        y = np.zeros(len(ends), dtype=F32)
        # One float32 multiply and one separately rounded float32 add per tap,
        # newest sample first. Zero padding past a phase's length adds +0.0 to
        # a value that is never -0.0, so it cannot change the result.
        for j in range(self.width):
            y = y + self.table[phases, j] * x[ends - j]
        self.history = x[len(x) - self.width :].copy()
        return y

    def values(self, data):
        data = bytes(data)
        if len(data) < 2 * self.in_channels:
            return np.zeros(0, dtype=F32)
        mono = downmix(data, self.in_channels)
        return mono if self.passthrough else self.filter_values(mono)

    def process(self, data):
        return encode(self.values(data), self.out_channels, self.out_dtype)


# ---------------------------------------------------------------------------
# Helpers and fixtures
# ---------------------------------------------------------------------------


@pytest.fixture
def rng(request):
    # Seed from the test id so every parametrised case gets its own,
    # reproducible stream.
    return np.random.default_rng(zlib.crc32(request.node.nodeid.encode()))


def noisy_stream(rng, frames, channels):
    """Full-range int16 noise with full-scale samples and a full-scale square
    burst (the burst makes the filter overshoot, so i16 clamping is hit)."""
    x = rng.integers(-32768, 32768, size=(frames, channels), dtype=np.int64)
    spots = rng.random((frames, channels))
    x[spots < 0.05] = -32768
    x[spots > 0.95] = 32767
    start = frames // 3
    burst = min(frames - start, 120)
    square = np.where((np.arange(burst) // 12) % 2 == 0, 32767, -32768)
    x[start : start + burst, :] = square[:, None]
    return x.astype("<i2").tobytes()


def output_counts(up, down, sizes):
    acc = 0
    counts = []
    for n in sizes:
        counts.append((acc + n * up) // down)
        acc = (acc + n * up) % down
    return counts


RATE_PAIRS = [
    (16000, 16000),
    (48000, 16000),
    (16000, 48000),
    (44100, 16000),
    (44100, 48000),
    (48000, 44100),
    (16000, 24000),
    (8000, 44100),
]

LAYOUTS = [(1, 1), (2, 2), (2, 1), (3, 2), (5, 3)]

DTYPES = ["i16", "f32"]


def rate_id(pair):
    return f"{pair[0]}to{pair[1]}"


# Each chunker returns a list of (payload, frames_in_payload). The payloads
# may carry junk bytes that are not part of the stream: whole partial frames
# on their own, or a partial frame dangling off the end of a buffer.


def chunk_whole(data, frame_bytes, rate, rng):
    return [(data, len(data) // frame_bytes)]


def chunk_per_frame(data, frame_bytes, rate, rng):
    return [(data[i : i + frame_bytes], 1) for i in range(0, len(data), frame_bytes)]


def chunk_random(data, frame_bytes, rate, rng):
    frames = len(data) // frame_bytes
    cuts = np.sort(rng.integers(0, frames + 1, size=12))
    bounds = [0, *cuts.tolist(), frames]  # repeated cuts give empty calls too
    return [(data[a * frame_bytes : b * frame_bytes], b - a) for a, b in zip(bounds, bounds[1:])]


def _buffers_20ms(data, frame_bytes, rate):
    step = rate // 50
    frames = len(data) // frame_bytes
    for a in range(0, frames, step):
        b = min(a + step, frames)
        yield data[a * frame_bytes : b * frame_bytes], b - a


def chunk_20ms_stray(data, frame_bytes, rate, rng):
    out = []
    for payload, n in _buffers_20ms(data, frame_bytes, rate):
        out.append((payload, n))
        junk = rng.integers(0, 256, size=int(rng.integers(1, frame_bytes)), dtype=np.uint8)
        out.append((junk.tobytes(), 0))
    return out


def chunk_20ms_ragged_tail(data, frame_bytes, rate, rng):
    out = []
    for payload, n in _buffers_20ms(data, frame_bytes, rate):
        junk = rng.integers(0, 256, size=int(rng.integers(1, frame_bytes)), dtype=np.uint8)
        out.append((payload + junk.tobytes(), n))
    return out


CHUNKERS = {
    "whole": chunk_whole,
    "per_frame": chunk_per_frame,
    "random_frames": chunk_random,
    "20ms_stray": chunk_20ms_stray,
    "20ms_ragged_tail": chunk_20ms_ragged_tail,
}


# ---------------------------------------------------------------------------
# Model self-checks: cheap guards that the reference itself is what we think
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rates, n_phases, longest, shortest",
    [
        ((48000, 16000), 1, 97, 97),
        ((16000, 48000), 3, 33, 32),
        ((48000, 32000), 2, 49, 48),
        ((16000, 24000), 3, 33, 32),
        ((44100, 16000), 160, 89, 88),
        ((44100, 48000), 160, 33, 32),
        ((48000, 44100), 147, 35, 34),
        ((8000, 44100), 441, 33, 32),
    ],
    ids=lambda v: rate_id(v) if isinstance(v, tuple) else None,
)
def test_model_table_shape(rates, n_phases, longest, shortest):
    phases = design_phases(*rates)
    up, down = reduced_ratio(*rates)
    lengths = [len(p) for p in phases]
    assert len(phases) == n_phases
    assert max(lengths) == longest and min(lengths) == shortest
    # The phases partition the whole prototype.
    assert sum(lengths) == 32 * max(up, down) + 1
    # Phase p starts at prototype index p, so the long phases come first.
    assert lengths == sorted(lengths, reverse=True)


@pytest.mark.parametrize("rates", [(48000, 16000), (16000, 48000), (44100, 16000), (44100, 48000), (48000, 44100)], ids=rate_id)
def test_model_table_has_unit_dc_gain_per_phase(rates):
    for p, taps in enumerate(design_phases(*rates)):
        assert abs(math.fsum(float(t) for t in taps) - 1.0) < 1e-6, p


def test_model_schedule_three_over_two():
    ends, phases, acc = schedule(3, 2, 0, 4)
    assert phases.tolist() == [1, 0, 2, 1, 0, 2]
    assert np.bincount(ends, minlength=4).tolist() == [1, 2, 1, 2]
    assert acc == 0


@pytest.mark.parametrize("rates", RATE_PAIRS[1:], ids=rate_id)
def test_model_schedule_count_matches_formula(rates):
    up, down = reduced_ratio(*rates)
    acc = 0
    for n in [0, 1, 7, 160, 441, 999]:
        ends, _, new_acc = schedule(up, down, acc, n)
        assert len(ends) == (acc + n * up) // down
        acc = new_acc


# ---------------------------------------------------------------------------
# Module versus model, bit for bit
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("chunking", list(CHUNKERS))
@pytest.mark.parametrize("out_dtype", DTYPES)
@pytest.mark.parametrize("in_ch, out_ch", LAYOUTS, ids=[f"{a}ch_to_{b}ch" for a, b in LAYOUTS])
@pytest.mark.parametrize("rates", RATE_PAIRS, ids=rate_id)
def test_matches_reference(rates, in_ch, out_ch, out_dtype, chunking, rng):
    in_rate, out_rate = rates
    # One call per frame is slow, so that case gets a shorter stream; 500
    # frames still covers a full accumulator cycle for every ratio here.
    frames = 500 if chunking == "per_frame" else in_rate // 6
    frame_bytes = 2 * in_ch
    data = noisy_stream(rng, frames, in_ch)
    chunks = CHUNKERS[chunking](data, frame_bytes, in_rate, rng)

    conv = pcmflux.Converter(in_rate, in_ch, out_rate, out_ch, out_dtype)
    outputs = [conv.process(payload) for payload, _ in chunks]

    expected = Reference(in_rate, in_ch, out_rate, out_ch, out_dtype).process(data)
    assert b"".join(outputs) == expected

    # Each call emits exactly the outputs its whole frames complete; junk-only
    # calls emit nothing.
    out_bytes = out_ch * (2 if out_dtype == "i16" else 4)
    up, down = reduced_ratio(in_rate, out_rate)
    counts = output_counts(up, down, [n for _, n in chunks])
    assert [len(o) for o in outputs] == [c * out_bytes for c in counts]


@pytest.mark.parametrize(
    "frames, expected",
    [
        # Two channels averaging to an exact half: must round away from zero.
        ([(0, 1)], [1]),
        ([(-1, 0)], [-1]),
        ([(2, 3)], [3]),
        ([(-3, -2)], [-3]),
        ([(32766, 32767)], [32767]),
        ([(-32768, -32767)], [-32768]),
        ([(100, 101), (-101, -100)], [101, -101]),
    ],
)
@pytest.mark.parametrize("out_ch", [1, 2])
def test_equal_rate_halves_round_away_from_zero(frames, expected, out_ch):
    data = np.array(frames, dtype="<i2").tobytes()
    out = pcmflux.Converter(16000, 2, 16000, out_ch, "i16").process(data)
    assert np.frombuffer(out, dtype="<i2").tolist() == [v for v in expected for _ in range(out_ch)]
    assert out == Reference(16000, 2, 16000, out_ch, "i16").process(data)


@pytest.mark.parametrize("rates", [(16000, 48000), (48000, 44100), (44100, 16000)], ids=rate_id)
def test_overshoot_is_clamped(rates):
    in_rate, out_rate = rates
    square = np.where((np.arange(in_rate // 20) // 20) % 2 == 0, 32767, -32768).astype("<i2")
    data = square.tobytes()
    values = Reference(in_rate, 1, out_rate, 1).values(data)
    # Make sure the input really drives the filter past full scale both ways,
    # otherwise this case would not exercise the clamp at all.
    assert values.max() * 32768 > 32767.5 and values.min() * 32768 < -32768.5
    for dtype in DTYPES:
        got = pcmflux.Converter(in_rate, 1, out_rate, 1, dtype).process(data)
        assert got == Reference(in_rate, 1, out_rate, 1, dtype).process(data)


@pytest.mark.parametrize("rates", [(48000, 16000), (44100, 48000), (16000, 16000)], ids=rate_id)
def test_reset_returns_to_a_fresh_stream(rates, rng):
    in_rate, out_rate = rates
    first = noisy_stream(rng, in_rate // 20 + 7, 2)
    second = noisy_stream(rng, in_rate // 20, 2)
    conv = pcmflux.Converter(in_rate, 2, out_rate, 1, "f32")
    conv.process(first)
    conv.reset()
    assert conv.process(second) == Reference(in_rate, 2, out_rate, 1, "f32").process(second)


def test_interleaved_converters_keep_their_own_state_and_tables(rng):
    # Tables are shared between instances, so run many ratios side by side
    # (plus two instances of one ratio fed different audio) and make sure
    # nothing leaks from one stream into another.
    configs = [(a, ch, b, 1, "f32") for (a, b), ch in zip(RATE_PAIRS, [1, 2, 3, 1, 2, 3, 1, 2])]
    configs.append(configs[3])
    streams = [noisy_stream(rng, cfg[0] // 10, cfg[1]) for cfg in configs]
    convs = [pcmflux.Converter(*cfg) for cfg in configs]
    got = [[] for _ in configs]
    pieces = 7
    for k in range(pieces):
        for idx, (cfg, data) in enumerate(zip(configs, streams)):
            fb = 2 * cfg[1]
            frames = len(data) // fb
            a, b = frames * k // pieces, frames * (k + 1) // pieces
            got[idx].append(convs[idx].process(data[a * fb : b * fb]))
    for cfg, data, parts in zip(configs, streams, got):
        assert b"".join(parts) == Reference(*cfg).process(data), cfg


# ---------------------------------------------------------------------------
# Impulse responses: read the module's taps back one by one
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rates",
    [(48000, 16000), (16000, 48000), (48000, 32000), (16000, 24000), (44100, 16000), (44100, 48000), (48000, 44100)],
    ids=rate_id,
)
def test_impulse_response_reproduces_every_tap(rates):
    in_rate, out_rate = rates
    up, down = reduced_ratio(in_rate, out_rate)
    phases = design_phases(in_rate, out_rate)
    width = max(len(p) for p in phases)

    # -32768 downmixes to exactly -1.0, so each output that sees the impulse
    # is exactly one negated tap. Impulses are spaced at least a filter length
    # apart (never two in one window) and the spacing is coprime with `down`,
    # so across `down` impulses every (phase, tap) pair is visited.
    spacing = width
    while math.gcd(spacing, down) != 1:
        spacing += 1
    lead = 2 * width
    impulses = lead + spacing * np.arange(down)
    n = int(impulses[-1]) + width + 1
    x = np.zeros(n, dtype="<i2")
    x[impulses] = -32768

    got = np.frombuffer(pcmflux.Converter(in_rate, 1, out_rate, 1, "f32").process(x.tobytes()), dtype="<f4")
    ends, phase_of, _ = schedule(up, down, 0, n)
    assert len(got) == len(ends)

    # Nearest impulse at or before each output's newest input.
    which = np.searchsorted(impulses, ends, side="right") - 1
    lag = np.where(which >= 0, ends - impulses[np.maximum(which, 0)], -1)
    expected = np.zeros(len(ends), dtype=F32)
    seen = set()
    for m in range(len(ends)):
        taps = phases[phase_of[m]]
        if 0 <= lag[m] < len(taps):
            expected[m] = -taps[lag[m]]
            seen.add((int(phase_of[m]), int(lag[m])))
    assert len(seen) == sum(len(p) for p in phases)  # the layout really covers the table
    mismatch = np.flatnonzero(got != expected)
    assert mismatch.size == 0, [
        (int(m), int(phase_of[m]), int(lag[m]), float(got[m]), float(expected[m])) for m in mismatch[:5]
    ]


# ---------------------------------------------------------------------------
# Resampling quality
# ---------------------------------------------------------------------------


def dense_sine(in_rate, channels, freq, seconds, amplitude):
    """A sine encoded across `channels` int16 channels whose per-frame sum is
    the correctly rounded target, so the downmix sees a step of 1/channels
    LSB. A single int16 channel caps SNR near 92 dB at half scale, which
    would hide the filter's own error."""
    n = int(in_rate * seconds)
    target = np.round(amplitude * 32768 * channels * np.sin(2 * np.pi * freq * np.arange(n) / in_rate))
    target = target.astype(np.int64)
    base = np.floor_divide(target, channels)
    extra = target - base * channels
    frames = base[:, None] + (np.arange(channels)[None, :] < extra[:, None])
    return frames.astype("<i2").tobytes()


def sine_snr_db(y, freq, rate, skip):
    # Least-squares fit of a sine and cosine at the known frequency absorbs
    # the filter's delay and any tiny gain error; what remains is noise,
    # aliasing and imaging.
    y = np.asarray(y[skip:], dtype=np.float64)
    w = 2 * np.pi * freq / rate
    idx = np.arange(skip, skip + len(y))
    basis = np.stack([np.cos(w * idx), np.sin(w * idx)], axis=1)
    coef, *_ = np.linalg.lstsq(basis, y, rcond=None)
    fit = basis @ coef
    return 10 * math.log10(np.sum(fit**2) / np.sum((y - fit) ** 2))


QUALITY_CHANNELS = 16
QUALITY_FREQ = 1000
QUALITY_SECONDS = 2.0


def startup_outputs(in_rate, out_rate):
    up, down = reduced_ratio(in_rate, out_rate)
    width = max(len(p) for p in design_phases(in_rate, out_rate))
    return 2 * width * up // down + 16


@pytest.mark.parametrize("rates", [(44100, 48000), (48000, 44100), (44100, 16000), (16000, 24000)], ids=rate_id)
def test_sine_snr(rates):
    in_rate, out_rate = rates
    data = dense_sine(in_rate, QUALITY_CHANNELS, QUALITY_FREQ, QUALITY_SECONDS, 0.5)
    conv = pcmflux.Converter(in_rate, QUALITY_CHANNELS, out_rate, 1, "f32")
    y = np.frombuffer(conv.process(data), dtype="<f4")
    assert len(y) == int(QUALITY_SECONDS * out_rate)
    assert sine_snr_db(y, QUALITY_FREQ, out_rate, startup_outputs(in_rate, out_rate)) >= 100.0


def test_snr_check_rejects_naive_phase_order():
    # Stepping the phase up by one per output is the classic slip: same taps,
    # wrong fractional delays. The SNR threshold above must see that.
    in_rate, out_rate = 44100, 48000
    counter = iter(range(1 << 30))

    def naive(up, down, acc):
        return next(counter) % up

    data = dense_sine(in_rate, QUALITY_CHANNELS, QUALITY_FREQ, QUALITY_SECONDS, 0.5)
    skip = startup_outputs(in_rate, out_rate)
    good = Reference(in_rate, QUALITY_CHANNELS, out_rate, 1, "f32").values(data)
    bad = Reference(in_rate, QUALITY_CHANNELS, out_rate, 1, "f32", phase_rule=naive).values(data)
    assert sine_snr_db(good, QUALITY_FREQ, out_rate, skip) >= 100.0
    assert sine_snr_db(bad, QUALITY_FREQ, out_rate, skip) < 60.0


# ---------------------------------------------------------------------------
# Arbitrary ratios and cuts
# ---------------------------------------------------------------------------

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    in_rate=st.integers(1, 300),
    out_rate=st.integers(1, 300),
    in_ch=st.integers(1, 3),
    out_dtype=st.sampled_from(DTYPES),
    cuts=st.lists(st.integers(0, 1500), min_size=1, max_size=6),
    seed=st.integers(0, 2**32 - 1),
)
def test_any_ratio_any_cuts_match_reference(in_rate, out_rate, in_ch, out_dtype, cuts, seed):
    # Small rates keep the model's table cheap while covering every shape of
    # ratio; calls of many sizes exercise both the per-output path and the
    # path that computes same-phase outputs together, and their hand-over.
    frame = 2 * in_ch
    data = noisy_stream(np.random.default_rng(seed), sum(cuts), in_ch)
    conv = pcmflux.Converter(in_rate, in_ch, out_rate, 1, out_dtype)
    ref = Reference(in_rate, in_ch, out_rate, 1, out_dtype)
    pos = 0
    for n in cuts:
        chunk = data[pos : pos + n * frame]
        pos += n * frame
        assert conv.process(chunk) == ref.process(chunk)


# Ratios chosen for how the filter batches their outputs: consecutive outputs
# whose windows fit in one, two or three vector loads; ratios whose windows
# spread too far for that; a ratio whose batched table would be too large;
# and pure decimation and interpolation by factors other than three.
BATCH_SHAPES = [
    (44100, 48000),   # windows within one load
    (22050, 16000),   # two loads
    (44100, 16000),   # three loads
    (48000, 11025),   # spread too far: one output at a time
    (16385, 16384),   # 16384 phases: batched table too large
    (48000, 8000),    # decimation by 6
    (8000, 48000),    # interpolation by 6
]


@pytest.mark.parametrize("chunking", ["whole", "20ms_stray", "random_frames"])
@pytest.mark.parametrize("rates", BATCH_SHAPES, ids=rate_id)
def test_batching_shapes_match_reference(rates, chunking, rng):
    in_rate, out_rate = rates
    data = noisy_stream(rng, in_rate // 8, 2)
    conv = pcmflux.Converter(in_rate, 2, out_rate, 1, "f32")
    ref = Reference(in_rate, 2, out_rate, 1, "f32")
    for chunk, _ in CHUNKERS[chunking](data, 4, in_rate, rng):
        assert conv.process(chunk) == ref.process(chunk)
