"""A small, careful RIFF/WAVE reader and the headers of the WAV files written.

Reading walks the chunks from the start of the file with every size checked
against the file's real length: odd-sized chunks are padded to even offsets,
unknown chunks are skipped without being read, the `fmt ` chunk is read up to
the 40 bytes of its longest known form whatever size it declares, and a data
chunk that declares more bytes than the file holds is an error (a truncated
file), never a read of what is not there. Nothing is allocated from a size in
the header: samples are read later in pieces of bounded size.

Sample formats read: PCM of 8, 16, 24 and 32 bits and IEEE float of 32 and 64
bits, in the plain `fmt ` chunk or in WAVE_FORMAT_EXTENSIBLE (whose sub-format
GUID names PCM or float; for a container wider than its valid bits the sample
is read at the container width, as the format stores it left-justified).
"""
from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import BinaryIO

__all__ = [
    "MAX_CHANNELS",
    "MAX_RATE",
    "WAVE_FORMAT_EXTENSIBLE",
    "WAVE_FORMAT_IEEE_FLOAT",
    "WAVE_FORMAT_PCM",
    "WavError",
    "WavInfo",
    "read_header",
    "wav_header",
]

WAVE_FORMAT_PCM = 0x0001
WAVE_FORMAT_IEEE_FLOAT = 0x0003
WAVE_FORMAT_EXTENSIBLE = 0xFFFE
# The sub-format GUIDs of WAVE_FORMAT_EXTENSIBLE: the format tag in the first
# two bytes, then this fixed tail.
_GUID_TAIL = bytes.fromhex("000000001000800000aa00389b71")

# Bounds on what a header may ask for; beyond them a file is refused rather
# than trusted (filter tables and buffers grow with rates and channels).
MAX_RATE = 768_000
MAX_CHANNELS = 256

_FMT_READ = 40  # the longest fmt chunk body used (WAVE_FORMAT_EXTENSIBLE)
_RIFF_LIMIT = 0xFFFF_FFFF


class WavError(ValueError):
    """A file that is not a WAV file this reader takes, with the reason."""


@dataclass(frozen=True)
class WavInfo:
    format_tag: int      # WAVE_FORMAT_PCM or WAVE_FORMAT_IEEE_FLOAT (extensible resolved)
    channels: int
    rate: int
    bits: int            # container bits per sample
    block_align: int     # bytes per frame
    data_offset: int     # where the samples start in the file
    data_bytes: int      # bytes of whole frames in the data chunk
    extensible: bool

    @property
    def kind(self) -> str:
        return "float" if self.format_tag == WAVE_FORMAT_IEEE_FLOAT else "pcm"

    @property
    def frames(self) -> int:
        return self.data_bytes // self.block_align

    def describe(self) -> str:
        kind = "float" if self.kind == "float" else "PCM"
        ext = " (extensible)" if self.extensible else ""
        return f"{self.rate} Hz x {self.channels}, {self.bits}-bit {kind}{ext}"


def read_header(f: BinaryIO, file_size: int) -> WavInfo:
    """The format and the data chunk's place in a WAV file of `file_size` bytes,
    open for binary reading; raises WavError with the reason."""
    f.seek(0)
    head = f.read(12)
    if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        if head[:4] == b"RF64":
            raise WavError("RF64 (WAV beyond 4 GiB) files are not read")
        if len(head) == 0:
            raise WavError("empty file")
        raise WavError("not a RIFF/WAVE file")
    pos = 12
    fmt: tuple | None = None
    data: tuple[int, int] | None = None
    while pos + 8 <= file_size and (fmt is None or data is None):
        f.seek(pos)
        chunk_head = f.read(8)
        if len(chunk_head) < 8:
            raise WavError(f"file ends inside a chunk header at byte {pos}")
        cid, size = chunk_head[:4], struct.unpack("<I", chunk_head[4:])[0]
        body = pos + 8
        if body + size > file_size:
            name = cid.decode("latin-1").strip() or repr(cid)
            raise WavError(f"truncated: the {name!r} chunk at byte {pos} declares {size} bytes, "
                           f"the file holds {file_size - body}")
        if cid == b"fmt " and fmt is None:
            if size < 16:
                raise WavError(f"fmt chunk of {size} bytes, at least 16 needed")
            fmt = _parse_fmt(f.read(min(size, _FMT_READ)), size)
        elif cid == b"data" and data is None:
            data = (body, size)
        pos = body + size + (size & 1)
    if fmt is None:
        raise WavError("no fmt chunk")
    if data is None:
        raise WavError("no data chunk")
    tag, channels, rate, block_align, bits, extensible = fmt
    offset, size = data
    return WavInfo(tag, channels, rate, bits, block_align, offset, size - size % block_align, extensible)


def _parse_fmt(b: bytes, size: int) -> tuple:
    tag, channels, rate, _byte_rate, block_align, bits = struct.unpack_from("<HHIIHH", b)
    extensible = tag == WAVE_FORMAT_EXTENSIBLE
    if extensible:
        if size < 40 or len(b) < 40:
            raise WavError(f"WAVE_FORMAT_EXTENSIBLE with a fmt chunk of {size} bytes, 40 needed")
        cb_size, valid_bits = struct.unpack_from("<HH", b, 16)
        guid = b[24:40]
        if cb_size < 22 or guid[2:] != _GUID_TAIL:
            raise WavError("WAVE_FORMAT_EXTENSIBLE with an unknown sub-format")
        tag = struct.unpack_from("<H", guid)[0]
        if valid_bits > bits:
            raise WavError(f"WAVE_FORMAT_EXTENSIBLE with {valid_bits} valid bits in {bits}-bit samples")
    if tag == WAVE_FORMAT_PCM:
        if bits not in (8, 16, 24, 32):
            raise WavError(f"{bits}-bit PCM is not read (8, 16, 24 and 32 are)")
    elif tag == WAVE_FORMAT_IEEE_FLOAT:
        if bits not in (32, 64):
            raise WavError(f"{bits}-bit float is not read (32 and 64 are)")
    else:
        raise WavError(f"format tag 0x{tag:04x} is not read (PCM and IEEE float are)")
    if not 1 <= channels <= MAX_CHANNELS:
        raise WavError(f"{channels} channels (1 to {MAX_CHANNELS} are read)")
    if not 1 <= rate <= MAX_RATE:
        raise WavError(f"sample rate {rate} Hz (1 to {MAX_RATE} are read)")
    if block_align != channels * bits // 8:
        raise WavError(f"block align {block_align} for {channels} channels of {bits} bits")
    return tag, channels, rate, block_align, bits, extensible


class OutputTooLarge(ValueError):
    """The output would pass the 4 GiB a RIFF size field can hold."""


def wav_header(rate: int, channels: int, dtype: str, frames: int) -> bytes:
    """The header of a WAV file of `frames` frames: 16-bit PCM for "i16", or
    WAVE_FORMAT_IEEE_FLOAT with a fact chunk for "f32". The samples follow it
    directly (their byte count is always even: no pad byte)."""
    width = 2 if dtype == "i16" else 4
    data_bytes = frames * channels * width
    if dtype == "i16":
        fmt = struct.pack("<HHIIHH", WAVE_FORMAT_PCM, channels, rate, rate * channels * 2, channels * 2, 16)
        fact = b""
    else:
        # A non-PCM fmt chunk ends in a zero extension size, and such files
        # carry a fact chunk with the frame count.
        fmt = struct.pack("<HHIIHHH", WAVE_FORMAT_IEEE_FLOAT, channels, rate, rate * channels * 4,
                          channels * 4, 32, 0)
        fact = b"fact" + struct.pack("<II", 4, frames & _RIFF_LIMIT)
    riff_size = 4 + 8 + len(fmt) + len(fact) + 8 + data_bytes
    if riff_size > _RIFF_LIMIT:
        raise OutputTooLarge(f"the output would be {riff_size + 8} bytes: a WAV file holds at most 4 GiB")
    return (b"RIFF" + struct.pack("<I", riff_size) + b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
            + fact + b"data" + struct.pack("<I", data_bytes))
