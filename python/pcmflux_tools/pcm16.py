"""Samples of other widths and types brought to int16, the one input pcmflux takes.

The rules, identical with and without numpy (numpy is only a fast path):

- 8-bit unsigned PCM: (x - 128) * 256, exact.
- 16-bit PCM: unchanged.
- 24- and 32-bit integer PCM: the dropped low bits are rounded half up (add
  half a step of the 16-bit result, then shift right arithmetically); only
  the largest values round past 32767 and are clipped to it.
- 32- and 64-bit float: x * 32768 rounded to nearest (halves to even),
  clipped to [-32768, 32767]; NaN becomes 0, infinities clip.

Every function takes little-endian bytes of whole samples and returns
little-endian int16 bytes.
"""
from __future__ import annotations

import math
import sys
from array import array

_np = False  # numpy, imported on first use (16-bit input never needs it); None if missing


def _numpy_module():
    global _np
    if _np is False:
        try:  # a fast path only: the package has no run-time dependency
            import numpy
        except ImportError:
            numpy = None
        _np = numpy
    return _np

__all__ = ["SAMPLE_KINDS", "to_int16"]

_BIG = sys.byteorder == "big"

# (kind, bits) pairs this module converts.
SAMPLE_KINDS = {("pcm", 8), ("pcm", 16), ("pcm", 24), ("pcm", 32), ("float", 32), ("float", 64)}


def to_int16(raw: bytes | bytearray | memoryview, kind: str, bits: int, *, use_numpy: bool = True):
    """int16 little-endian samples from `raw`, samples of `kind` ("pcm" or
    "float") and `bits`. 16-bit PCM is returned as given (no copy)."""
    if kind == "pcm" and bits == 16:
        return raw
    np = _numpy_module() if use_numpy else None
    if (kind, bits) not in SAMPLE_KINDS:
        raise ValueError(f"no conversion from {bits}-bit {kind} samples")
    if np is not None:
        return _numpy(np, raw, kind, bits)
    return _pure(raw, kind, bits)


def _numpy(np, raw, kind, bits):
    if kind == "float":
        x = np.frombuffer(raw, dtype="<f4" if bits == 32 else "<f8").astype(np.float64)
        x *= 32768.0
        np.nan_to_num(x, copy=False, nan=0.0, posinf=32767.0, neginf=-32768.0)
        np.clip(x, -32768.0, 32767.0, out=x)
        return np.rint(x).astype("<i2").tobytes()
    if bits == 8:
        return ((np.frombuffer(raw, dtype=np.uint8).astype(np.int16) - 128) << 8).astype("<i2").tobytes()
    if bits == 24:
        b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3)
        wide = np.zeros((len(b), 4), dtype=np.uint8)
        wide[:, 1:] = b  # the 24-bit value in the top three bytes: x * 256 as int32
        v = wide.view("<i4").reshape(-1)
    else:
        v = np.frombuffer(raw, dtype="<i4")
    # floor((v + 32768) / 65536) without overflow: the high half plus bit 15.
    out = (v >> 16) + ((v >> 15) & 1)
    np.minimum(out, 32767, out=out)
    return out.astype("<i2").tobytes()


def _pure(raw, kind, bits):
    raw = bytes(raw)
    if kind == "float":
        a = array("f" if bits == 32 else "d", raw)
        if _BIG:
            a.byteswap()
        out = array("h", (_float_sample(x) for x in a))
    elif bits == 8:
        out = array("h", ((b - 128) << 8 for b in raw))
    else:
        if bits == 24:
            n = len(raw) // 3
            wide = bytearray(4 * n)
            wide[1::4], wide[2::4], wide[3::4] = raw[0::3], raw[1::3], raw[2::3]
            raw = bytes(wide)
        a = array("i", raw)
        if a.itemsize != 4:  # pragma: no cover - no such platform in use
            a = array("l", raw)
        if _BIG:
            a.byteswap()
        out = array("h", (min((v >> 16) + ((v >> 15) & 1), 32767) for v in a))
    if _BIG:
        out.byteswap()
    return out.tobytes()


def _float_sample(x: float) -> int:
    if math.isnan(x):
        return 0
    y = x * 32768.0
    if y >= 32767.0:
        return 32767
    if y <= -32768.0:
        return -32768
    return round(y)
