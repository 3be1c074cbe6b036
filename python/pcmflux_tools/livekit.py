"""pcmflux behind LiveKit's resampler interface (extra ``[livekit]``).

`AudioResampler` has `livekit.rtc.AudioResampler`'s constructor and methods:
``AudioResampler(input_rate, output_rate, *, num_channels=1, quality=...)``,
``push(frame_or_bytes) -> list[AudioFrame]`` and ``flush() ->
list[AudioFrame]``. Its timing is `AlignedStream`'s:

- zero delay: output frame k is the input signal at time k / output_rate;
- ``flush()`` brings a stream's total to round(n_in * output_rate /
  input_rate) frames, halves up (LiveKit's totals), and starts a new stream;
- every channel is converted on its own (stereo stays stereo);
- ``push`` takes an `rtc.AudioFrame`, its int16 ``frame.data`` memoryview, a
  bytearray, bytes or any buffer of int16 frames, read in place; a partial
  frame at the end of a buffer is kept for the next push.

``quality`` is accepted for the interface's sake and has no effect: there is
one filter. The filter holds back 1-3 ms at the start of a stream (LiveKit's
QUICK holds back at most a few samples; its other qualities hold back more).

`install()` puts this class in place of `livekit.rtc.AudioResampler` for the
whole process (livekit-agents looks it up there each time it builds one) and
rebinds names that modules imported from it; `uninstall()` undoes that.
"""
from __future__ import annotations

from typing import Any

from livekit import rtc

from ._rebind import replace
from .aligned import AlignedStream

__all__ = ["AudioResampler", "install", "uninstall"]


class AudioResampler:
    """`livekit.rtc.AudioResampler` with pcmflux: int16 frames in and out."""

    __slots__ = ("_input_rate", "_output_rate", "_num_channels", "_stream", "_out_frame")

    def __init__(self, input_rate: int, output_rate: int, *, num_channels: int = 1,
                 quality: Any = rtc.AudioResamplerQuality.MEDIUM) -> None:
        # quality: accepted as LiveKit's resampler takes it; no effect here.
        self._input_rate = input_rate
        self._output_rate = output_rate
        self._num_channels = num_channels
        self._stream = AlignedStream(input_rate, output_rate, num_channels)
        self._out_frame = 2 * num_channels

    def _frames(self, out: bytes) -> list[rtc.AudioFrame]:
        if not out:
            return []
        return [rtc.AudioFrame(bytearray(out), self._output_rate, self._num_channels,
                               len(out) // self._out_frame)]

    def push(self, data: bytearray | rtc.AudioFrame | Any) -> list[rtc.AudioFrame]:
        """Convert the next piece of the stream: an `rtc.AudioFrame` (of this
        resampler's input rate and channels) or a buffer of interleaved int16
        frames. Returns the frames ready: none during the first 1-3 ms of a
        stream, then one frame per call."""
        if isinstance(data, rtc.AudioFrame):
            if data.sample_rate != self._input_rate or data.num_channels != self._num_channels:
                raise ValueError(f"a frame of {data.sample_rate} Hz x {data.num_channels} pushed into a resampler "
                                 f"of {self._input_rate} Hz x {self._num_channels}")
            view = data.data  # int16, read in place
            n = data.samples_per_channel * data.num_channels
            data = view if len(view) == n else view[:n]
        return self._frames(self._stream.process(data))

    def flush(self) -> list[rtc.AudioFrame]:
        """The rest of the stream, up to its exact total; the next push
        starts a new stream."""
        return self._frames(self._stream.flush())

    def reset(self) -> None:
        """Drop the stream without its rest (LiveKit's resampler has no such
        method; a new resampler does the same)."""
        self._stream.reset()

    def __repr__(self) -> str:
        return f"AudioResampler({self._input_rate} -> {self._output_rate} Hz, {self._num_channels} channels, pcmflux)"


class _Installed(AudioResampler):
    """What `install()` binds: a class of its own, so that `uninstall()` finds
    every binding of it (in modules imported since too) and leaves an
    application's own imports of `AudioResampler` alone."""

    __slots__ = ()


_Installed.__name__ = _Installed.__qualname__ = "AudioResampler"
_original: type | None = None


def install() -> int:
    """Put `AudioResampler` in place of `livekit.rtc.AudioResampler`, in
    `livekit.rtc` and wherever else a module already imported bound it, so
    that LiveKit code building one at run time (livekit-agents' STT inputs
    and TTS outputs) builds pcmflux's. Returns the number of bindings
    replaced by this call."""
    global _original
    from livekit.rtc import audio_resampler

    if _original is None:
        _original = audio_resampler.AudioResampler
    return replace(_original, _Installed, globals())


def uninstall() -> int:
    """Undo `install()`, in modules imported since too. Returns the number of
    bindings restored."""
    return replace(_Installed, _original, globals())
