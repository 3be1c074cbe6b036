"""pcmflux_tools.livekit.AudioResampler through LiveKit's interface, beside
LiveKit's own `rtc.AudioResampler`, and `install()` on `livekit.rtc`.

`livekit` comes with the wheel's ``[livekit]`` extra, which `make
test-livekit` installs in a venv of its own. Elsewhere these tests skip with
the reason, unless PCMFLUX_REQUIRE_INTEGRATIONS is set (as that target sets
it), so that a broken install fails instead of skipping.
"""
import re
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
from frameworks_signals import (PAIRS, TOLERANCE, impulse, impulse_lag, max_hold, output_frames,  # noqa: E402
                                probe_freqs, require, tone_lags, tones)

rtc = require("livekit.rtc", "`make test-livekit` installs it")
from pcmflux_tools import livekit as pl  # noqa: E402

DOC = Path(__file__).resolve().parent.parent / "docs" / "frameworks.md"
LIVEKIT = rtc.AudioResampler  # LiveKit's own, bound before any install()


def frames_of(x, rate, channels, frame_ms):
    """rtc.AudioFrames of frame_ms each (the last one shorter)."""
    step = rate * frame_ms // 1000 * channels
    return [rtc.AudioFrame(x[i:i + step].tobytes(), rate, channels, len(x[i:i + step]) // channels)
            for i in range(0, len(x), step)]


def push_all(resampler, pieces):
    """Every piece pushed, then flush: the output frames per push, and the
    whole output as one int16 array."""
    per_push = [resampler.push(p) for p in pieces]
    out = [f for fs in per_push for f in fs] + resampler.flush()
    data = np.concatenate([np.frombuffer(f.data, "<i2") for f in out]) if out else np.zeros(0, "<i2")
    return per_push, out, data


@pytest.mark.parametrize("frame_ms", [10, 20])
@pytest.mark.parametrize("in_rate, out_rate", PAIRS)
def test_stream_is_aligned_and_totals_like_livekit(in_rate, out_rate, frame_ms):
    freqs = probe_freqs(in_rate, out_rate)
    x = tones(in_rate, in_rate * 3 // 2 + 137, freqs)
    total = output_frames(x.size, in_rate, out_rate)
    per_push, out, y = push_all(pl.AudioResampler(in_rate, out_rate), frames_of(x, in_rate, 1, frame_ms))
    _, _, z = push_all(LIVEKIT(in_rate, out_rate, quality=rtc.AudioResamplerQuality.HIGH),
                       frames_of(x, in_rate, 1, frame_ms))
    assert y.size == z.size == total
    assert all(f.sample_rate == out_rate and f.num_channels == 1 and f.samples_per_channel == len(f.data)
               for f in out)
    # Output on every push once the first milliseconds are in, never more
    # than the filter's half-length held back.
    n = done = 0
    for i, fs in enumerate(per_push):
        n += min(in_rate * frame_ms // 1000, x.size - n)
        done += sum(f.samples_per_channel for f in fs)
        assert output_frames(n, in_rate, out_rate) - done <= max_hold(in_rate, out_rate)
        if i >= 2:
            assert len(fs) == 1
    for mine, theirs in zip(tone_lags(y, out_rate, freqs), tone_lags(z, out_rate, freqs)):
        assert abs(mine) < TOLERANCE and abs(mine - theirs) < TOLERANCE
    body = slice(2000, total - 2000)
    assert np.abs(y[body].astype(float) - z[body]).max() < 60


@pytest.mark.parametrize("in_rate, out_rate", PAIRS)
def test_click_lands_where_livekit_puts_it(in_rate, out_rate):
    x, at = impulse(in_rate)
    _, _, y = push_all(pl.AudioResampler(in_rate, out_rate), frames_of(x, in_rate, 1, 10))
    _, _, z = push_all(LIVEKIT(in_rate, out_rate), frames_of(x, in_rate, 1, 10))
    mine, theirs = impulse_lag(y, at, in_rate, out_rate), impulse_lag(z, at, in_rate, out_rate)
    assert abs(mine) < TOLERANCE and abs(mine - theirs) < TOLERANCE


@pytest.mark.parametrize("in_rate, out_rate", [(48000, 16000), (16000, 48000), (44100, 16000), (24000, 16000)])
def test_stereo_stays_stereo(in_rate, out_rate):
    # Each channel converted on its own: the same as that channel through a
    # mono resampler, on time, and LiveKit's stereo totals.
    freqs = probe_freqs(in_rate, out_rate)
    x = tones(in_rate, in_rate + 77, freqs, channels=2)
    _, out, y = push_all(pl.AudioResampler(in_rate, out_rate, num_channels=2), frames_of(x, in_rate, 2, 20))
    _, _, z = push_all(LIVEKIT(in_rate, out_rate, num_channels=2), frames_of(x, in_rate, 2, 20))
    assert y.size == z.size == 2 * output_frames(in_rate + 77, in_rate, out_rate)
    assert all(f.num_channels == 2 for f in out)
    y, z = y.reshape(-1, 2), z.reshape(-1, 2)
    for c in range(2):
        _, _, mono = push_all(pl.AudioResampler(in_rate, out_rate), frames_of(x[c::2].copy(), in_rate, 1, 20))
        assert np.array_equal(y[:, c], mono)
        for mine, theirs in zip(tone_lags(y[:, c], out_rate, freqs, channel_shift=c),
                                tone_lags(z[:, c], out_rate, freqs, channel_shift=c)):
            assert abs(mine) < TOLERANCE and abs(mine - theirs) < TOLERANCE


@pytest.mark.parametrize("channels", [1, 2])
def test_every_input_form_and_chunking_gives_the_same_stream(channels):
    # AudioFrames, their int16 frame.data memoryviews, bytearrays, bytes and
    # numpy arrays, in 10 ms frames or cut mid-frame, mid-sample even: one
    # stream, byte for byte.
    in_rate, out_rate = 24000, 16000
    x = tones(in_rate, 12011, probe_freqs(in_rate, out_rate), channels=channels)
    raw = x.tobytes()
    frames = frames_of(x, in_rate, channels, 10)
    cuts = [1, 2, 3, 997, 4801, 5, 480 * channels]
    ragged, pos, k = [], 0, 0
    while pos < len(raw):
        ragged.append(raw[pos:pos + cuts[k % len(cuts)]])
        pos, k = pos + cuts[k % len(cuts)], k + 1
    forms = {
        "frames": frames,
        "frame.data": [f.data for f in frames],
        "bytearray": [bytearray(f.data.cast("B")) for f in frames],
        "numpy": [np.frombuffer(f.data, "<i2") for f in frames],
        "ragged bytes": ragged,
        "one call": [raw],
    }
    results = {name: push_all(pl.AudioResampler(in_rate, out_rate, num_channels=channels), pieces)[2]
               for name, pieces in forms.items()}
    reference = results["frames"]
    assert reference.size == channels * output_frames(12011, in_rate, out_rate)
    for name, data in results.items():
        assert np.array_equal(data, reference), name


def test_frame_data_is_read_in_place_and_only_the_frame():
    # An AudioFrame whose buffer is longer than its samples: only its
    # samples are taken, read from the buffer it has (no copy made first).
    x = tones(48000, 960, probe_freqs(48000, 16000))
    padded = rtc.AudioFrame(bytearray(x.tobytes() + b"\x7f\x7f" * 100), 48000, 1, 960)
    plain = rtc.AudioFrame(x.tobytes(), 48000, 1, 960)
    a, b = pl.AudioResampler(48000, 16000), pl.AudioResampler(48000, 16000)
    assert [f.data.tobytes() for f in a.push(padded) + a.flush()] == \
        [f.data.tobytes() for f in b.push(plain) + b.flush()]


def test_output_frames_are_writable_livekit_frames():
    # LiveKit's audio processing works on frames in place: ours must allow it.
    r = pl.AudioResampler(16000, 48000)
    out = r.push(rtc.AudioFrame(bytes(640), 16000, 1, 320)) + r.flush()
    assert out and all(isinstance(f, rtc.AudioFrame) for f in out)
    out[0].data[0] = 1234
    assert out[0].data[0] == 1234


def test_flush_starts_a_new_stream():
    x = tones(48000, 4800, probe_freqs(48000, 16000))
    r = pl.AudioResampler(48000, 16000)
    first = push_all(r, frames_of(x, 48000, 1, 10))[2]
    second = push_all(r, frames_of(x, 48000, 1, 10))[2]
    r.push(rtc.AudioFrame(x[:480].tobytes(), 48000, 1, 480))
    r.reset()
    third = push_all(r, frames_of(x, 48000, 1, 10))[2]
    assert np.array_equal(first, second) and np.array_equal(first, third)
    assert r.flush() == []


@pytest.mark.parametrize("rate, channels", [(16000, 1), (48000, 2)])
def test_a_frame_of_other_rates_or_channels_is_refused(rate, channels):
    r = pl.AudioResampler(48000, 16000)
    with pytest.raises(ValueError, match="pushed into a resampler of 48000 Hz x 1"):
        r.push(rtc.AudioFrame(bytes(4 * 480), rate, channels, 480 * 2 // channels))


@pytest.mark.parametrize("quality", list(rtc.AudioResamplerQuality))
def test_quality_is_accepted_and_changes_nothing(quality):
    x = tones(48000, 4800, probe_freqs(48000, 16000))
    plain = push_all(pl.AudioResampler(48000, 16000), frames_of(x, 48000, 1, 10))[2]
    assert np.array_equal(push_all(pl.AudioResampler(48000, 16000, quality=quality),
                                   frames_of(x, 48000, 1, 10))[2], plain)


def test_start_up_hold_back_against_livekit_quick():
    # The inherent difference behind LiveKit's buffer tests that count on
    # QUICK's few samples: at the start pcmflux holds back 1-3 ms (its filter's
    # half-length), LiveKit's QUICK at most a few samples.
    for in_rate, out_rate in [(48000, 16000), (16000, 48000), (8000, 16000), (24000, 16000)]:
        first = rtc.AudioFrame(bytes(2 * in_rate // 100), in_rate, 1, in_rate // 100)
        ideal = output_frames(in_rate // 100, in_rate, out_rate)
        quick = LIVEKIT(in_rate, out_rate, quality=rtc.AudioResamplerQuality.QUICK).push(first)
        held_quick = ideal - sum(f.samples_per_channel for f in quick)
        held_ours = ideal - sum(f.samples_per_channel for f in pl.AudioResampler(in_rate, out_rate).push(first))
        assert 0 <= held_quick <= 5
        held_ms = 1000 * held_ours / out_rate
        assert 1 <= held_ms <= 3 and held_ours <= max_hold(in_rate, out_rate)


@pytest.fixture
def installed():
    holder = type(sys)("bound_before_install")
    holder.AudioResampler = LIVEKIT
    sys.modules[holder.__name__] = holder
    try:
        yield holder, pl.install()
    finally:
        pl.uninstall()
        del sys.modules[holder.__name__]


def test_install_puts_pcmflux_in_livekits_place(installed):
    holder, count = installed
    from livekit.rtc import audio_resampler
    assert count >= 3  # livekit.rtc, its audio_resampler module, the holder
    for place in (rtc, audio_resampler, holder):
        assert issubclass(place.AudioResampler, pl.AudioResampler)
    # Built the way livekit-agents builds one, at run time through rtc.
    r = rtc.AudioResampler(input_rate=48000, output_rate=16000, quality=rtc.AudioResamplerQuality.HIGH)
    assert isinstance(r, pl.AudioResampler)
    from livekit.rtc import AudioResampler as late  # imported after install()
    assert pl.uninstall() >= count
    for place in (rtc, audio_resampler, holder):
        assert place.AudioResampler is LIVEKIT
    assert late is not LIVEKIT and pl.AudioResampler.__module__ == "pcmflux_tools.livekit"


def doc_blocks(tag):
    text = DOC.read_text()
    return re.findall(r"<!-- " + re.escape(tag) + r"[^\n]*-->\n(?:<!--[^\n]*-->\n)*```python\n(.*?)```", text, re.S)


@pytest.mark.skipif(not DOC.is_file(), reason="docs/ is not part of this tree")
def test_docs_block_runs():
    blocks = doc_blocks("frameworks: livekit")
    assert len(blocks) == 1
    try:
        exec(compile(blocks[0], "docs/frameworks.md (livekit)", "exec"), {"__name__": "docs_block"})
    finally:
        pl.uninstall()
