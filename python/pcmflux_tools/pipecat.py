"""pcmflux behind pipecat's resampler interface (extra ``[pipecat]``).

`PcmfluxResampler` is a pipecat `BaseAudioResampler` (pipecat-ai 1.8 and
later): 16-bit mono PCM in, 16-bit mono PCM out, ``await resample(audio,
in_rate, out_rate)``. Its timing is `AlignedStream`'s:

- zero delay: output sample k is the input signal at time k / out_rate, at
  every rate pair, to well under a hundredth of a sample;
- ``await flush()`` returns the rest of a stream, so that its total is
  exactly round(n_in * out_rate / in_rate) samples (halves up), and starts a
  new stream; ``await reset()`` drops the stream instead;
- a call that ends in the middle of a sample keeps the odd byte for the next.

As a stream resampler (the default) it takes pipecat's
`SOXRStreamAudioResampler`'s keywords: ``clear_after_secs`` (0.2 s by
default, as pipecat's: after that long without a call the next call starts a
new stream; None never does) and ``quality`` (accepted, no effect: there is
one filter). As a file resampler (``stream=False``, or
`PcmfluxFileResampler`) every call converts a whole clip and returns exactly
round(n * out_rate / in_rate) samples.

`install()` makes a pipecat application use these wherever pipecat would
build its own resampler: pipecat's modules bind `create_stream_resampler`
and `create_file_resampler` by name when they are imported, and a few build
the soxr resampler class directly, so `install()` rebinds every such name in
every module already imported (the factories' own module included, so
modules imported later get pcmflux too) and replaces file resamplers that
modules keep at module level. Resamplers built before `install()` are not
touched: call it before building the pipeline. `uninstall()` undoes it.

Unlike pipecat's soxr stream resampler, which refuses other rates once it has
started, a resampler called with new rates starts a new stream at those rates
(the held tail of the old one is dropped, as by ``reset()``); each rate pair
keeps its converters, so going back designs nothing.
"""
from __future__ import annotations

import time
from typing import Any

import pcmflux
from pipecat.audio.resamplers.base_audio_resampler import BaseAudioResampler

from ._rebind import namespaces, replace
from .aligned import AlignedStream

__all__ = ["PcmfluxResampler", "PcmfluxFileResampler", "create_stream_resampler", "create_file_resampler",
           "install", "uninstall", "COMMON_PAIRS"]

# Designed when this module is imported: every pair among the rates pipecat
# pipelines meet (telephony 8k, speech recognition 16k, speech synthesis 24k,
# WebRTC 48k) and 44.1 kHz into 16k and 48k: about 300 KiB and a
# millisecond in all, spent here rather than on a pipeline's first frame.
COMMON_RATES = (8000, 16000, 24000, 48000)
COMMON_PAIRS = [(a, b) for a in COMMON_RATES for b in COMMON_RATES if a != b]
COMMON_PAIRS += [(44100, 16000), (44100, 48000)]

pcmflux.prewarm(COMMON_PAIRS)


class PcmfluxResampler(BaseAudioResampler):
    """pcmflux in place of pipecat's soxr resamplers: 16-bit mono PCM.

    ``PcmfluxResampler()`` is a stream resampler, for one stream of frames at
    a time (not for two tasks at once); ``PcmfluxResampler(stream=False)``
    converts each call's audio as a whole clip.
    """

    def __init__(self, *, stream: bool = True, clear_after_secs: float | None = 0.2, **kwargs: Any) -> None:
        # **kwargs: accepted and ignored, as pipecat's resamplers do; soxr's
        # `quality=` has no meaning here.
        self._stream = stream
        self._clear_after_secs = clear_after_secs if stream else None
        self._streams: dict[tuple[int, int], AlignedStream] = {}
        self._current: AlignedStream | None = None
        self._last_call = 0.0

    # Time source for clear_after_secs; a test may replace it.
    _now = staticmethod(time.monotonic)

    def _use(self, in_rate: int, out_rate: int) -> AlignedStream:
        current = self._current
        fresh = current is None or current.in_rate != in_rate or current.out_rate != out_rate
        if fresh:
            if current is not None:
                current.reset()  # the old rates' stream ends here, its tail dropped
            current = self._streams.get((in_rate, out_rate))
            if current is None:
                current = self._streams[(in_rate, out_rate)] = AlignedStream(in_rate, out_rate)
            self._current = current
        if self._clear_after_secs is not None:
            now = self._now()
            if not fresh and now - self._last_call > self._clear_after_secs:
                current.reset()
            self._last_call = now
        return current

    def convert(self, audio: bytes, in_rate: int, out_rate: int) -> bytes:
        """`resample` without the coroutine: the same result, for code that
        is not async."""
        if in_rate == out_rate:
            return audio  # as pipecat's resamplers do
        stream = self._use(in_rate, out_rate)
        if self._stream:
            return stream.process(audio)
        return stream.process(audio) + stream.flush()

    async def resample(self, audio: bytes, in_rate: int, out_rate: int) -> bytes:
        """Convert 16-bit mono PCM from in_rate to out_rate: the next frame of
        the stream, or (``stream=False``) a whole clip."""
        return self.convert(audio, in_rate, out_rate)

    async def flush(self) -> bytes:
        """The rest of the stream, up to its exact total; the next call then
        starts a new stream. A trailing odd byte (half a sample) is dropped."""
        if self._current is None:
            return b""
        self._last_call = self._now()
        return self._current.flush()

    async def reset(self) -> None:
        """Drop what the filter holds; the next call starts a new stream."""
        if self._current is not None:
            self._current.reset()
            self._last_call = self._now()


class PcmfluxFileResampler(PcmfluxResampler):
    """pcmflux in place of pipecat's soxr file resampler: every call converts
    a whole clip, round(n * out_rate / in_rate) samples out."""

    def __init__(self, **kwargs: Any) -> None:
        kwargs.pop("stream", None)
        super().__init__(stream=False, **kwargs)


def create_stream_resampler(**kwargs: Any) -> PcmfluxResampler:
    """pipecat's `create_stream_resampler`, with pcmflux."""
    return PcmfluxResampler(**kwargs)


def create_file_resampler(**kwargs: Any) -> PcmfluxFileResampler:
    """pipecat's `create_file_resampler`, with pcmflux."""
    return PcmfluxFileResampler(**kwargs)


# What install() binds: objects of their own, so that uninstall() can find
# every binding of them (modules imported after install() included) without
# touching an application's own imports of the public names above.
class _InstalledStreamResampler(PcmfluxResampler):
    __doc__ = PcmfluxResampler.__doc__


class _InstalledFileResampler(PcmfluxFileResampler):
    __doc__ = PcmfluxFileResampler.__doc__


def _installed_stream_factory(**kwargs: Any) -> PcmfluxResampler:
    return _InstalledStreamResampler(**kwargs)


def _installed_file_factory(**kwargs: Any) -> PcmfluxFileResampler:
    return _InstalledFileResampler(**kwargs)


_installed_stream_factory.__name__ = _installed_stream_factory.__qualname__ = "create_stream_resampler"
_installed_file_factory.__name__ = _installed_file_factory.__qualname__ = "create_file_resampler"
_InstalledStreamResampler.__name__ = _InstalledStreamResampler.__qualname__ = "PcmfluxResampler"
_InstalledFileResampler.__name__ = _InstalledFileResampler.__qualname__ = "PcmfluxFileResampler"

# id(original) -> (original, replacement), and id(replacement) -> the original
# that uninstall() binds in its place; found by the first install().
_replacements: dict[int, tuple[object, object]] = {}
_restore: dict[int, object] = {}
_installed = (_installed_stream_factory, _installed_file_factory, _InstalledStreamResampler, _InstalledFileResampler)
_file_classes: tuple[type, ...] = ()
# (module namespace, name, what was there, what install() put there)
_bindings: list[tuple[dict[str, Any], str, object, object]] = []


def _find_originals() -> None:
    global _file_classes
    import pipecat.audio.resamplers.soxr_resampler as soxr_file
    import pipecat.audio.resamplers.soxr_stream_resampler as soxr_stream
    import pipecat.audio.utils as audio_utils

    stream_factory = audio_utils.create_stream_resampler
    file_factory = audio_utils.create_file_resampler
    if stream_factory is _installed_stream_factory or file_factory is _installed_file_factory:
        raise RuntimeError("pipecat's resampler factories are replaced already (this module was reloaded?)")
    # soxr's classes, which some modules build directly, then the classes
    # pipecat's factories build (soxr's too, in the versions tested).
    pairs: list[tuple[object, object]] = [(stream_factory, _installed_stream_factory),
                                          (file_factory, _installed_file_factory),
                                          (soxr_stream.SOXRStreamAudioResampler, _InstalledStreamResampler),
                                          (soxr_file.SOXRAudioResampler, _InstalledFileResampler),
                                          (type(stream_factory()), _InstalledStreamResampler),
                                          (type(file_factory()), _InstalledFileResampler)]
    for original, new in pairs:
        _replacements[id(original)] = (original, new)
        _restore.setdefault(id(new), original)
    _file_classes = (soxr_file.SOXRAudioResampler, type(file_factory()))


def install() -> int:
    """Make pipecat build pcmflux resamplers wherever it would build its own.

    Rebinds, in every module already imported, each name bound to pipecat's
    `create_stream_resampler` / `create_file_resampler` or to the resampler
    classes they build (and soxr's, which some modules build directly), and
    replaces file resamplers kept at module level. Modules imported later
    import the replacements. Calling it again rebinds what modules imported
    since then bound. Returns the number of bindings replaced by this call.
    """
    if not _replacements:
        _find_originals()
    replaced = 0
    for namespace in namespaces(globals()):
        for name, value in list(namespace.items()):
            found = _replacements.get(id(value))
            if found is not None and found[0] is value:
                new: object = found[1]
            elif isinstance(value, _file_classes) and not isinstance(value, PcmfluxResampler):
                new = _InstalledFileResampler()  # a file resampler holds no stream: safe to swap
            else:
                continue
            namespace[name] = new
            _bindings.append((namespace, name, value, new))
            replaced += 1
    return replaced


def uninstall() -> int:
    """Undo `install()`: pipecat's own factories and classes everywhere again,
    in modules imported since `install()` too. Resamplers already built stay
    as they are. Returns the number of bindings restored."""
    restored = 0
    for namespace, name, original, new in reversed(_bindings):
        if namespace.get(name) is new:
            namespace[name] = original
            restored += 1
    _bindings.clear()
    for new in _installed:
        if id(new) in _restore:
            restored += replace(new, _restore[id(new)], globals())
    return restored
