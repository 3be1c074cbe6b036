"""Convert a 16-bit PCM WAV file to another rate, channel count and sample type.

    python examples/wav_convert.py                                   # synthesise, then convert
    python examples/wav_convert.py in.wav out.wav --rate 16000 --channels 1 --dtype i16
    python examples/wav_convert.py in.wav out.wav --rate 48000 --channels 2 --dtype f32

Reads with the standard library's `wave`, converts in 20 ms buffers as a
stream would arrive, and at the end feeds enough silence to push the last
real input out of the filter. int16 output is written with `wave`; float32
output is written as a WAVE_FORMAT_IEEE_FLOAT file, whose header is built
here because `wave` writes integer PCM only. With no arguments it
synthesises out/wav_convert_in.wav (44.1 kHz stereo) and converts it to
out/wav_convert_out.wav (48 kHz stereo float32).

Standard library and pcmflux only.
"""
import argparse
import array
import math
import os
import struct
import sys
import wave

import pcmflux

BUFFER_MS = 20
WAVE_FORMAT_IEEE_FLOAT = 3


def drain_frames(in_rate, out_rate):
    """Silent input frames that push the last real input out of the filter.

    The filter is causal and centred 16 samples of the lower rate back, so
    the output standing for the newest input appears only once that much
    more input has arrived: 48 frames at 48k -> 16k, 16 at 16k -> 48k.
    """
    return 16 * in_rate // min(in_rate, out_rate)


def write_float_wav(path, data, rate, channels):
    """A WAVE_FORMAT_IEEE_FLOAT file around little-endian float32 frames."""
    frames = len(data) // (4 * channels)
    # fmt chunk of a non-PCM format: 18 bytes, ending in a zero extension
    # size; such files also carry a fact chunk with the frame count.
    fmt = struct.pack("<HHIIHHH", WAVE_FORMAT_IEEE_FLOAT, channels, rate,
                      rate * channels * 4, channels * 4, 32, 0)
    fact = struct.pack("<I", frames)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
            + b"fact" + struct.pack("<I", len(fact)) + fact
            + b"data" + struct.pack("<I", len(data)) + data)
    if len(data) % 2:
        body += b"\0"  # chunks are padded to even sizes
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def read_float_wav_header(path):
    """(format tag, channels, rate, bits, data bytes) of a file written above."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF/WAVE file")
    pos, fmt, data_len = 12, None, None
    while pos + 8 <= len(raw):
        cid, size = raw[pos:pos + 4], struct.unpack_from("<I", raw, pos + 4)[0]
        if cid == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", raw, pos + 8)
        elif cid == b"data":
            data_len = size
        pos += 8 + size + (size & 1)
    tag, channels, rate, _, _, bits = fmt
    return tag, channels, rate, bits, data_len


def convert_file(src, dst, out_rate, out_channels, dtype):
    with wave.open(src, "rb") as w:
        if w.getsampwidth() != 2 or w.getcomptype() != "NONE":
            raise SystemExit(f"{src}: not 16-bit PCM")
        in_rate, in_channels, in_frames = w.getframerate(), w.getnchannels(), w.getnframes()
        conv = pcmflux.Converter(in_rate, in_channels, out_rate, out_channels, dtype)
        pieces = []
        step = max(1, in_rate * BUFFER_MS // 1000)
        while True:
            chunk = w.readframes(step)  # whole frames, little-endian as pcmflux wants
            if not chunk:
                break
            pieces.append(conv.process(chunk))
    pieces.append(conv.process(bytes(2 * in_channels * drain_frames(in_rate, out_rate))))
    data = b"".join(pieces)
    directory = os.path.dirname(dst)
    if directory:
        os.makedirs(directory, exist_ok=True)
    if dtype == "f32":
        write_float_wav(dst, data, out_rate, out_channels)
    else:
        with wave.open(dst, "wb") as w:
            w.setnchannels(out_channels)
            w.setsampwidth(2)
            w.setframerate(out_rate)
            w.writeframes(data)
    width = 4 if dtype == "f32" else 2
    return in_rate, in_channels, in_frames, len(data) // (width * out_channels)


def synthesise(path, rate=44100, channels=2, seconds=1.0):
    """A 16-bit PCM WAV: 440 Hz left, 660 Hz right, at -10 dBFS."""
    frames = int(rate * seconds)
    samples = array.array("h", (round(10362 * math.sin(2 * math.pi * (440 + 220 * (i % channels)) * (i // channels) / rate))
                                for i in range(frames * channels)))
    if sys.byteorder == "big":
        samples.byteswap()
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", nargs="?", help="16-bit PCM WAV (default: synthesise one)")
    parser.add_argument("output", nargs="?", default=os.path.join("out", "wav_convert_out.wav"))
    parser.add_argument("--rate", type=int, default=48000)
    parser.add_argument("--channels", type=int, default=2)
    parser.add_argument("--dtype", choices=["i16", "f32"], default="f32")
    args = parser.parse_args(argv)

    src = args.input
    if src is None:
        src = os.path.join("out", "wav_convert_in.wav")
        synthesise(src)
        print(f"synthesised {src}")
    in_rate, in_ch, in_frames, out_frames = convert_file(src, args.output, args.rate, args.channels, args.dtype)

    # Read the result back and check it holds the whole input's duration:
    # every input frame plus the drained silence, at the new rate.
    if args.dtype == "f32":
        tag, ch, rate, bits, data_len = read_float_wav_header(args.output)
        got = (tag, ch, rate, bits, data_len // (ch * bits // 8))
        want = (WAVE_FORMAT_IEEE_FLOAT, args.channels, args.rate, 32, out_frames)
    else:
        with wave.open(args.output, "rb") as w:
            got = (w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes())
        want = (args.channels, args.rate, 2, out_frames)
    expected = (in_frames + drain_frames(in_rate, args.rate)) * args.rate / in_rate
    if got != want or abs(out_frames - expected) > 1:
        print(f"error: {args.output} reads back as {got}, expected {want} with about {expected:.0f} frames",
              file=sys.stderr)
        return 1
    kind = "32-bit float (WAVE_FORMAT_IEEE_FLOAT)" if args.dtype == "f32" else "16-bit PCM"
    print(f"converted {src}: {in_rate} Hz x {in_ch} ch, {in_frames} frames")
    print(f"       to {args.output}: {args.rate} Hz x {args.channels} ch {kind}, {out_frames} frames "
          f"(input plus {drain_frames(in_rate, args.rate)} drained frames)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
