"""The audioop.ratecv migration recipe of docs/migrating.md, run as written
there, and each difference the page states, measured against audioop.ratecv
itself.

audioop is in the standard library up to 3.12; on 3.13 and later the
comparisons need audioop-lts (installed by `make test-integrations`) and
skip with the reason without it, unless PCMFLUX_REQUIRE_INTEGRATIONS is set.
"""
import math
import os
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

import pcmflux

PAGE = Path(__file__).resolve().parent.parent / "docs" / "migrating.md"
REQUIRED = bool(os.environ.get("PCMFLUX_REQUIRE_INTEGRATIONS"))

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # 3.11 and 3.12 warn on import
    try:
        import audioop
    except ImportError:
        audioop = None


def need_audioop():
    if audioop is None:
        if REQUIRED:
            pytest.fail("audioop is not importable although PCMFLUX_REQUIRE_INTEGRATIONS is set")
        pytest.skip("no audioop on this Python (pip install audioop-lts on 3.13 and later)")


def recipe_source():
    if not PAGE.is_file():
        pytest.skip("docs/migrating.md is not part of this tree (the sdist carries no docs)")
    text = PAGE.read_text(encoding="utf-8")
    # Other comments (the docs' code-block test's marks) may stand between
    # the recipe's mark and its block.
    found = re.search(r"<!-- ratecv recipe[^>]*-->\s*(?:<!--.*?-->\s*)*```python\n(.*?)```", text, re.S)
    assert found, "the ratecv recipe block of docs/migrating.md is missing"
    return found.group(1)


def load_recipe(**names):
    """Run the page's block as written; the call-site line at its end needs
    `fragment`, `nchannels`, `inrate`, `outrate` and `state` to exist."""
    namespace = {"fragment": b"\0\0" * 4, "nchannels": 1, "inrate": 8000, "outrate": 16000, "state": None}
    namespace.update(names)
    exec(compile(recipe_source(), str(PAGE), "exec"), namespace)
    return namespace


@pytest.fixture(scope="module")
def ratecv():
    return load_recipe()["ratecv"]


def tone(rate, freq, seconds, channels=1, amplitude=8000, phase=0.4):
    n = np.arange(round(rate * seconds))
    mono = np.round(amplitude * np.sin(2 * np.pi * freq * n / rate + phase))
    return np.repeat(mono[:, None], channels, axis=1).astype("<i2")


def call_site(fn, pcm, nchannels, inrate, outrate, fragment_frames, with_state=False):
    """A loop written for audioop.ratecv: the same lines drive either."""
    state, outs = None, []
    data = pcm.tobytes()
    step = 2 * nchannels * fragment_frames
    for i in range(0, len(data), step):
        converted, state = fn(data[i:i + step], 2, nchannels, inrate, outrate, state)
        outs.append(converted)
    return (outs, state) if with_state else outs


def design_delay(inrate, outrate):
    g = math.gcd(inrate, outrate)
    up, down = outrate // g, inrate // g
    return (16 * max(up, down) + 1) / down - 1


def tone_lag(y, rate, freq, phase, near):
    """Output samples by which the tone in y is late, the one nearest `near`."""
    y = np.asarray(y, dtype=np.float64)
    k = np.arange(y.size)[400:-400]
    w = 2 * np.pi * freq / rate
    basis = np.column_stack([np.sin(w * k), np.cos(w * k)])
    (s, c), *_ = np.linalg.lstsq(basis, y[400:-400], rcond=None)
    diff = (phase - math.atan2(c, s) - w * near + math.pi) % (2 * math.pi) - math.pi
    return near + diff / w, math.hypot(s, c)


def test_the_call_site_line_runs_as_written():
    ns = load_recipe(fragment=tone(48000, 300, 0.02, 2).tobytes(), nchannels=2, inrate=48000, outrate=16000)
    assert isinstance(ns["state"], pcmflux.Converter)
    assert len(ns["converted"]) == 320 * 2 * 2  # 20 ms of 16 kHz, still two channels


CASES = [
    # inrate, outrate, nchannels
    (8000, 16000, 1),
    (16000, 8000, 1),
    (48000, 16000, 2),
    (44100, 16000, 1),
    (8000, 48000, 2),
    (44100, 48000, 1),
    (16000, 24000, 2),
]


@pytest.mark.parametrize("inrate, outrate, nchannels", CASES)
def test_counts_against_audioop(ratecv, inrate, outrate, nchannels):
    need_audioop()
    pcm = tone(inrate, 300, 1.0, nchannels)
    ours = call_site(ratecv, pcm, nchannels, inrate, outrate, inrate // 50)
    theirs = call_site(audioop.ratecv, pcm, nchannels, inrate, outrate, inrate // 50)
    frame = 2 * nchannels
    assert all(len(o) % frame == 0 for o in ours)
    # Every call returns exactly the samples due by then: 20 ms in, 20 ms
    # out, for these rates, from the first call on.
    assert {len(o) // frame for o in ours} == {outrate // 50}
    # audioop's first call comes up short by ceil(out / in) - 1 frames when
    # upsampling (1 at 8k -> 16k, 5 at 8k -> 48k) and stays that far behind;
    # every later call matches.
    short = -(-outrate // inrate) - 1
    per_call = [(len(a) - len(b)) // frame for a, b in zip(ours, theirs)]
    assert per_call == [short] + [0] * (len(per_call) - 1)
    assert (sum(map(len, ours)) - sum(map(len, theirs))) // frame == short


@pytest.mark.parametrize("inrate, outrate, nchannels", CASES)
def test_delay_against_audioop(ratecv, inrate, outrate, nchannels):
    # The same tone through both: audioop's linear interpolation is on time,
    # pcmflux's filter is the design's delay late, at the same level.
    need_audioop()
    freq, phase = 0.03 * min(inrate, outrate), 0.4
    pcm = tone(inrate, freq, 0.5, nchannels, phase=phase)
    ours = np.frombuffer(b"".join(call_site(ratecv, pcm, nchannels, inrate, outrate, inrate // 50)), "<i2")
    theirs = np.frombuffer(b"".join(call_site(audioop.ratecv, pcm, nchannels, inrate, outrate, inrate // 50)),
                           "<i2")
    ours, theirs = ours.reshape(-1, nchannels)[:, 0], theirs.reshape(-1, nchannels)[:, 0]
    their_lag, their_level = tone_lag(theirs, outrate, freq, phase, 0)
    our_lag, our_level = tone_lag(ours, outrate, freq, phase, design_delay(inrate, outrate))
    assert abs(their_lag) < 0.01
    assert our_lag == pytest.approx(design_delay(inrate, outrate), abs=0.02)
    assert our_level == pytest.approx(8000, rel=0.01)
    assert their_level == pytest.approx(8000, rel=0.01)


@pytest.mark.parametrize("inrate, outrate, ms", [(8000, 16000, 2.0), (16000, 8000, 2.0), (48000, 16000, 1.0),
                                                 (44100, 16000, 1.0)])
def test_delays_the_page_quotes(inrate, outrate, ms):
    assert design_delay(inrate, outrate) / outrate * 1000 == pytest.approx(ms, rel=0.07)


def test_drain_pushes_the_end_of_the_stream_out(ratecv):
    # The page's end-of-stream call: the drain count of silent frames
    # brings out every output due up to the end of the input.
    inrate, outrate, nchannels = 48000, 16000, 2
    pcm = tone(inrate, 300, 0.2, nchannels)
    outs, state = call_site(ratecv, pcm, nchannels, inrate, outrate, 960, with_state=True)
    drain = 16 * inrate // min(inrate, outrate)
    tail, _ = ratecv(bytes(2 * nchannels * drain), 2, nchannels, inrate, outrate, state)
    total = (sum(map(len, outs)) + len(tail)) // (2 * nchannels)
    assert total >= len(pcm) * outrate // inrate + math.floor(design_delay(inrate, outrate))


def test_stereo_is_downmixed(ratecv):
    # A tone on the left, silence on the right: audioop keeps them apart,
    # the recipe gives both channels the mean.
    need_audioop()
    left = tone(16000, 500, 0.2)[:, 0]
    pcm = np.column_stack([left, np.zeros_like(left)])
    ours = np.frombuffer(b"".join(call_site(ratecv, pcm, 2, 16000, 8000, 320)), "<i2").reshape(-1, 2)
    theirs = np.frombuffer(b"".join(call_site(audioop.ratecv, pcm, 2, 16000, 8000, 320)), "<i2").reshape(-1, 2)
    assert np.abs(theirs[:, 1]).max() == 0 and np.abs(theirs[:, 0]).max() > 7000
    assert np.array_equal(ours[:, 0], ours[:, 1])
    mono = pcmflux.Converter(16000, 1, 8000, 1).process((left.astype(np.int32) // 2).astype("<i2").tobytes())
    assert np.abs(ours[:, 0] - np.frombuffer(mono, "<i2")[:ours.shape[0]]).max() <= 1


@pytest.mark.parametrize("width, fragment", [(2, b"\0\0\0"), (1, b"\0\0"), (4, b"\0\0\0\0")])
def test_refuses_what_it_cannot_convert(ratecv, width, fragment):
    with pytest.raises(ValueError):
        ratecv(fragment, width, 1, 8000, 16000, None)
    if audioop is not None and width == 2:
        with pytest.raises(audioop.error):
            audioop.ratecv(fragment, width, 1, 8000, 16000, None)


@pytest.mark.parametrize("inrate, outrate, freq, lands, audioop_db, ours_below_db", [
    (48000, 16000, 12000, 4000, -1, -90),   # above the new Nyquist frequency: folds back
    (16000, 8000, 6000, 2000, -1, -90),
    (8000, 16000, 3000, 5000, -12, -90),    # upsampling: the image of a 3 kHz tone
])
def test_aliases_and_images_against_audioop(ratecv, inrate, outrate, freq, lands, audioop_db, ours_below_db):
    # The page's "aliasing and images": the level, relative to the input
    # tone, of what lands at `lands` Hz.
    need_audioop()
    pcm = tone(inrate, freq, 0.5)

    def level(fn):
        y = np.frombuffer(b"".join(call_site(fn, pcm, 1, inrate, outrate, inrate // 50)), "<i2")[200:-200]
        k = np.arange(y.size)
        w = 2 * np.pi * lands / outrate
        (s, c), *_ = np.linalg.lstsq(np.column_stack([np.sin(w * k), np.cos(w * k)]), y.astype(float), rcond=None)
        return 20 * math.log10(max(math.hypot(s, c), 1e-9) / 8000)

    assert level(audioop.ratecv) > audioop_db
    assert level(ratecv) < ours_below_db
