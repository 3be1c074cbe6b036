"""The WAV reader, the int16 rules and the output header of pcmflux-convert,
on hand-built files: every malformed header is refused with its reason and
without reading past the file or allocating from its sizes."""
import io
import math
import struct

import numpy as np
import pytest

pytest.importorskip("pcmflux_tools.wavfile", reason="this pcmflux_tools has no wavfile module (a wheel built before it)")

from pcmflux_tools import pcm16
from pcmflux_tools.wavfile import (
    WAVE_FORMAT_IEEE_FLOAT,
    WAVE_FORMAT_PCM,
    OutputTooLarge,
    WavError,
    read_header,
    wav_header,
)

GUID_TAIL = bytes.fromhex("000000001000800000aa00389b71")


def chunk(cid, body, declared=None):
    size = len(body) if declared is None else declared
    return cid + struct.pack("<I", size) + body + (b"\0" if len(body) % 2 else b"")


def fmt_body(tag=1, channels=1, rate=16000, bits=16, align=None, ext=None):
    align = channels * bits // 8 if align is None else align
    body = struct.pack("<HHIIHH", tag, channels, rate, (rate * align) & 0xFFFFFFFF, align, bits)
    if ext is not None:  # (valid bits, sub-format tag, guid tail)
        valid, sub, tail = ext
        body += struct.pack("<HHI", 22, valid, 0) + struct.pack("<H", sub) + tail
    return body


def riff(*chunks, magic=b"RIFF"):
    body = b"WAVE" + b"".join(chunks)
    return magic + struct.pack("<I", len(body)) + body


def parse(raw):
    return read_header(io.BytesIO(raw), len(raw))


GOOD = [
    # (name, file, (tag, channels, rate, bits, frames, data offset))
    ("plain 16-bit", riff(chunk(b"fmt ", fmt_body()), chunk(b"data", b"\1\0" * 5)),
     (WAVE_FORMAT_PCM, 1, 16000, 16, 5, 44)),
    ("odd-sized chunk before fmt is padded",
     riff(chunk(b"junk", b"abc"), chunk(b"fmt ", fmt_body(channels=2, bits=24)), chunk(b"data", bytes(12))),
     (WAVE_FORMAT_PCM, 2, 16000, 24, 2, 12 + 12 + 24 + 8)),
    ("data before fmt", riff(chunk(b"data", bytes(8)), chunk(b"fmt ", fmt_body(tag=3, bits=32))),
     (WAVE_FORMAT_IEEE_FLOAT, 1, 16000, 32, 2, 20)),
    ("extensible 24 in 24, PCM", riff(chunk(b"fmt ", fmt_body(0xFFFE, 2, 48000, 24, ext=(24, 1, GUID_TAIL))),
                                      chunk(b"data", bytes(18))),
     (WAVE_FORMAT_PCM, 2, 48000, 24, 3, 12 + 48 + 8)),
    ("extensible float", riff(chunk(b"fmt ", fmt_body(0xFFFE, 1, 8000, 32, ext=(32, 3, GUID_TAIL))),
                              chunk(b"data", bytes(8))),
     (WAVE_FORMAT_IEEE_FLOAT, 1, 8000, 32, 2, 12 + 48 + 8)),
    ("partial last frame is left out", riff(chunk(b"fmt ", fmt_body(channels=2)), chunk(b"data", bytes(7))),
     (WAVE_FORMAT_PCM, 2, 16000, 16, 1, 44)),
    ("18-byte fmt of a PCM file", riff(chunk(b"fmt ", fmt_body() + b"\0\0"), chunk(b"data", bytes(2))),
     (WAVE_FORMAT_PCM, 1, 16000, 16, 1, 46)),
    ("chunks after data are not needed", riff(chunk(b"fmt ", fmt_body()), chunk(b"data", bytes(4))) + b"LIST",
     (WAVE_FORMAT_PCM, 1, 16000, 16, 2, 44)),
]


@pytest.mark.parametrize("raw, want", [g[1:] for g in GOOD], ids=[g[0] for g in GOOD])
def test_reads_well_formed_files(raw, want):
    info = parse(raw)
    assert (info.format_tag, info.channels, info.rate, info.bits, info.frames, info.data_offset) == want


BAD = [
    ("text", b"hello, this is not audio\n", "not a RIFF/WAVE"),
    ("empty", b"", "empty"),
    ("RF64", riff(chunk(b"fmt ", fmt_body()), magic=b"RF64"), "RF64"),
    ("data larger than the file", riff(chunk(b"fmt ", fmt_body()), chunk(b"data", bytes(100), declared=0xFFFFFFF0)),
     "truncated"),
    ("data cut short", riff(chunk(b"fmt ", fmt_body()), chunk(b"data", bytes(100)))[:-10], "truncated"),
    ("huge chunk before data", riff(chunk(b"fmt ", fmt_body()), chunk(b"LIST", b"xx", declared=1 << 31),
                                    chunk(b"data", bytes(4))), "truncated"),
    ("no fmt", riff(chunk(b"data", bytes(4))), "no fmt"),
    ("no data", riff(chunk(b"fmt ", fmt_body())), "no data"),
    ("short fmt", riff(chunk(b"fmt ", fmt_body()[:14]), chunk(b"data", bytes(4))), "at least 16"),
    ("ADPCM", riff(chunk(b"fmt ", fmt_body(tag=2, bits=4, align=256)), chunk(b"data", bytes(4))), "0x0002"),
    ("12-bit PCM", riff(chunk(b"fmt ", fmt_body(bits=12, align=2)), chunk(b"data", bytes(4))), "12-bit"),
    ("16-bit float", riff(chunk(b"fmt ", fmt_body(tag=3, bits=16)), chunk(b"data", bytes(4))), "16-bit float"),
    ("no channels", riff(chunk(b"fmt ", fmt_body(channels=0, align=2)), chunk(b"data", bytes(4))), "0 channels"),
    ("absurd channels", riff(chunk(b"fmt ", fmt_body(channels=60000, align=0)), chunk(b"data", bytes(4))),
     "60000 channels"),
    ("rate 0", riff(chunk(b"fmt ", fmt_body(rate=0)), chunk(b"data", bytes(4))), "rate 0"),
    ("absurd rate", riff(chunk(b"fmt ", fmt_body(rate=4_000_000_000)), chunk(b"data", bytes(4))), "4000000000"),
    ("block align off", riff(chunk(b"fmt ", fmt_body(channels=2, align=2)), chunk(b"data", bytes(4))),
     "block align"),
    ("extensible, unknown GUID", riff(chunk(b"fmt ", fmt_body(0xFFFE, ext=(16, 1, bytes(14)))),
                                      chunk(b"data", bytes(4))), "sub-format"),
    ("extensible, short fmt", riff(chunk(b"fmt ", fmt_body(0xFFFE)), chunk(b"data", bytes(4))), "40 needed"),
]


@pytest.mark.parametrize("raw, reason", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_refuses_malformed_files_with_the_reason(raw, reason):
    with pytest.raises(WavError, match=reason):
        parse(raw)


EDGE_INT32 = [-2**31, -2**31 + 1, -65536 - 32768, -32769, -32768, -32767, -1, 0, 1, 32767, 32768, 98303,
              2**31 - 32769, 2**31 - 32768, 2**31 - 1]
EDGE_FLOAT = [0.0, -0.0, 1.0, -1.0, 1.5, -1.5, 0.5 / 32768, 1.5 / 32768, 2.5 / 32768, -0.5 / 32768,
              32767.5 / 32768, -32768.5 / 32768, 1e-30, math.inf, -math.inf, math.nan, 3e38]


def expected_int16(values, kind, bits):
    """The documented rules, written out independently of pcm16."""
    out = []
    for v in values:
        if kind == "float":
            if v != v:
                out.append(0)
            else:
                y = min(max(v * 32768.0, -32768.0), 32767.0)
                out.append(int(np.rint(y)))
        else:
            shift = bits - 16
            out.append(min(math.floor((v + (1 << (shift - 1))) / (1 << shift)), 32767) if shift > 0 else v)
    return out


def raw_of(values, kind, bits):
    if kind == "float":
        return np.array(values, dtype="<f4" if bits == 32 else "<f8").tobytes()
    if bits == 24:
        return b"".join(struct.pack("<i", v)[:3] for v in values)
    return np.array(values, dtype="<i4").tobytes()


RNG = np.random.default_rng(7)
CASES = [
    ("pcm", 24, [v >> 8 for v in EDGE_INT32] + [int(v) for v in RNG.integers(-2**23, 2**23, 500)]),
    ("pcm", 32, EDGE_INT32 + [int(v) for v in RNG.integers(-2**31, 2**31, 500)]),
    ("float", 32, EDGE_FLOAT + [float(v) for v in RNG.uniform(-1.2, 1.2, 500).astype(np.float32)]),
    ("float", 64, EDGE_FLOAT + [float(v) for v in RNG.uniform(-1.2, 1.2, 500)]),
]


@pytest.mark.parametrize("kind, bits, values", CASES, ids=[f"{c[0]}{c[1]}" for c in CASES])
@pytest.mark.parametrize("use_numpy", [True, False], ids=["numpy", "pure"])
def test_int16_rules_round_and_clip_as_documented(kind, bits, values, use_numpy):
    if kind == "float" and bits == 32:
        values = [float(np.float32(v)) if v == v else v for v in values]
    got = np.frombuffer(pcm16.to_int16(raw_of(values, kind, bits), kind, bits, use_numpy=use_numpy), "<i2")
    assert got.tolist() == expected_int16(values, kind, bits)


def test_eight_bit_pcm_is_centred_on_128():
    raw = bytes([0, 1, 127, 128, 129, 255])
    for use_numpy in (True, False):
        got = np.frombuffer(pcm16.to_int16(raw, "pcm", 8, use_numpy=use_numpy), "<i2").tolist()
        assert got == [-32768, -32512, -256, 0, 256, 32512]


@pytest.mark.parametrize("dtype, tag, bits, header_len", [("i16", 1, 16, 44), ("f32", 3, 32, 58)])
def test_output_header_reads_back(dtype, tag, bits, header_len):
    head = wav_header(22050, 3, dtype, 1001)
    raw = head + bytes(1001 * 3 * bits // 8)
    assert len(head) == header_len
    assert struct.unpack_from("<I", raw, 4)[0] == len(raw) - 8
    info = parse(raw)
    assert (info.format_tag, info.channels, info.rate, info.bits, info.frames) == (tag, 3, 22050, bits, 1001)
    if dtype == "f32":
        assert raw[38:42] == b"fact" and struct.unpack_from("<II", raw, 42) == (4, 1001)


def test_output_beyond_4_gib_is_refused():
    limit_frames = (0xFFFFFFFF - 36) // 2
    wav_header(16000, 1, "i16", limit_frames)  # the largest that fits
    with pytest.raises(OutputTooLarge, match="4 GiB"):
        wav_header(16000, 1, "i16", limit_frames + 1)
