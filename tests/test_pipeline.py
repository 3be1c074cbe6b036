"""Edge cases of the per-buffer pipeline: framing, downmix, encoding, state."""
import struct

import numpy as np
import pytest

from pcmflux import Converter


def pcm(*samples):
    return struct.pack(f"<{len(samples)}h", *samples)


def i16(data):
    return np.frombuffer(data, "<i2").tolist()


def f32(data):
    return np.frombuffer(data, "<f4").tolist()


@pytest.mark.parametrize(
    "rates, channels",
    [((16000, 16000), 1), ((48000, 16000), 2), ((16000, 48000), 3), ((44100, 48000), 2)],
)
def test_less_than_a_frame_changes_nothing(rates, channels):
    rng = np.random.default_rng(3)
    stream = rng.integers(-20000, 20000, 300 * channels, dtype="<i2").tobytes()
    plain = Converter(rates[0], channels, rates[1], 1)
    poked = Converter(rates[0], channels, rates[1], 1)
    half = len(stream) // 2 // (2 * channels) * (2 * channels)
    expected = plain.process(stream[:half]) + plain.process(stream[half:])
    got = poked.process(stream[:half])
    for stray in (b"", b"\x7f", bytes(2 * channels - 1)):
        assert poked.process(stray) == b""
    got += poked.process(stream[half:])
    assert got == expected


def test_trailing_partial_frame_is_ignored():
    conv = Converter(16000, 1, 16000, 1)
    assert conv.process(pcm(7, -9) + b"\x05") == pcm(7, -9)
    stereo = Converter(16000, 2, 16000, 1)
    assert stereo.process(pcm(100, 300, 5)) == pcm(200)


def test_identity_round_trips_every_extreme():
    values = [-32768, -32767, -1, 0, 1, 12345, 32766, 32767]
    assert Converter(8000, 1, 8000, 1).process(pcm(*values)) == pcm(*values)


@pytest.mark.parametrize(
    "frame, mean",
    [((1, 2), 2), ((-1, -2), -2), ((1, -2), -1), ((3, 4), 4), ((-32768, -32768), -32768),
     ((32767, 32767), 32767), ((-32768, 32767), -1), ((0, 1), 1), ((0, -1), -1)],
)
def test_stereo_mean_rounds_half_away_from_zero(frame, mean):
    assert i16(Converter(16000, 2, 16000, 1).process(pcm(*frame))) == [mean]


def test_f32_output_is_scaled_and_repeated_per_channel():
    out = f32(Converter(16000, 1, 16000, 2, "f32").process(pcm(-32768, 16384, 1)))
    assert out == [-1.0, -1.0, 0.5, 0.5, 1 / 32768, 1 / 32768]


def test_downmix_weighs_all_input_channels_equally():
    out = f32(Converter(16000, 3, 16000, 2, "f32").process(pcm(300, 600, 900)))
    expected = float(np.float32(1800) / np.float32(3) * np.float32(2**-15))
    assert out == [expected, expected]


def test_decimation_emits_every_third_frame_but_advances_on_each():
    conv = Converter(48000, 1, 16000, 1, "f32")
    whole = Converter(48000, 1, 16000, 1, "f32")
    frames = [pcm(v) for v in (1000, -2000, 3000, 4000, -5000, 6000, 7000)]
    outs = [conv.process(f) for f in frames]
    assert [len(o) // 4 for o in outs] == [0, 0, 1, 0, 0, 1, 0]
    assert b"".join(outs) == whole.process(b"".join(frames))


@pytest.mark.parametrize(
    "rates, sizes, counts",
    [
        ((16000, 48000), [1, 2, 5], [3, 6, 15]),
        # up=3, down=2: 1, 2, 1, 2, ... outputs per input.
        ((16000, 24000), [1, 1, 1, 1, 3], [1, 2, 1, 2, 4]),
        ((44100, 16000), [441, 1, 440], [160, 0, 160]),
    ],
)
def test_output_counts_follow_the_accumulator(rates, sizes, counts):
    conv = Converter(rates[0], 1, rates[1], 1)
    assert [len(conv.process(bytes(2 * n))) // 2 for n in sizes] == counts


@pytest.mark.parametrize("rates", [(48000, 16000), (16000, 48000), (44100, 48000), (8000, 44100)])
def test_silence_gives_exact_zeros_and_reset_restarts_the_stream(rates):
    conv = Converter(rates[0], 2, rates[1], 1, "f32")
    silence = conv.process(bytes(4 * 2000))
    assert set(np.frombuffer(silence, "<u4").tolist()) == {0}  # +0.0 only
    rng = np.random.default_rng(11)
    noise = rng.integers(-32768, 32767, 4000, dtype="<i2").tobytes()
    first = conv.process(noise)
    conv.reset()
    assert conv.process(bytes(4 * 2000)) == silence
    assert conv.process(noise) == first
    fresh = Converter(rates[0], 2, rates[1], 1, "f32")
    fresh.process(bytes(4 * 2000))
    assert fresh.process(noise) == first


def test_i16_clamps_overshoot_and_matches_the_float_output():
    # A full-scale square wave rings past full scale after filtering; the
    # integer output must be the rounded, clamped float output.
    square = np.tile(np.r_[np.full(20, 32767), np.full(20, -32768)], 50).astype("<i2").tobytes()
    as_float = np.frombuffer(Converter(16000, 1, 48000, 1, "f32").process(square), "<f4")
    as_int = np.frombuffer(Converter(16000, 1, 48000, 1, "i16").process(square), "<i2")
    scaled = as_float * np.float32(32768)
    assert scaled.max() > 32767 and scaled.min() < -32768
    rounded = np.sign(scaled) * np.floor(np.abs(scaled.astype(np.float64)) + 0.5)
    assert as_int.tolist() == np.clip(rounded, -32768, 32767).astype(np.int64).tolist()
