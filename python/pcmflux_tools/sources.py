"""Input files as streams of int16 frames, read in pieces of bounded size.

WAV files are parsed here (`wavfile`); FLAC, Ogg (Vorbis, Opus) and MP3 are
decoded by libsndfile through the `soundfile` package, which the
``pcmflux-audio[formats]`` extra installs. Either way samples reach the
converter as little-endian int16, brought there by the rules of `pcm16`:
integer sources are read as (left-justified) 32-bit integers and rounded,
lossy and float sources as floats.
"""
from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any

from .pcm16 import to_int16
from .wavfile import MAX_CHANNELS, MAX_RATE, read_header

__all__ = [
    "AUDIO_EXTENSIONS",
    "CHUNK_BYTES",
    "SOUNDFILE_EXTENSIONS",
    "WAV_EXTENSIONS",
    "SourceError",
    "open_source",
]

WAV_EXTENSIONS = frozenset({".wav", ".wave"})
SOUNDFILE_EXTENSIONS = frozenset({".flac", ".ogg", ".oga", ".opus", ".mp3"})
AUDIO_EXTENSIONS = WAV_EXTENSIONS | SOUNDFILE_EXTENSIONS

# Input read per piece: at most this many bytes of the file's samples (at
# least one frame), whatever the file's header says.
CHUNK_BYTES = 1 << 20


class SourceError(ValueError):
    """An input that cannot be read, with the reason."""


class _Source:
    """An open input file: closed by `close()` or at the end of a `with`."""

    _f: Any

    def close(self) -> None:
        self._f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class WavSource(_Source):
    """A WAV file read by `wavfile`."""

    def __init__(self, path: str) -> None:
        self._f = open(path, "rb")
        try:
            self.info = read_header(self._f, os.fstat(self._f.fileno()).st_size)
        except BaseException:
            self._f.close()
            raise
        self.rate, self.channels, self.frames = self.info.rate, self.info.channels, self.info.frames

    def describe(self) -> str:
        return self.info.describe()

    def chunks(self) -> Iterator[bytes | memoryview]:
        info, f = self.info, self._f
        frame = info.block_align
        step = max(1, CHUNK_BYTES // frame) * frame
        buf = bytearray(min(step, info.data_bytes))
        view = memoryview(buf)
        f.seek(info.data_offset)
        left = info.data_bytes
        while left:
            n = f.readinto(view[:min(step, left)])
            if not n:
                raise SourceError(f"the file ended {left} bytes before its data chunk did (changed while read?)")
            if n % frame:  # a short read inside a frame: read the rest of it
                rest = frame - n % frame
                got = f.readinto(view[n:n + rest])
                if got != rest:
                    raise SourceError("the file ended inside a frame (changed while read?)")
                n += rest
            left -= n
            # The buffer is reused: the caller consumes each piece before the next.
            yield to_int16(view[:n], info.kind, info.bits)


class SoundfileSource(_Source):
    """FLAC, Ogg and MP3 through libsndfile."""

    def __init__(self, path: str) -> None:
        try:
            import soundfile
        except ImportError:
            ext = os.path.splitext(path)[1].lower()
            raise SourceError(f"{ext} files need the soundfile package: pip install 'pcmflux-audio[formats]'") \
                from None
        try:
            self._f = soundfile.SoundFile(path)
        except Exception as e:  # soundfile raises its own LibsndfileError (a RuntimeError) and others
            raise SourceError(f"libsndfile cannot read it: {e}") from None
        f = self._f
        if not 1 <= f.channels <= MAX_CHANNELS or not 1 <= f.samplerate <= MAX_RATE:
            f.close()
            raise SourceError(f"{f.samplerate} Hz x {f.channels} channels is out of range")
        self.rate, self.channels, self.frames = f.samplerate, f.channels, max(0, f.frames)
        # Integer sources as left-justified int32 (then rounded like 24/32-bit
        # WAV); lossy and float ones as float32 (then scaled like float WAV).
        self._int = f.subtype.startswith("PCM_")
        self._desc = f"{f.samplerate} Hz x {f.channels}, {f.format} {f.subtype}"

    def describe(self) -> str:
        return self._desc

    def chunks(self) -> Iterator[bytes]:
        f = self._f
        step = max(1, CHUNK_BYTES // (4 * self.channels))
        dtype = "int32" if self._int else "float32"
        kind = "pcm" if self._int else "float"
        while True:
            block = f.read(step, dtype=dtype, always_2d=True)
            if not len(block):
                return
            yield to_int16(block.astype("<i4" if self._int else "<f4", copy=False).tobytes(), kind, 32)


def open_source(path: str) -> WavSource | SoundfileSource:
    """The input at `path`, its header read; raises SourceError or WavError
    (both ValueError) with the reason, or OSError."""
    ext = os.path.splitext(path)[1].lower()
    if ext in WAV_EXTENSIONS:
        return WavSource(path)
    if ext in SOUNDFILE_EXTENSIONS:
        return SoundfileSource(path)
    raise SourceError(f"{ext or 'no extension'}: not an audio file this command reads")
