"""A pipecat stream resampler backed by pcmflux.

    python examples/pipecat_resampler.py     # needs pipecat-ai (and numpy)

`PcmfluxStreamResampler` implements pipecat's `BaseAudioResampler` for the
same job as pipecat's own `SOXRStreamAudioResampler`: 16-bit mono PCM, frame
after frame, with `flush()` at the end of a stream and `reset()` when one is
abandoned. Copy this file into your project and pass an instance wherever you
construct a resampler. pipecat's own serializers and processors make theirs
with `create_stream_resampler()` when they are constructed; replacing one
there means assigning its resampler attribute after construction.

Timing follows the soxr stream resampler, so the swap changes no alignment:

- The filter's delay, rounded to whole output samples, is dropped once at
  the start of each stream, so output sample k stands for input time
  k * in_rate / out_rate to within half a sample (the filter design puts the
  delay at (16 * max(up, down) + 1) / down - 1 output samples, up:down being
  out_rate:in_rate in lowest terms; `Converter.latency_samples` reports 0).
- `flush()` returns the rest: a stream's total is exactly
  round(n_in * out_rate / in_rate) samples (halves up, as soxr counts them).
- Unlike soxr, which returns its output in blocks (at 48k -> 16k with 20 ms
  frames, 1100 samples on every third or fourth frame and nothing on the
  others), every frame returns output: all of its samples once the delay
  has been dropped (the first frame too, when it is longer than the delay,
  about 2 ms at most for the common pairs).
- An odd byte at the end of a call is kept and put in front of the next
  call's bytes, so a cut in the middle of a sample shifts nothing.
- `clear_after_secs` works as pipecat's: after that long without a call the
  next call starts a new stream.

One difference: pipecat's soxr resampler refuses other rates once it has
started; this one starts a new stream at the new rates (the old stream's held
tail is discarded, as by `reset()`). Converters are kept per rate pair, so
going back to earlier rates designs nothing.

A call converts 20 ms in a few microseconds, so it runs inline in the event
loop. Designing a new rate pair's filter table is what takes time (up to a
few milliseconds for ratios involving 44.1 kHz, with the interpreter lock
held), so the common pairs are designed once, when this module is imported.
"""
import math
import time

import pcmflux
from pipecat.audio.resamplers.base_audio_resampler import BaseAudioResampler

# Designed at import: every pair among the rates pipecat pipelines usually
# meet (telephony 8k, speech recognition 16k, speech synthesis 24k, WebRTC
# 48k), and 44.1 kHz sources into 16k and 48k. Each table stays for the life
# of the process; these cost about 2 MiB and a few milliseconds in all. Add
# the pairs your own services use.
COMMON_RATES = (8000, 16000, 24000, 48000)
COMMON_PAIRS = [(a, b) for a in COMMON_RATES for b in COMMON_RATES if a != b]
COMMON_PAIRS += [(44100, 16000), (44100, 48000)]

pcmflux.prewarm(COMMON_PAIRS)


def filter_delay(in_rate: int, out_rate: int) -> float:
    """Group delay of pcmflux's filter, in output samples.

    The table is a symmetric windowed sinc of 32 * max(up, down) + 1 taps at
    the upsampled rate, centred on tap 16 * max(up, down); output m is
    computed at upsampled time (m + 1) * down - 1, so the input it centres on
    lies this many output samples earlier.
    """
    g = math.gcd(in_rate, out_rate)
    up, down = out_rate // g, in_rate // g
    return (16 * max(up, down) + 1) / down - 1


def delay_whole_samples(in_rate: int, out_rate: int) -> int:
    """`filter_delay` rounded to the nearest whole output sample (halves up),
    in exact integer arithmetic."""
    g = math.gcd(in_rate, out_rate)
    up, down = out_rate // g, in_rate // g
    numerator = 16 * max(up, down) + 1 - down  # delay = numerator / down
    return (2 * numerator + down) // (2 * down)


def stream_total(n_in: int, in_rate: int, out_rate: int) -> int:
    """round(n_in * out_rate / in_rate), halves up, in exact integers."""
    return (2 * n_in * out_rate + in_rate) // (2 * in_rate)


class PcmfluxStreamResampler(BaseAudioResampler):
    """pcmflux in place of pipecat's SOXRStreamAudioResampler.

    16-bit mono PCM in and out. Not for use by two tasks at once: like any
    stream resampler it holds one stream's state.
    """

    def __init__(self, *, clear_after_secs: float | None = 0.2, **kwargs):
        # **kwargs: accepted and ignored, as pipecat's resamplers do (a
        # soxr `quality=` has no meaning here).
        self._clear_after_secs = clear_after_secs
        self._converters: dict[tuple[int, int], pcmflux.Converter] = {}
        self._rates: tuple[int, int] | None = None
        self._conv: pcmflux.Converter | None = None
        self._last_call = 0.0
        self._start_stream()

    # Time source for the inactivity rule; a test may replace it.
    _now = staticmethod(time.monotonic)

    def _start_stream(self):
        if self._conv is not None:
            self._conv.reset()
        self._carry = b""     # a trailing odd byte from the previous call
        self._n_in = 0        # input samples converted in this stream
        self._n_out = 0       # output samples returned in this stream
        self._to_drop = 0 if self._rates is None else delay_whole_samples(*self._rates)

    def _use(self, in_rate: int, out_rate: int) -> pcmflux.Converter:
        now = self._now()
        if (in_rate, out_rate) != self._rates:
            conv = self._converters.get((in_rate, out_rate))
            if conv is None:
                conv = self._converters[(in_rate, out_rate)] = pcmflux.Converter(in_rate, 1, out_rate, 1, "i16")
            self._rates, self._conv = (in_rate, out_rate), conv
            self._start_stream()  # a converter used before starts over too
        elif self._clear_after_secs is not None and now - self._last_call > self._clear_after_secs:
            self._start_stream()
        self._last_call = now
        return self._conv

    async def resample(self, audio: bytes, in_rate: int, out_rate: int) -> bytes:
        """Convert one frame of 16-bit mono PCM from in_rate to out_rate."""
        if in_rate == out_rate:
            return audio  # as pipecat's resamplers do
        conv = self._use(in_rate, out_rate)
        if self._carry:
            audio = self._carry + audio
        whole = len(audio) & ~1
        self._carry = bytes(audio[whole:])
        out = conv.process(memoryview(audio)[:whole])
        self._n_in += whole // 2
        if self._to_drop:
            k = min(self._to_drop, len(out) // 2)
            out, self._to_drop = out[2 * k:], self._to_drop - k
        self._n_out += len(out) // 2
        return out

    async def flush(self) -> bytes:
        """The rest of the stream, which then starts afresh.

        Feeds the filter as much silence as it takes to push out the samples
        still due, so that the stream's total is exactly
        round(n_in * out_rate / in_rate). A trailing odd byte (half a sample)
        is discarded.
        """
        if self._rates is None:
            return b""
        in_rate, out_rate = self._rates
        due = stream_total(self._n_in, in_rate, out_rate) - self._n_out
        tail = b""
        if due > 0:
            g = math.gcd(in_rate, out_rate)
            up, down = out_rate // g, in_rate // g
            made = self._n_in * up // down  # what the converter has produced so far
            want = made + self._to_drop + due
            silence = -(-want * down // up) - self._n_in
            out = self._conv.process(bytes(2 * silence))
            tail = out[2 * self._to_drop:2 * (self._to_drop + due)]
        self._start_stream()
        self._last_call = self._now()
        return tail

    async def reset(self):
        """Discard what the filter holds; the next call starts a new stream."""
        if self._rates is not None:
            self._start_stream()
            self._last_call = self._now()


async def _demo():
    """Stream 1.5 s of 48 kHz speech-band noise to 16 kHz in 20 ms frames
    through this resampler and through pipecat's soxr one, side by side."""
    import numpy as np
    from pipecat.audio.resamplers.soxr_stream_resampler import SOXRStreamAudioResampler

    in_rate, out_rate = 48000, 16000
    rng = np.random.default_rng(5)
    spectrum = np.fft.rfft(rng.standard_normal(in_rate * 3 // 2))
    spectrum[np.fft.rfftfreq(in_rate * 3 // 2, 1 / in_rate) > 6000] = 0  # inside both filters' passbands
    audio = np.fft.irfft(spectrum)
    audio = np.round(audio / np.abs(audio).max() * 12000).astype("<i2").tobytes()
    frame = 2 * in_rate // 50

    results = {}
    for name, resampler in (("pcmflux", PcmfluxStreamResampler(clear_after_secs=None)),
                            ("soxr VHQ", SOXRStreamAudioResampler(clear_after_secs=None))):
        sizes = [len(await resampler.resample(audio[i:i + frame], in_rate, out_rate)) // 2
                 for i in range(0, len(audio), frame)]
        tail = await resampler.flush()
        results[name] = sizes, len(tail) // 2
        print(f"{name:9} {len(sizes)} frames: {sum(1 for s in sizes if s == 0)} returned nothing, "
              f"first three {sizes[:3]}, flush {len(tail) // 2}, total {sum(sizes) + len(tail) // 2}")
    n_in = len(audio) // 2
    print(f"expected total round({n_in} * {out_rate} / {in_rate}) = {stream_total(n_in, in_rate, out_rate)}; "
          f"delay dropped at the start: {delay_whole_samples(in_rate, out_rate)} samples "
          f"(filter delay {filter_delay(in_rate, out_rate):.2f})")
    sizes, tail = results["pcmflux"]
    return 0 if min(sizes) > 0 and sum(sizes) + tail == stream_total(n_in, in_rate, out_rate) else 1


if __name__ == "__main__":
    import asyncio
    import sys

    sys.exit(asyncio.run(_demo()))
