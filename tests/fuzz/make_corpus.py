"""Write the seed corpus of the engine fuzzer into tests/fuzz/corpus/.

    python tests/fuzz/make_corpus.py

The seeds start the fuzzer from the conversions services actually run
(48 kHz and 44.1 kHz to and from 16 kHz, stereo to mono, 20 ms buffers),
plus the edges of the filter's modes, ragged cuttings and empty buffers, so
that it does not have to find them from nothing. The byte layout is the one
documented at the top of fuzz_engine.cpp; the rate and channel tables below
are indices into that file's tables. Files are named after what they hold
and the output is deterministic, so rerunning the script changes nothing.
"""
from pathlib import Path
import struct

COMMON = [8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000]
EDGE = [(127000, 1000), (128000, 1000), (384000, 2000), (192000, 8000), (96000, 1000), (705600, 8000),
        (1000000, 48000), (176400, 48000), (44100, 192000), (48000, 47999), (2822400, 44100), (64, 63)]
WIDE = [9, 12, 16, 24, 32, 64, 255, 256, 1000, 65535]

# Sample shapes (flags bits 1-2).
RAW, NOISE, LEVELS, SQUARE = range(4)
# Cut pattern kinds (top two bits of each pattern).
FRAMES, FEW, BYTES, TINY = range(4)


def rates(in_rate, out_rate):
    if in_rate in COMMON and out_rate in COMMON:
        return bytes([COMMON.index(in_rate) << 3, COMMON.index(out_rate)])
    if in_rate <= 32 and out_rate <= 32:
        return bytes([(in_rate - 1) << 3 | 5, out_rate - 1])
    for i, (a, b) in enumerate(EDGE):
        if (in_rate, out_rate) == (a, b):
            return bytes([7, i])
        if (in_rate, out_rate) == (b, a):
            return bytes([1 << 3 | 7, i])
    raise ValueError(f"no selector for {in_rate} -> {out_rate}")


def channels(count):
    return count - 1 if count <= 8 else 240 + WIDE.index(count)


def frames_selector(frames):
    if frames < 1024:
        return frames
    if frames < 4096:
        return 0xC000 + frames
    return 0xF000 + (frames - 4096) // 2


def payload(shape, length, seed):
    # A fixed linear congruential sequence: varied bytes, same every run.
    state = seed * 2654435761 % 2**32
    out = bytearray()
    for _ in range(length):
        state = (state * 1664525 + 1013904223) % 2**32
        out.append(state >> 24)
    if shape == SQUARE:
        # Long runs, so the edges are few and far apart.
        out = bytearray(b | 0x30 for b in out)
    return bytes(out)


def seed(in_rate, in_ch, out_rate, out_ch, dtype="i16", frames=480, tail=0, cuts=(), reset=1, capacity=0,
         shape=NOISE, length=96, salt=0):
    flags = (1 if dtype == "f32" else 0) | shape << 1
    head = rates(in_rate, out_rate) + bytes([channels(in_ch), channels(out_ch), flags])
    head += struct.pack("<H", frames_selector(frames)) + bytes([tail, len(cuts), reset, capacity])
    head += b"".join(struct.pack("<H", kind << 14 | n) for kind, n in cuts)
    return head + payload(shape, length, in_rate ^ out_rate ^ in_ch << 8 ^ out_ch << 12 ^ salt)


LAYOUTS = [(2, 1, "i16"), (1, 1, "f32"), (2, 2, "f32"), (6, 2, "i16"), (1, 2, "i16"), (8, 1, "f32")]


def ms20(rate):
    return ((FRAMES, max(1, rate // 50)),)


def seeds():
    out = {}
    # The common conversions, 20 ms buffers, every layout a service meets.
    for in_rate, out_rate in [(48000, 16000), (44100, 16000), (16000, 48000), (44100, 48000), (48000, 44100),
                              (8000, 16000), (16000, 8000), (22050, 16000), (96000, 8000), (11025, 16000),
                              (32000, 48000), (8000, 44100), (24000, 16000), (12000, 48000), (88200, 44100)]:
        in_ch, out_ch, dtype = LAYOUTS[len(out) % len(LAYOUTS)]
        name = f"{in_rate}x{in_ch}-{out_rate}x{out_ch}-{dtype}-20ms"
        out[name] = seed(in_rate, in_ch, out_rate, out_ch, dtype, frames=in_rate // 50 * 3, cuts=ms20(in_rate))
    # Equal rates: the downmix and encoders alone, in blocks of 1024.
    out["equal-48000x2-2-i16-levels"] = seed(48000, 2, 48000, 2, frames=3000, shape=LEVELS, cuts=((FRAMES, 1000),))
    out["equal-16000x1-8-f32"] = seed(16000, 1, 16000, 8, "f32", frames=700, cuts=((FEW, 5), (FRAMES, 33)))
    out["equal-8000x3-5-i16-ragged"] = seed(8000, 3, 8000, 5, frames=400, tail=5, cuts=((BYTES, 17), (BYTES, 100)))
    # Ragged cuttings, empty buffers and calls shorter than a frame.
    out["48000x2-16000x1-ragged"] = seed(48000, 2, 16000, 1, frames=2000, tail=3,
                                         cuts=((BYTES, 7), (TINY, 0), (BYTES, 1023), (TINY, 3)), reset=3)
    out["44100x6-48000x2-empty-calls"] = seed(44100, 6, 48000, 2, "f32", frames=900,
                                              cuts=((TINY, 0), (FEW, 1), (TINY, 11), (FEW, 7)), reset=5)
    out["16000x1-44100x1-one-frame-calls"] = seed(16000, 1, 44100, 1, frames=300, cuts=((FEW, 1),), reset=40)
    # Full-scale square waves: the filter overshoots and i16 clamps.
    out["48000x1-16000x1-square"] = seed(48000, 1, 16000, 1, frames=3000, shape=SQUARE, cuts=ms20(48000))
    out["44100x2-48000x2-square-f32"] = seed(44100, 2, 48000, 2, "f32", frames=2000, shape=SQUARE)
    out["16000x2-48000x1-levels"] = seed(16000, 2, 48000, 1, frames=800, shape=LEVELS, cuts=((FRAMES, 160),))
    # Streams longer than one 4096-input slice, in one call and in many.
    out["48000x1-16000x1-long"] = seed(48000, 1, 16000, 1, frames=12000)
    out["44100x1-16000x2-long-cut"] = seed(44100, 1, 16000, 2, frames=10000, cuts=((FRAMES, 4095), (BYTES, 9001)))
    out["96000x2-8000x1-long"] = seed(96000, 2, 8000, 1, "f32", frames=12000, cuts=((FRAMES, 5000),))
    # Small odd rates: every phase count, unusual lane-block periods.
    for in_rate, out_rate in [(7, 5), (5, 7), (3, 1), (1, 3), (31, 32), (32, 31), (29, 17), (1, 32), (32, 1), (9, 4)]:
        out[f"small-{in_rate}-{out_rate}"] = seed(in_rate, 1, out_rate, 2, frames=700, cuts=((FEW, 3), (BYTES, 77)))
    # The edges of the filter's modes.
    for in_rate, out_rate in EDGE:
        out[f"edge-{in_rate}-{out_rate}"] = seed(in_rate, 1, out_rate, 1, frames=5000, cuts=((FRAMES, 1500),))
        out[f"edge-{out_rate}-{in_rate}"] = seed(out_rate, 2, in_rate, 1, "f32", frames=60)
    # Wide layouts.
    out["48000x16-16000x1"] = seed(48000, 16, 16000, 1, frames=960, cuts=ms20(48000))
    out["16000x1-48000x255-f32"] = seed(16000, 1, 48000, 255, "f32", frames=100)
    out["44100x65535-16000x2"] = seed(44100, 65535, 16000, 2, frames=2, tail=9)
    out["8000x1-16000x1000"] = seed(8000, 1, 16000, 1000, frames=64, cuts=((FEW, 2),))
    # Too little room for the output, and room to spare (the byte
    # modulo the number of paths picks one, the top six bits the share of
    # what sizes() asks for, 63 meaning more).
    for k, capacity in enumerate([0, 1, 2, 100, 125, 253, 254, 255]):
        out[f"capacity-{capacity}"] = seed(44100, 2, 16000, 1, frames=3000, capacity=capacity, salt=k)
    return out


def main():
    folder = Path(__file__).resolve().parent / "corpus"
    folder.mkdir(exist_ok=True)
    written = seeds()
    for old in folder.iterdir():
        if old.name not in written:
            old.unlink()
    for name, data in written.items():
        (folder / name).write_bytes(data)
    print(f"{len(written)} seeds in {folder}")


if __name__ == "__main__":
    main()
