"""examples/pipecat_resampler.py, driven through pipecat's own resampler
interface and held against pipecat's own soxr stream resampler.

pipecat-ai is a test-only dependency, installed by `make test-integrations`
in a small venv of its own. Elsewhere these tests skip with the reason,
unless PCMFLUX_REQUIRE_INTEGRATIONS is set, as that target sets it, so a
broken install fails instead of skipping.
"""
import asyncio
import importlib.util
import math
import os
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "pipecat_resampler.py"
REQUIRED = bool(os.environ.get("PCMFLUX_REQUIRE_INTEGRATIONS"))

if not EXAMPLE.is_file():  # the sdist carries the tests but not the examples
    pytest.skip("examples/ is not part of this tree", allow_module_level=True)
try:
    from pipecat.audio.resamplers.base_audio_resampler import BaseAudioResampler
    from pipecat.audio.resamplers.soxr_stream_resampler import SOXRStreamAudioResampler
except ImportError as exc:
    if REQUIRED:
        raise
    pytest.skip(f"pipecat-ai is not installed here ({exc}); `make test-integrations` installs it",
                allow_module_level=True)

import pcmflux


def load_example():
    spec = importlib.util.spec_from_file_location("pipecat_resampler", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


ex = load_example()

# Pairs a pipecat pipeline meets, with 44.1 kHz both ways (48k -> 44.1k is
# not prewarmed, so its first use designs its table).
PAIRS = [(48000, 16000), (16000, 48000), (8000, 16000), (16000, 8000), (24000, 16000), (16000, 24000),
         (44100, 16000), (44100, 48000), (48000, 44100)]


def run(coro):
    return asyncio.run(coro)


def tones(rate, seconds, freqs, amplitude=6000, phases=(0.3, 1.1, 2.0)):
    n = np.arange(round(rate * seconds))
    x = sum(amplitude * np.sin(2 * np.pi * f * n / rate + p) for f, p in zip(freqs, phases))
    return np.round(x).astype("<i2")


def probe_freqs(in_rate, out_rate):
    # Inside 0.8 of the lower rate's Nyquist frequency, where both filters are flat.
    low = min(in_rate, out_rate)
    return [0.05 * low, 0.17 * low, 0.33 * low]


def lags(y, out_rate, freqs, phases=(0.3, 1.1, 2.0), skip=2000, near=0):
    """How many output samples late each tone sits in y, against the ideal
    resampled tone (a least-squares fit of each tone's phase). A phase only
    tells the lag to within a period, so the answer nearest `near` is taken."""
    y = np.asarray(y, dtype=np.float64)[skip:-skip]
    k = np.arange(skip, skip + y.size)
    basis = np.column_stack([f(2 * np.pi * fr * k / out_rate) for fr in freqs for f in (np.sin, np.cos)])
    coef, *_ = np.linalg.lstsq(basis, y, rcond=None)
    result = []
    for i, (fr, ph) in enumerate(zip(freqs, phases)):
        s, c = coef[2 * i], coef[2 * i + 1]
        got = math.atan2(c, s)  # y ~ r sin(wk + got)
        w = 2 * np.pi * fr / out_rate
        diff = (ph - got - w * near + math.pi) % (2 * math.pi) - math.pi
        result.append(near + diff / w)
    return result


async def stream(resampler, pcm, in_rate, out_rate, frame_bytes):
    outs = [await resampler.resample(pcm[i:i + frame_bytes], in_rate, out_rate)
            for i in range(0, len(pcm), frame_bytes)]
    return outs, await resampler.flush()


def as_i16(b):
    return np.frombuffer(b, "<i2")


# --- the delay the example drops is the filter's, measured ---------------------

@pytest.mark.parametrize("in_rate, out_rate", PAIRS)
def test_filter_delay_is_measured_where_the_example_puts_it(in_rate, out_rate):
    # A click through a bare converter gives the delay to the nearest sample
    # (the peak of its response); tones' phases then give it exactly: the
    # group delay of the linear-phase filter, which must be the design's.
    click = np.zeros(in_rate // 10, "<i2")
    click[in_rate // 20] = 16384
    response = np.frombuffer(pcmflux.Converter(in_rate, 1, out_rate, 1, "f32").process(click.tobytes()), "<f4")
    coarse = int(np.argmax(response)) - (in_rate // 20) * out_rate / in_rate
    freqs = probe_freqs(in_rate, out_rate)
    x = tones(in_rate, 1.0, freqs)
    y = as_i16(pcmflux.Converter(in_rate, 1, out_rate, 1, "i16").process(x.tobytes()))
    measured = lags(y, out_rate, freqs, near=coarse)
    assert max(measured) - min(measured) < 0.01  # one delay at every frequency: linear phase
    assert np.mean(measured) == pytest.approx(ex.filter_delay(in_rate, out_rate), abs=0.01)
    assert abs(np.mean(measured) - ex.delay_whole_samples(in_rate, out_rate)) <= 0.5 + 0.01


# --- through pipecat's interface, beside pipecat's soxr resampler ----------------

def test_is_a_pipecat_resampler():
    assert isinstance(ex.PcmfluxStreamResampler(), BaseAudioResampler)


@pytest.mark.parametrize("frame_ms", [10, 20])
@pytest.mark.parametrize("in_rate, out_rate", PAIRS)
def test_stream_against_pipecat_soxr(in_rate, out_rate, frame_ms):
    freqs = probe_freqs(in_rate, out_rate)
    pcm = tones(in_rate, 1.5, freqs).tobytes() + tones(in_rate, 0.0137, freqs).tobytes()  # ragged end
    n_in = len(pcm) // 2
    frame_bytes = 2 * in_rate * frame_ms // 1000
    ours, our_tail = run(stream(ex.PcmfluxStreamResampler(clear_after_secs=None), pcm, in_rate, out_rate,
                                frame_bytes))
    theirs, their_tail = run(stream(SOXRStreamAudioResampler(clear_after_secs=None), pcm, in_rate, out_rate,
                                    frame_bytes))

    # Every frame returns output, whole samples of it.
    assert all(len(o) > 0 and len(o) % 2 == 0 for o in ours)
    # After flush, exactly round(n_in * out / in) samples: the same count soxr gives.
    total = sum(len(o) for o in ours) // 2 + len(our_tail) // 2
    assert total == ex.stream_total(n_in, in_rate, out_rate) == round(n_in * out_rate / in_rate + 1e-9)
    assert total == (sum(len(o) for o in theirs) + len(their_tail)) // 2

    # Aligned: the same tones at the same times as soxr's output, within a sample.
    y = as_i16(b"".join(ours) + our_tail)
    z = as_i16(b"".join(theirs) + their_tail)
    our_lags, their_lags = lags(y, out_rate, freqs), lags(z, out_rate, freqs)
    for mine, soxr in zip(our_lags, their_lags):
        # Under one sample apart; in fact within the half sample left of the
        # delay once whole samples are dropped, soxr being on time.
        assert abs(mine - soxr) < 1.0
        assert abs(mine - soxr) <= 0.5 + 0.01
        assert abs(mine) <= 0.5 + 0.01
    # And beyond timing, the same signal: away from the ends the two agree
    # to within the sub-sample offset's share of the tones.
    offset = np.mean(our_lags) - np.mean(their_lags)
    body = slice(2000, total - 2000)
    diff = y[body].astype(float) - z[body]
    bound = sum(6000 * 2 * math.pi * f / out_rate for f in freqs) * abs(offset) + 60
    assert np.abs(diff).max() < bound


@pytest.mark.parametrize("in_rate, out_rate", [(48000, 16000), (8000, 16000), (44100, 48000)])
def test_output_is_the_converter_stream_minus_the_delay(in_rate, out_rate):
    # The adapter adds nothing of its own: its samples are the converter's,
    # from the first one after the dropped delay on, bit for bit.
    x = tones(in_rate, 0.5, probe_freqs(in_rate, out_rate)).tobytes()
    ours, tail = run(stream(ex.PcmfluxStreamResampler(clear_after_secs=None), x, in_rate, out_rate,
                            2 * in_rate // 50))
    drop = ex.delay_whole_samples(in_rate, out_rate)
    conv = pcmflux.Converter(in_rate, 1, out_rate, 1, "i16")
    reference = conv.process(x) + conv.process(bytes(2 * in_rate))  # enough silence to run past the end
    got = b"".join(ours) + tail
    assert got == reference[2 * drop:2 * drop + len(got)]


@pytest.mark.parametrize("cuts", [[1, 2, 3, 5, 961], [641], [1919, 1921, 7]])
def test_odd_byte_counts_shift_nothing(cuts):
    # A read that ends mid-sample: the odd byte is carried into the next
    # call, so the output is that of the same audio in whole samples.
    in_rate, out_rate = 48000, 16000
    pcm = tones(in_rate, 0.6, probe_freqs(in_rate, out_rate)).tobytes()
    even, even_tail = run(stream(ex.PcmfluxStreamResampler(clear_after_secs=None), pcm, in_rate, out_rate, 1920))

    async def ragged():
        r = ex.PcmfluxStreamResampler(clear_after_secs=None)
        outs, pos, k = [], 0, 0
        while pos < len(pcm):
            step = cuts[k % len(cuts)]
            outs.append(await r.resample(pcm[pos:pos + step], in_rate, out_rate))
            pos, k = pos + step, k + 1
        return outs, await r.flush()

    odd, odd_tail = run(ragged())
    assert b"".join(odd) + odd_tail == b"".join(even) + even_tail


def test_rate_change_mid_use_starts_a_new_stream():
    a = tones(48000, 0.3, probe_freqs(48000, 16000)).tobytes()
    b = tones(8000, 0.3, probe_freqs(8000, 16000)).tobytes()

    async def changed():
        r = ex.PcmfluxStreamResampler(clear_after_secs=None)
        first = [await r.resample(a[i:i + 1920], 48000, 16000) for i in range(0, len(a), 1920)]
        second = [await r.resample(b[i:i + 320], 8000, 16000) for i in range(0, len(b), 320)]
        tail = await r.flush()
        back = [await r.resample(a[i:i + 1920], 48000, 16000) for i in range(0, len(a), 1920)]
        return first, second, tail, back, await r.flush()

    first, second, tail, back, back_tail = run(changed())
    fresh_b, fresh_b_tail = run(stream(ex.PcmfluxStreamResampler(clear_after_secs=None), b, 8000, 16000, 320))
    fresh_a, fresh_a_tail = run(stream(ex.PcmfluxStreamResampler(clear_after_secs=None), a, 48000, 16000, 1920))
    assert all(second)  # the first frame at the new rates returns output too
    # The new rates get a stream of their own: the same as a fresh resampler's.
    assert second == fresh_b and tail == fresh_b_tail
    assert sum(len(o) for o in second + [tail]) // 2 == ex.stream_total(len(b) // 2, 8000, 16000)
    # Back at the first rates (their converter kept), a new stream again.
    assert first == fresh_a and back == fresh_a and back_tail == fresh_a_tail


def test_reset_discards_the_stream_and_flush_starts_afresh():
    pcm = tones(16000, 0.2, probe_freqs(16000, 48000)).tobytes()

    async def go():
        r = ex.PcmfluxStreamResampler(clear_after_secs=None)
        assert await r.flush() == b""  # nothing converted yet
        await r.resample(pcm[:3001], 16000, 48000)  # odd: a byte is left over
        await r.reset()
        after_reset = await stream(r, pcm, 16000, 48000, 640)
        again = await stream(r, pcm, 16000, 48000, 640)
        return after_reset, again, await r.flush()

    after_reset, again, empty = run(go())
    fresh = run(stream(ex.PcmfluxStreamResampler(clear_after_secs=None), pcm, 16000, 48000, 640))
    assert after_reset == fresh and again == fresh
    assert empty == b""


@pytest.mark.parametrize("gap, restarts", [(0.1, False), (0.3, True)])
def test_inactivity_clears_the_stream_like_pipecat(gap, restarts):
    # pipecat's soxr resampler clears its filter after clear_after_secs
    # without a call; the example does the same (on a clock the test drives).
    pcm = tones(48000, 0.1, probe_freqs(48000, 16000)).tobytes()
    clock = [100.0]

    async def go():
        r = ex.PcmfluxStreamResampler(clear_after_secs=0.2)
        r._now = lambda: clock[0]
        first = await r.resample(pcm, 48000, 16000)
        clock[0] += gap
        return first, await r.resample(pcm, 48000, 16000)

    first, second = run(go())
    continued = pcmflux.Converter(48000, 1, 16000, 1)
    drop = ex.delay_whole_samples(48000, 16000)
    continued_second = (continued.process(pcm) + continued.process(pcm))[len(first) + 2 * drop:]
    assert (second == first) is restarts
    assert (second == continued_second) is not restarts


def test_equal_rates_pass_through_like_pipecat():
    pcm = b"\x01\x02\x03\x04\x05"
    assert run(ex.PcmfluxStreamResampler().resample(pcm, 16000, 16000)) == pcm
    assert run(SOXRStreamAudioResampler().resample(pcm, 16000, 16000)) == pcm


def test_common_pairs_are_designed_at_import():
    # Importing the example built every common pair's table: converters for
    # them add none.
    before = pcmflux.table_count()
    for a, b in ex.COMMON_PAIRS:
        pcmflux.Converter(a, 1, b, 1)
    assert pcmflux.table_count() == before
    assert pcmflux.prewarm(ex.COMMON_PAIRS) == before


@pytest.mark.parametrize("samples", [1, 2, 5, 37, 481])
@pytest.mark.parametrize("in_rate, out_rate", [(48000, 16000), (8000, 48000), (44100, 16000)])
def test_short_streams_total_exactly(in_rate, out_rate, samples):
    # Streams shorter than the delay: flush still brings the total to
    # round(n_in * out / in), as soxr's.
    pcm = tones(in_rate, samples / in_rate, probe_freqs(in_rate, out_rate)).tobytes()
    ours = run(stream(ex.PcmfluxStreamResampler(clear_after_secs=None), pcm, in_rate, out_rate, len(pcm)))
    theirs = run(stream(SOXRStreamAudioResampler(clear_after_secs=None), pcm, in_rate, out_rate, len(pcm)))
    count = (len(b"".join(ours[0])) + len(ours[1])) // 2
    assert count == ex.stream_total(samples, in_rate, out_rate)
    assert count == (len(b"".join(theirs[0])) + len(theirs[1])) // 2
