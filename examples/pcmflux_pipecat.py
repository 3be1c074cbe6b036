"""pcmflux in a pipecat application, with pcmflux_tools.pipecat.

    pip install "pcmflux-audio[pipecat]"
    python examples/pcmflux_pipecat.py

`install()` makes every resampler pipecat builds from then on a pcmflux one:
its serializers, transports and services bind pipecat's resampler factories
by name when they are imported, and `install()` rebinds them all. Call it
before building the pipeline. Or build `PcmfluxResampler()` yourself and
pass it wherever a pipecat resampler goes.

This script streams 1.5 s of 48 kHz audio to 16 kHz in 20 ms frames through
pcmflux's resampler and pipecat's soxr one, side by side, converts a 200 ms
8 kHz clip as a file, and shows a Twilio serializer built after `install()`.
"""
import asyncio
import sys

import numpy as np
from pipecat.audio.resamplers.soxr_stream_resampler import SOXRStreamAudioResampler

from pcmflux_tools import output_frames
from pcmflux_tools.pipecat import PcmfluxFileResampler, PcmfluxResampler, install, uninstall


def speech_band_noise(rate, seconds, seed=5):
    rng = np.random.default_rng(seed)
    n = round(rate * seconds)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    spectrum[np.fft.rfftfreq(n, 1 / rate) > 6000] = 0
    audio = np.fft.irfft(spectrum, n)
    return np.round(audio / np.abs(audio).max() * 12000).astype("<i2").tobytes()


async def main():
    in_rate, out_rate = 48000, 16000
    audio = speech_band_noise(in_rate, 1.5)
    frame = 2 * in_rate // 50
    totals = {}
    for name, resampler in (("pcmflux", PcmfluxResampler(clear_after_secs=None)),
                            ("soxr VHQ", SOXRStreamAudioResampler(clear_after_secs=None))):
        sizes = [len(await resampler.resample(audio[i:i + frame], in_rate, out_rate)) // 2
                 for i in range(0, len(audio), frame)]
        tail = len(await resampler.flush()) // 2 if hasattr(resampler, "flush") else 0  # pipecat 1.9 on
        totals[name] = sum(sizes) + tail
        print(f"{name:9} {len(sizes)} frames: {sum(1 for s in sizes if s == 0)} returned nothing, "
              f"first three {sizes[:3]}, flush {tail}, total {totals[name]}")
    n_in = len(audio) // 2
    expected = output_frames(n_in, in_rate, out_rate)
    print(f"expected total round({n_in} * {out_rate} / {in_rate}) = {expected}")

    clip = speech_band_noise(8000, 0.2)
    converted = await PcmfluxFileResampler().resample(clip, 8000, 16000)
    print(f"file resampler: 200 ms at 8 kHz -> {len(converted) // 2} samples at 16 kHz")

    install()
    try:
        from pipecat.serializers.twilio import TwilioFrameSerializer
        serializer = TwilioFrameSerializer("stream", params=TwilioFrameSerializer.InputParams(auto_hang_up=False))
        print(f"after install(): Twilio serializer resamples with {type(serializer._input_resampler).__name__}")
    finally:
        uninstall()
    ok = totals["pcmflux"] == expected and len(converted) == 2 * 3200
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
