"""Signals and measures shared by the framework adapter tests
(tests/test_frameworks_*.py): test tones, impulses, and the lag of a
converted signal against the ideal one, measured two ways.

- `tone_lags`: a least-squares fit of each tone's phase in the output,
  against the tone the input stands for, sampled at the output rate.
- `impulse_lag`: the slope of the phase of the output's spectrum across the
  passband, once the ideal impulse's position has been taken out (the cross
  spectrum of output and ideal impulse): a linear-phase response centred
  where the ideal impulse lies has none.

Both give the lag in output samples, positive when the output is late, to
a few thousandths of a sample at every rate pair used here.
"""
from __future__ import annotations

import importlib
import math
import os

import numpy as np
import pytest

REQUIRED = bool(os.environ.get("PCMFLUX_REQUIRE_INTEGRATIONS"))

# Every pair the adapters are held to: the pairs voice agents meet, 44.1 kHz
# both ways and the 2:3 steps.
PAIRS = [(48000, 16000), (24000, 16000), (48000, 24000), (16000, 48000), (8000, 16000), (16000, 8000),
         (44100, 16000), (24000, 48000), (16000, 24000), (44100, 48000), (48000, 44100), (8000, 48000)]

AMPLITUDE = 6000
PHASES = (0.3, 1.1, 2.0)
TOLERANCE = 0.01  # output samples


def require(module: str, install_hint: str):
    """Import a framework module, or skip the calling test module with the
    reason; under PCMFLUX_REQUIRE_INTEGRATIONS a missing module fails."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        if REQUIRED:
            raise
        pytest.skip(f"{module} is not installed here ({exc}); {install_hint}", allow_module_level=True)


def probe_freqs(in_rate: int, out_rate: int) -> list[float]:
    """Three tones inside 0.66 of the lower rate's Nyquist frequency, where
    every filter compared here is flat."""
    low = min(in_rate, out_rate)
    return [0.05 * low, 0.17 * low, 0.33 * low]


def tones(rate: int, frames: int, freqs, channels: int = 1) -> np.ndarray:
    """int16 tones, `frames` long; channel c carries them at phases shifted
    by c (so that channels differ), interleaved."""
    n = np.arange(frames)
    out = np.empty((frames, channels), "<i2")
    for c in range(channels):
        x = sum(AMPLITUDE * np.sin(2 * np.pi * f * n / rate + p + c) for f, p in zip(freqs, PHASES))
        out[:, c] = np.round(x)
    return out.reshape(-1) if channels > 1 else out[:, 0]


def tone_lags(y, out_rate: int, freqs, channel_shift: float = 0.0, skip: int = 2000) -> list[float]:
    """How many output samples late each tone sits in y (one channel)."""
    y = np.asarray(y, dtype=np.float64)[skip:-skip]
    k = np.arange(skip, skip + y.size)
    basis = np.column_stack([f(2 * np.pi * fr * k / out_rate) for fr in freqs for f in (np.sin, np.cos)])
    coef, *_ = np.linalg.lstsq(basis, y, rcond=None)
    lags = []
    for i, (fr, ph) in enumerate(zip(freqs, PHASES)):
        got = math.atan2(coef[2 * i + 1], coef[2 * i])  # y ~ r sin(wk + got)
        w = 2 * np.pi * fr / out_rate
        lags.append(((ph + channel_shift - got + math.pi) % (2 * math.pi) - math.pi) / w)
    return lags


def impulse(in_rate: int, frames: int | None = None) -> tuple[np.ndarray, int]:
    """A click in the middle of 1 s of silence (far from both ends, for a
    resampler that keeps a long tail), and its position."""
    frames = frames or in_rate
    x = np.zeros(frames, "<i2")
    x[frames // 2] = 20000
    return x, frames // 2


def impulse_lag(y, position: int, in_rate: int, out_rate: int) -> float:
    """Lag of the click response y (one channel) behind the ideal click at
    input sample `position`, from the phase slope over the passband."""
    y = np.asarray(y, dtype=np.float64)
    spectrum = np.fft.rfft(y)
    w = 2 * np.pi * np.fft.rfftfreq(y.size)
    centre = position * out_rate / in_rate
    residual = np.angle(spectrum * np.exp(1j * w * centre))
    band = (w > 0) & (w < 0.8 * np.pi * min(in_rate, out_rate) / out_rate)
    weight = np.abs(spectrum[band])
    return float(-np.sum(weight * w[band] * residual[band]) / np.sum(weight * w[band] ** 2))


def output_frames(n_in: int, in_rate: int, out_rate: int) -> int:
    """round(n_in * out / in), halves up, computed here independently of
    the package (exact rationals)."""
    from fractions import Fraction
    x = Fraction(n_in * out_rate, in_rate)
    return math.floor(x + Fraction(1, 2))


def max_hold(in_rate: int, out_rate: int) -> int:
    """Output frames the filter may hold back at any point of a stream: its
    half-length (16 zero crossings of the lower rate), plus one."""
    return math.ceil(16 * out_rate / min(in_rate, out_rate)) + 1
