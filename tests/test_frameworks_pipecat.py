"""pcmflux_tools.pipecat through pipecat's own resampler interface, beside
pipecat's soxr resamplers, and `install()` on pipecat's modules.

pipecat-ai comes with the wheel's ``[pipecat]`` extra, which `make
test-pipecat` installs in a venv of its own. Elsewhere these tests skip with
the reason, unless PCMFLUX_REQUIRE_INTEGRATIONS is set (as that target sets
it), so that a broken install fails instead of skipping.
"""
import asyncio
import importlib
import math
import re
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
from frameworks_signals import (PAIRS, TOLERANCE, impulse, impulse_lag, max_hold, output_frames,  # noqa: E402
                                probe_freqs, require, tone_lags, tones)

HINT = "`make test-pipecat` installs it"
require("pipecat.audio.resamplers.soxr_stream_resampler", HINT)
from pipecat.audio.resamplers.base_audio_resampler import BaseAudioResampler  # noqa: E402
from pipecat.audio.resamplers.soxr_resampler import SOXRAudioResampler  # noqa: E402
from pipecat.audio.resamplers.soxr_stream_resampler import SOXRStreamAudioResampler  # noqa: E402

import pcmflux  # noqa: E402
from pcmflux_tools import pipecat as pp  # noqa: E402

DOC = Path(__file__).resolve().parent.parent / "docs" / "frameworks.md"


def run(coro):
    return asyncio.run(coro)


def as_i16(b):
    return np.frombuffer(b, "<i2")


# pipecat's resamplers have flush() from 1.9 on; before, soxr's stream
# resampler keeps a stream's tail, and totals are compared where it has one.
SOXR_FLUSHES = hasattr(SOXRStreamAudioResampler, "flush")


async def stream(resampler, pcm, in_rate, out_rate, frame_bytes):
    outs = [await resampler.resample(pcm[i:i + frame_bytes], in_rate, out_rate)
            for i in range(0, len(pcm), frame_bytes)]
    return outs, (await resampler.flush() if hasattr(resampler, "flush") else b"")


def ours():
    return pp.PcmfluxResampler(clear_after_secs=None)


def soxr():
    return SOXRStreamAudioResampler(clear_after_secs=None)


# --- streams: zero delay, exact totals, beside pipecat's soxr -----------------

@pytest.mark.parametrize("frame_ms", [10, 20])
@pytest.mark.parametrize("in_rate, out_rate", PAIRS)
def test_stream_is_aligned_and_totals_exactly(in_rate, out_rate, frame_ms):
    freqs = probe_freqs(in_rate, out_rate)
    pcm = tones(in_rate, in_rate * 3 // 2 + 137, freqs).tobytes()  # a ragged last frame
    n_in = len(pcm) // 2
    frame_bytes = 2 * in_rate * frame_ms // 1000
    mine, my_tail = run(stream(ours(), pcm, in_rate, out_rate, frame_bytes))
    theirs, their_tail = run(stream(soxr(), pcm, in_rate, out_rate, frame_bytes))

    total = output_frames(n_in, in_rate, out_rate)
    assert (sum(map(len, mine)) + len(my_tail)) // 2 == total
    if SOXR_FLUSHES:
        assert (sum(map(len, theirs)) + len(their_tail)) // 2 == total
    # Output on every frame once the filter's first milliseconds are in, and
    # never more held back than the filter's half-length.
    done, n = 0, 0
    for i, out in enumerate(mine):
        n += min(frame_bytes, len(pcm) - i * frame_bytes) // 2
        done += len(out) // 2
        assert output_frames(n, in_rate, out_rate) - done <= max_hold(in_rate, out_rate)
    assert all(mine[2:])

    y, z = as_i16(b"".join(mine) + my_tail), as_i16(b"".join(theirs) + their_tail)
    my_lags, their_lags = tone_lags(y, out_rate, freqs), tone_lags(z, out_rate, freqs)
    for mine_lag, soxr_lag in zip(my_lags, their_lags):
        assert abs(mine_lag) < TOLERANCE           # against the ideal
        assert abs(mine_lag - soxr_lag) < TOLERANCE  # against pipecat's soxr (on time too)
    # Beyond timing, the same signal as soxr's away from the ends.
    body = slice(2000, min(y.size, z.size) - 2000)
    assert np.abs(y[body].astype(float) - z[body]).max() < 60


@pytest.mark.parametrize("in_rate, out_rate", PAIRS)
def test_click_lands_where_it_should(in_rate, out_rate):
    x, at = impulse(in_rate)
    outs, tail = run(stream(ours(), x.tobytes(), in_rate, out_rate, 2 * in_rate // 50))
    theirs, their_tail = run(stream(soxr(), x.tobytes(), in_rate, out_rate, 2 * in_rate // 50))
    mine = impulse_lag(as_i16(b"".join(outs) + tail), at, in_rate, out_rate)
    soxr_lag = impulse_lag(as_i16(b"".join(theirs) + their_tail), at, in_rate, out_rate)
    assert abs(mine) < TOLERANCE and abs(mine - soxr_lag) < TOLERANCE


@pytest.mark.parametrize("in_rate, out_rate", [(48000, 16000), (8000, 16000), (44100, 16000), (16000, 24000)])
def test_file_resampler_returns_the_exact_total_aligned(in_rate, out_rate):
    # The file path: one call, the whole clip, round(n * out / in) samples
    # (200 ms of 8k -> 16k is 3,200 samples, not the 3,168 a stream holds
    # before its flush), the same as soxr's file resampler and as a stream
    # flushed, on time.
    freqs = probe_freqs(in_rate, out_rate)
    for n_in in (in_rate // 5, in_rate // 5 + 1, 1001):
        pcm = tones(in_rate, n_in, freqs).tobytes()
        for resampler in (pp.PcmfluxResampler(stream=False), pp.PcmfluxFileResampler(), pp.create_file_resampler()):
            out = run(resampler.resample(pcm, in_rate, out_rate))
            again = run(resampler.resample(pcm, in_rate, out_rate))  # every call is a clip of its own
            assert out == again
            assert len(out) // 2 == output_frames(n_in, in_rate, out_rate)
            assert len(out) == len(run(SOXRAudioResampler().resample(pcm, in_rate, out_rate)))
            frames, tail = run(stream(ours(), pcm, in_rate, out_rate, 640))
            assert out == b"".join(frames) + tail
            assert run(resampler.flush()) == b""
    long = tones(in_rate, in_rate, freqs).tobytes()
    lags = tone_lags(as_i16(run(pp.PcmfluxFileResampler().resample(long, in_rate, out_rate))), out_rate, freqs)
    assert max(map(abs, lags)) < TOLERANCE


@pytest.mark.parametrize("cuts", [[1, 2, 3, 5, 961], [641], [1919, 1921, 7], [3840]])
def test_chunking_changes_nothing(cuts):
    # Reads of any size, odd byte counts too: the odd byte is carried, so the
    # output is that of the same audio in whole 20 ms frames.
    in_rate, out_rate = 48000, 16000
    pcm = tones(in_rate, 28817, probe_freqs(in_rate, out_rate)).tobytes()
    even, even_tail = run(stream(ours(), pcm, in_rate, out_rate, 1920))

    async def ragged():
        r, outs, pos, k = ours(), [], 0, 0
        while pos < len(pcm):
            step = cuts[k % len(cuts)]
            outs.append(await r.resample(pcm[pos:pos + step], in_rate, out_rate))
            pos, k = pos + step, k + 1
        return outs, await r.flush()

    odd, odd_tail = run(ragged())
    assert b"".join(odd) + odd_tail == b"".join(even) + even_tail


@pytest.mark.parametrize("samples", [1, 2, 5, 37, 481])
@pytest.mark.parametrize("in_rate, out_rate", [(48000, 16000), (8000, 48000), (44100, 16000)])
def test_short_streams_total_exactly(in_rate, out_rate, samples):
    # Streams shorter than what the filter holds back: flush still brings
    # the total to round(n_in * out / in), as soxr's does.
    pcm = tones(in_rate, samples, probe_freqs(in_rate, out_rate)).tobytes()
    counts = []
    for make in (ours, soxr) if SOXR_FLUSHES else (ours,):
        outs, tail = run(stream(make(), pcm, in_rate, out_rate, len(pcm)))
        counts.append((sum(map(len, outs)) + len(tail)) // 2)
    assert counts == [output_frames(samples, in_rate, out_rate)] * len(counts)


# --- the stream's life: rates, reset, inactivity, pass-through ----------------

def test_rate_change_mid_use_starts_a_new_stream():
    a = tones(48000, 14400, probe_freqs(48000, 16000)).tobytes()
    b = tones(8000, 2400, probe_freqs(8000, 16000)).tobytes()

    async def changed():
        r = ours()
        first = [await r.resample(a[i:i + 1920], 48000, 16000) for i in range(0, len(a), 1920)]
        second = [await r.resample(b[i:i + 320], 8000, 16000) for i in range(0, len(b), 320)]
        tail = await r.flush()
        back = [await r.resample(a[i:i + 1920], 48000, 16000) for i in range(0, len(a), 1920)]
        return first, second, tail, back, await r.flush()

    first, second, tail, back, back_tail = run(changed())
    fresh_b = run(stream(ours(), b, 8000, 16000, 320))
    fresh_a = run(stream(ours(), a, 48000, 16000, 1920))
    assert (second, tail) == fresh_b  # the new rates get a stream of their own
    assert first == fresh_a[0] and (back, back_tail) == fresh_a  # and back again, a new stream


def test_reset_discards_the_stream_and_flush_starts_afresh():
    pcm = tones(16000, 3200, probe_freqs(16000, 48000)).tobytes()

    async def go():
        r = ours()
        assert await r.flush() == b""  # nothing converted yet
        await r.resample(pcm[:3001], 16000, 48000)  # odd: a byte is left over
        await r.reset()
        after_reset = await stream(r, pcm, 16000, 48000, 640)
        again = await stream(r, pcm, 16000, 48000, 640)
        return after_reset, again, await r.flush()

    after_reset, again, empty = run(go())
    fresh = run(stream(ours(), pcm, 16000, 48000, 640))
    assert after_reset == fresh and again == fresh
    assert empty == b""


@pytest.mark.parametrize("gap, restarts", [(0.1, False), (0.3, True)])
def test_inactivity_clears_the_stream_like_pipecat(gap, restarts):
    # pipecat's soxr stream resampler clears its filter after
    # clear_after_secs without a call (0.2 s by default); so does this one,
    # on a clock the test drives.
    pcm = tones(48000, 4800, probe_freqs(48000, 16000)).tobytes()
    clock = [100.0]

    async def go():
        r = pp.PcmfluxResampler()
        r._now = lambda: clock[0]
        first = await r.resample(pcm, 48000, 16000)
        clock[0] += gap
        return first, await r.resample(pcm, 48000, 16000)

    first, second = run(go())
    whole = run(stream(ours(), pcm + pcm, 48000, 16000, len(pcm)))[0]
    assert (second == first) is restarts
    assert (second == whole[1]) is not restarts


def test_equal_rates_pass_through_like_pipecat():
    pcm = b"\x01\x02\x03\x04\x05"
    for resampler in (ours(), pp.PcmfluxFileResampler(), soxr()):
        assert run(resampler.resample(pcm, 16000, 16000)) == pcm


def test_pipecat_keywords_are_accepted():
    # What pipecat's modules pass to the factories: clear_after_secs, soxr's
    # quality, and keywords reserved for later versions.
    for r in (pp.create_stream_resampler(clear_after_secs=None), pp.create_stream_resampler(quality="HQ"),
              pp.create_stream_resampler(future_keyword=1), pp.create_file_resampler(quality="VHQ")):
        assert isinstance(r, BaseAudioResampler)
        assert len(run(r.resample(bytes(1920), 48000, 16000))) <= 640


def test_common_pairs_are_designed_at_import():
    before = pcmflux.table_count()
    for a, b in pp.COMMON_PAIRS:
        pcmflux.Converter(a, 1, b, 1)
    assert pcmflux.table_count() == before


# --- install(): pipecat's modules build pcmflux resamplers ----------------------

BOUND_AT_IMPORT = [  # module, name it binds, which of ours it must become
    ("pipecat.audio.utils", "create_stream_resampler", "stream factory"),
    ("pipecat.audio.utils", "create_file_resampler", "file factory"),
    ("pipecat.serializers.twilio", "create_stream_resampler", "stream factory"),
    ("pipecat.transports.base_output", "create_stream_resampler", "stream factory"),
    ("pipecat.processors.audio.audio_buffer_processor", "create_stream_resampler", "stream factory"),
    ("pipecat.audio.dtmf.utils", "create_file_resampler", "file factory"),
    ("pipecat.serializers.genesys", "SOXRStreamAudioResampler", "stream class"),  # builds soxr's directly
    ("pipecat.audio.resamplers.soxr_stream_resampler", "SOXRStreamAudioResampler", "stream class"),
    ("pipecat.audio.resamplers.soxr_resampler", "SOXRAudioResampler", "file class"),
]


def present(module):
    try:
        return importlib.import_module(module)
    except ImportError:  # a module whose own dependencies are not installed
        return None


@pytest.fixture
def installed():
    modules = {m: present(m) for m, _, _ in BOUND_AT_IMPORT}
    originals = {(m, name): getattr(mod, name) for m, name, _ in BOUND_AT_IMPORT if (mod := modules[m])}
    count = pp.install()
    try:
        yield modules, originals, count
    finally:
        pp.uninstall()


def kind(obj):
    """What a factory or class bound in a module builds."""
    built = obj()
    return ("file" if isinstance(built, pp.PcmfluxFileResampler) else
            "stream" if isinstance(built, pp.PcmfluxResampler) else type(built).__name__)


def test_install_rebinds_what_modules_bound_at_import(installed):
    modules, originals, count = installed
    assert count >= len(originals)
    checked = 0
    for module, name, what in BOUND_AT_IMPORT:
        if modules[module] is None:
            continue
        value = getattr(modules[module], name)
        assert value is not originals[(module, name)], (module, name)
        assert kind(value) == what.split()[0], (module, name)
        checked += 1
    assert checked >= 7  # pipecat's core modules import without extras
    # The serializers build theirs at construction: pcmflux's now.
    from pipecat.serializers.twilio import TwilioFrameSerializer
    serializer = TwilioFrameSerializer("stream-sid", params=TwilioFrameSerializer.InputParams(auto_hang_up=False))
    assert isinstance(serializer._input_resampler, pp.PcmfluxResampler)
    assert isinstance(serializer._output_resampler, pp.PcmfluxResampler)


def test_install_reaches_modules_imported_later_and_uninstall_restores(installed):
    modules, originals, _ = installed
    # A module imported after install() imports pcmflux's factory; one
    # building soxr's class by name gets pcmflux's class.
    sys.modules.pop("pipecat.serializers.telnyx", None)
    telnyx = present("pipecat.serializers.telnyx")
    from pipecat.audio.resamplers.soxr_stream_resampler import SOXRStreamAudioResampler as late
    assert issubclass(late, pp.PcmfluxResampler)
    if telnyx is not None:
        assert kind(telnyx.create_stream_resampler) == "stream"
    assert pp.install() == 0  # nothing new to rebind
    assert pp.uninstall() > 0
    for (module, name), original in originals.items():
        assert getattr(modules[module], name) is original
    if telnyx is not None:
        assert telnyx.create_stream_resampler is originals[("pipecat.audio.utils", "create_stream_resampler")]
    # This module's own import of soxr's class was rebound too, and is back.
    assert SOXRStreamAudioResampler is originals[("pipecat.audio.resamplers.soxr_stream_resampler",
                                                   "SOXRStreamAudioResampler")]
    # An application's own import of the public names is left alone.
    assert pp.PcmfluxResampler.__module__ == "pcmflux_tools.pipecat"


def test_module_level_file_resamplers_are_replaced(installed):
    # pipecat's DTMF helper keeps one file resampler at module level once
    # used; a module holding soxr's file resampler gets pcmflux's.
    pp.uninstall()
    holder = type(sys)("holder_for_test")
    holder.RESAMPLER = SOXRAudioResampler()
    sys.modules[holder.__name__] = holder
    try:
        pp.install()
        assert isinstance(holder.RESAMPLER, pp.PcmfluxFileResampler)
        pp.uninstall()
        assert isinstance(holder.RESAMPLER, SOXRAudioResampler)
    finally:
        del sys.modules[holder.__name__]


# --- the docs' code runs -----------------------------------------------------------

def doc_blocks(tag):
    text = DOC.read_text()
    return re.findall(r"<!-- " + re.escape(tag) + r"[^\n]*-->\n(?:<!--[^\n]*-->\n)*```python\n(.*?)```", text, re.S)


@pytest.mark.skipif(not DOC.is_file(), reason="docs/ is not part of this tree")
@pytest.mark.parametrize("tag", ["frameworks: pipecat install", "frameworks: pipecat direct"])
def test_docs_blocks_run(tag):
    blocks = doc_blocks(tag)
    assert len(blocks) == 1, tag
    try:
        exec(compile(blocks[0], f"docs/frameworks.md ({tag})", "exec"), {"__name__": "docs_block"})
    finally:
        pp.uninstall()
