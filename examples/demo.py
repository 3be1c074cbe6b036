"""Convert audio to 16 kHz mono int16 with pcmflux, the way a streaming worker does.

    python examples/demo.py                     # synthesised 4 s of 44.1 kHz stereo
    python examples/demo.py input.wav           # any 16-bit PCM WAV
    python examples/demo.py input.wav -o out.wav

The input is fed to one pcmflux.Converter in 20 ms buffers of the input rate,
as frames would arrive from a socket, and the output is written as a WAV file
(default out/demo_16k_mono.wav, relative to the current directory).

Needs only the standard library and pcmflux.
"""
import argparse
import array
import math
import os
import sys
import time
import wave

import pcmflux

OUT_RATE = 16000
OUT_CHANNELS = 1
BUFFER_MS = 20

DEFAULT_RATE = 44100
DEFAULT_SECONDS = 4.0


def synthesise(rate=DEFAULT_RATE, seconds=DEFAULT_SECONDS):
    """Stereo int16 test audio as little-endian bytes.

    Each channel has its own steady tone so the downmix visibly mixes two
    different signals, and both share a linear sweep that runs past the 8 kHz
    output Nyquist limit: in the output the sweep should fade out above 8 kHz
    rather than fold back as an audible descending alias.
    """
    frames = int(rate * seconds)
    sweep_lo, sweep_hi = 100.0, 12000.0
    # Phase of a linear chirp: 2*pi*(f0*t + (f1 - f0)*t^2 / (2*T)).
    chirp_k = (sweep_hi - sweep_lo) / (2.0 * seconds)
    fade = int(0.01 * rate)  # 10 ms ramps so the start and end do not click
    two_pi = 2.0 * math.pi
    samples = array.array("h", bytes(2 * 2 * frames))
    for i in range(frames):
        t = i / rate
        sweep = math.sin(two_pi * (sweep_lo * t + chirp_k * t * t))
        left = 0.30 * math.sin(two_pi * 440.0 * t) + 0.25 * sweep
        right = 0.30 * math.sin(two_pi * 660.0 * t) + 0.25 * sweep
        gain = min(1.0, i / fade, (frames - 1 - i) / fade)
        # Peak is 0.55 of full scale, so the rounding below never clips.
        samples[2 * i] = round(left * gain * 32767.0)
        samples[2 * i + 1] = round(right * gain * 32767.0)
    if sys.byteorder == "big":
        samples.byteswap()  # WAV and pcmflux both want little-endian
    return samples.tobytes(), rate, 2


def read_wav(path):
    """Return (little-endian int16 bytes, rate, channels); exits on anything else."""
    try:
        with wave.open(path, "rb") as w:
            width = w.getsampwidth()
            if width != 2:
                fail(f"{path}: {8 * width}-bit samples; this demo reads 16-bit PCM WAV only")
            rate, channels = w.getframerate(), w.getnchannels()
            data = w.readframes(w.getnframes())
    except wave.Error as exc:
        # The wave module only understands plain PCM; float or compressed
        # WAV files (and extensible headers on older Pythons) end up here.
        fail(f"{path}: not a 16-bit PCM WAV file ({exc})")
    except (OSError, EOFError) as exc:
        fail(f"{path}: cannot read ({exc})")
    # A truncated last frame cannot be converted; drop it.
    frame_bytes = 2 * channels
    return data[: len(data) // frame_bytes * frame_bytes], rate, channels


def fail(message):
    print(f"error: {message}", file=sys.stderr)
    sys.exit(1)


def convert(data, rate, channels):
    """Feed `data` through one Converter in 20 ms buffers.

    Returns (output bytes, number of buffers, seconds spent inside process()).
    """
    try:
        conv = pcmflux.Converter(rate, channels, OUT_RATE, OUT_CHANNELS, "i16")
    except (ValueError, OverflowError, MemoryError) as exc:
        fail(f"cannot convert {rate} Hz x {channels} ch: {exc}")
    frame_bytes = 2 * channels
    step = max(1, rate * BUFFER_MS // 1000) * frame_bytes
    view = memoryview(data)  # slices of it are zero-copy buffers
    pieces = []
    busy = 0.0
    buffers = 0
    for start in range(0, len(data), step):
        chunk = view[start : start + step]
        t0 = time.perf_counter()
        out = conv.process(chunk)
        busy += time.perf_counter() - t0
        pieces.append(out)
        buffers += 1
    return b"".join(pieces), buffers, busy


def write_wav(path, data):
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(OUT_CHANNELS)
        w.setsampwidth(2)
        w.setframerate(OUT_RATE)
        w.writeframes(data)


def peak_dbfs(data):
    samples = array.array("h")
    samples.frombytes(data)
    if sys.byteorder == "big":
        samples.byteswap()
    peak = max((abs(s) for s in samples), default=0)
    return -math.inf if peak == 0 else 20.0 * math.log10(peak / 32768.0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", nargs="?", help="16-bit PCM WAV (default: synthesised 44.1 kHz stereo)")
    parser.add_argument("-o", "--output", default=os.path.join("out", "demo_16k_mono.wav"),
                        help="output WAV path (default: %(default)s)")
    args = parser.parse_args(argv)

    if args.input is None:
        data, rate, channels = synthesise()
        source = "synthesised tones + 100 Hz-12 kHz sweep"
    else:
        data, rate, channels = read_wav(args.input)
        source = args.input
    in_frames = len(data) // (2 * channels)
    if in_frames == 0:
        fail(f"{source}: no audio frames")
    duration = in_frames / rate

    out, buffers, busy = convert(data, rate, channels)
    write_wav(args.output, out)

    # Read the file back: it must open as a WAV and hold the whole duration.
    with wave.open(args.output, "rb") as w:
        got = (w.getnchannels(), w.getsampwidth(), w.getframerate())
        out_frames = w.getnframes()
    expected = in_frames * OUT_RATE / rate
    if got != (OUT_CHANNELS, 2, OUT_RATE) or abs(out_frames - expected) > 2:
        fail(f"{args.output}: wrote {got} with {out_frames} frames, expected about {expected:.0f}")

    speed = f"{duration / busy:,.0f}x real time" if busy > 0 else "too fast to time"
    print(f"input   {source}")
    print(f"        {rate} Hz, {channels} ch, 16-bit PCM, {in_frames} frames = {duration:.3f} s")
    print(f"output  {args.output}")
    print(f"        {OUT_RATE} Hz, {OUT_CHANNELS} ch, 16-bit PCM, {out_frames} frames "
          f"= {out_frames / OUT_RATE:.3f} s (expected {expected:.1f}), peak {peak_dbfs(out):.1f} dBFS")
    print(f"fed     {buffers} buffers of {BUFFER_MS} ms ({rate * BUFFER_MS // 1000} frames; last may be short)")
    print(f"speed   {busy * 1000:.2f} ms inside process() for {duration:.3f} s of audio: {speed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
