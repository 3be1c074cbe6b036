"""The stream-timing core every adapter in this package shares.

`pcmflux.Converter` is a plain streaming filter: its output lags the input by
the filter's group delay, a stream's last samples stay in the filter until
silence pushes them out, a trailing partial frame is dropped, and every input
frame is averaged to mono. `AlignedStream` wraps one converter (or one per
channel) so that a stream comes out the way a caller of a resampler expects:

- zero delay: output frame m is the input signal at time m / out_rate exactly;
- `flush()` brings the stream's total to exactly round(n_in * out / in),
  halves rounded up;
- partial frames are carried into the next call;
- channels are kept (one converter per channel) or downmixed;
- input is any bytes-like object, an int16 `memoryview` or an int16 numpy
  array, read in place.

How the delay becomes exactly zero: the filter's prototype is centred
16 * max(up, down) steps of the upsampled grid (in_rate * up) behind the
output it computes, and output m of the converter is computed at upsampled
time (m + 1) * down - 1. The delay is therefore (16 * max(up, down) + 1 -
down) / down output frames, in general not a whole number. Feeding `lead`
silent frames first (lead < down, chosen so that the delay plus lead * up /
down is whole) shifts the input by a fraction of an output frame and makes
the delay a whole number of output frames, which are dropped. No rounding is
involved anywhere: the alignment is exact at every ratio.
"""
from __future__ import annotations

from math import gcd
from typing import Literal

import pcmflux

__all__ = ["AlignedStream", "output_frames", "alignment"]

# Zero crossings of the windowed sinc on either side of its centre, per unit
# of the larger of the two factors: the prototype has 32 * max(up, down) + 1
# taps, centred on tap 16 * max(up, down).
_HALF_ORDER = 16

# Silence is fed through the filter in pieces of at most this many frames, so
# that flushing a stream of any ratio needs bounded memory.
_SILENCE_FRAMES = 1 << 16


def output_frames(n_in: int, in_rate: int, out_rate: int) -> int:
    """The exact length of a converted stream: round(n_in * out_rate / in_rate),
    halves rounded up."""
    return (2 * n_in * out_rate + in_rate) // (2 * in_rate)


def alignment(in_rate: int, out_rate: int) -> tuple[int, int]:
    """(lead, drop): the silent input frames fed before a stream and the output
    frames then dropped, so that the converter's output has zero delay."""
    if in_rate == out_rate:
        return 0, 0  # the converter does not filter: no delay
    g = gcd(in_rate, out_rate)
    up, down = out_rate // g, in_rate // g
    delay = _HALF_ORDER * max(up, down) + 1  # in upsampled steps, plus down - 1 of that below
    lead = (-delay * pow(up, -1, down)) % down if down > 1 else 0
    drop = (delay + lead * up - down) // down
    return lead, drop


def _frame_view(data: object) -> memoryview:
    """A one-dimensional view of one-byte items over the caller's buffer."""
    view = data if isinstance(data, memoryview) else memoryview(data)  # type: ignore[arg-type]
    if view.ndim != 1 or view.itemsize != 1:
        # int16 memoryviews and numpy arrays of any shape, viewed as bytes in
        # place; a strided view cannot be, and memoryview says so.
        view = view.cast("B")
    return view


class AlignedStream:
    """One audio stream converted with zero delay and exact totals.

    `AlignedStream(in_rate, out_rate, channels=1, *, out_channels=None,
    downmix=False, dtype="i16")` takes interleaved int16 frames of `channels`
    channels and returns interleaved frames of `out_channels` channels, int16
    (``"i16"``) or float32 (``"f32"``), little-endian.

    With ``downmix=False`` (the default) every channel is converted on its own
    and `out_channels` must equal `channels`; with ``downmix=True`` frames are
    averaged to mono and copied onto `out_channels` channels (default 1).

    `process(data)` returns what is ready: nothing during the first
    milliseconds of a stream, then output on every call. `flush()` returns the
    rest of the stream, so that its total is exactly
    ``output_frames(frames_in, in_rate, out_rate)``, and readies the object
    for a new stream, as `reset()` does.
    """

    __slots__ = (
        "in_rate", "out_rate", "channels", "out_channels", "dtype", "downmix",
        "_convs", "_in_frame", "_out_frame", "_code", "_lead", "_drop", "_up", "_down",
        "_carry", "_to_drop", "_frames_in", "_frames_out",
    )

    def __init__(self, in_rate: int, out_rate: int, channels: int = 1, *, out_channels: int | None = None,
                 downmix: bool = False, dtype: Literal["i16", "f32"] = "i16") -> None:
        for name, value in (("in_rate", in_rate), ("out_rate", out_rate), ("channels", channels)):
            if not isinstance(value, int) or isinstance(value, bool) or value <= 0:
                raise ValueError(f"{name} must be a positive integer, not {value!r}")
        if dtype not in ("i16", "f32"):
            raise ValueError(f'dtype must be "i16" or "f32", not {dtype!r}')
        if out_channels is None:
            out_channels = 1 if downmix else channels
        elif not isinstance(out_channels, int) or isinstance(out_channels, bool) or out_channels <= 0:
            raise ValueError(f"out_channels must be a positive integer, not {out_channels!r}")
        if channels == 1:
            downmix = True  # one converter copies mono onto any number of channels
        if not downmix and out_channels != channels:
            raise ValueError(f"keeping {channels} channels gives {channels} out, not {out_channels}; "
                             "pass downmix=True to mix them to mono first")
        self.in_rate, self.out_rate, self.channels = in_rate, out_rate, channels
        self.out_channels, self.dtype, self.downmix = out_channels, dtype, downmix
        if downmix:
            self._convs = [pcmflux.Converter(in_rate, channels, out_rate, out_channels, dtype)]
        else:
            self._convs = [pcmflux.Converter(in_rate, 1, out_rate, 1, dtype) for _ in range(channels)]
        self._in_frame = 2 * channels
        self._code = "h" if dtype == "i16" else "f"
        self._out_frame = out_channels * (2 if dtype == "i16" else 4)
        g = gcd(in_rate, out_rate)
        self._up, self._down = out_rate // g, in_rate // g
        self._lead, self._drop = alignment(in_rate, out_rate)
        self._start()

    # -- what a caller may want to know -------------------------------------

    @property
    def frames_in(self) -> int:
        """Whole input frames taken since the stream started."""
        return self._frames_in

    @property
    def frames_out(self) -> int:
        """Output frames returned since the stream started."""
        return self._frames_out

    @property
    def pending_bytes(self) -> int:
        """Bytes of a partial input frame carried into the next call."""
        return len(self._carry)

    @property
    def held_frames(self) -> int:
        """Output frames the filter holds back at this point of the stream:
        what `flush()` would add."""
        return output_frames(self._frames_in, self.in_rate, self.out_rate) - self._frames_out

    # -- the stream ---------------------------------------------------------

    def process(self, data: object) -> bytes:
        """Convert the whole frames of `data` (with any partial frame carried
        from the last call) and return the output frames now ready."""
        view = _frame_view(data)
        size = self._in_frame
        if self._carry:
            view = memoryview(self._carry + view.tobytes())
        whole = len(view) - len(view) % size
        if whole != len(view):
            self._carry = view[whole:].tobytes()
            view = view[:whole]
        elif self._carry:
            self._carry = b""
        if not whole:
            return b""
        self._frames_in += whole // size
        return self._emit(self._convert(view))

    def flush(self) -> bytes:
        """The end of the stream: the output frames still held in the filter,
        up to the stream's exact total. A partial frame still carried is
        dropped. The object is then ready for a new stream."""
        total = output_frames(self._frames_in, self.in_rate, self.out_rate)
        rest = []
        if total > self._frames_out:
            # Silence that takes the converter to output drop + total of the
            # stream it has seen (lead silent frames, then the caller's).
            seen = self._lead + self._frames_in
            needed = -(-(self._drop + total) * self._down // self._up) - seen
            while needed > 0 and total > self._frames_out:
                n = min(needed, _SILENCE_FRAMES)
                needed -= n
                out = self._emit(self._convert(memoryview(bytes(n * self._in_frame))))
                excess = self._frames_out - total
                if excess > 0:
                    out = out[:len(out) - excess * self._out_frame]
                    self._frames_out = total
                rest.append(out)
        self.reset()
        return b"".join(rest)

    def reset(self) -> None:
        """Forget the stream: its history, partial frame and counts."""
        for conv in self._convs:
            conv.reset()
        self._start()

    # -- inside -------------------------------------------------------------

    def _start(self) -> None:
        self._carry = b""
        self._frames_in = self._frames_out = 0
        self._to_drop = self._drop
        if self._lead:
            lead = memoryview(bytes(self._lead * self._in_frame))
            self._to_drop -= len(self._convert(lead)) // self._out_frame

    def _convert(self, view: memoryview) -> bytes:
        convs = self._convs
        if len(convs) == 1:
            return convs[0].process(view)
        channels = len(convs)
        samples = view.cast("h")
        parts = [conv.process(samples[c::channels].tobytes()) for c, conv in enumerate(convs)]
        out = bytearray(len(parts[0]) * channels)
        lanes = memoryview(out).cast(self._code)
        for c, part in enumerate(parts):
            lanes[c::channels] = memoryview(part).cast(self._code)
        return bytes(out)

    def _emit(self, out: bytes) -> bytes:
        if self._to_drop:
            frames = len(out) // self._out_frame
            dropped = min(self._to_drop, frames)
            self._to_drop -= dropped
            out = out[dropped * self._out_frame:]
        self._frames_out += len(out) // self._out_frame
        return out

    def __repr__(self) -> str:
        mode = "downmix" if self.downmix else "per channel"
        return (f"AlignedStream({self.in_rate} Hz x {self.channels} -> {self.out_rate} Hz x {self.out_channels}, "
                f"{self.dtype}, {mode}, {self._frames_in} frames in, {self._frames_out} out)")
