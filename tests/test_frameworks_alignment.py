"""The delay that the framework adapters take out, measured on the bare
converter: what `alignment()` compensates (drop output frames after lead
silent input frames) must be the filter's delay, at every pair the adapters
are held to. Needs no framework."""
import math

import pytest

np = pytest.importorskip("numpy")
import pcmflux  # noqa: E402
from frameworks_signals import PAIRS, probe_freqs, tone_lags, tones  # noqa: E402

from pcmflux_tools import alignment  # noqa: E402


@pytest.mark.parametrize("in_rate, out_rate", PAIRS)
def test_bare_converter_delay_is_what_alignment_takes_out(in_rate, out_rate):
    g = math.gcd(in_rate, out_rate)
    up, down = out_rate // g, in_rate // g
    lead, drop = alignment(in_rate, out_rate)
    compensated = drop - lead * up / down  # output frames
    # A click gives the delay to the nearest sample (its response's peak);
    # tones' phases then give it exactly, the same at every frequency
    # (linear phase).
    click = np.zeros(in_rate // 10, "<i2")
    click[in_rate // 20] = 16384
    response = np.frombuffer(pcmflux.Converter(in_rate, 1, out_rate, 1, "f32").process(click.tobytes()), "<f4")
    coarse = int(np.argmax(response)) - (in_rate // 20) * out_rate / in_rate
    assert abs(coarse - compensated) <= 1
    freqs = probe_freqs(in_rate, out_rate)
    y = np.frombuffer(pcmflux.Converter(in_rate, 1, out_rate, 1, "i16").process(tones(in_rate, in_rate, freqs)
                                                                                 .tobytes()), "<i2")
    period = [out_rate / f for f in freqs]
    measured = [lag + round((compensated - lag) / p) * p for lag, p in zip(tone_lags(y, out_rate, freqs), period)]
    assert max(measured) - min(measured) < 0.01
    assert np.mean(measured) == pytest.approx(compensated, abs=0.01)
