"""Cost per frame through each framework's resampler interface: pcmflux's
adapters beside the framework's own resampler.

    make bench-frameworks            # both frameworks, in their test venvs
    python benchmarks/bench_frameworks.py [--rounds N] [--only pipecat|livekit]

- pipecat: `pcmflux_tools.pipecat.PcmfluxResampler` against pipecat's
  `SOXRStreamAudioResampler` (VHQ, its default), ``await resample()`` frame
  by frame as a pipecat processor does.
- LiveKit: `pcmflux_tools.livekit.AudioResampler` against
  `rtc.AudioResampler` at its default quality (MEDIUM) and at HIGH (what
  livekit-agents asks for at STT inputs), ``push(AudioFrame)`` frame by frame.

Mono int16 noise in 10 ms and 20 ms frames, 2 s of audio per contender, pair
and frame size; the contenders run interleaved in rounds and each keeps its
best round, so that a busy moment of a shared machine costs all of them
alike; every ratio comes from the one run. A framework that is not installed
is left out. Nothing here passes or fails on speed.
"""
from __future__ import annotations

import argparse
import asyncio
import sys
import time

import numpy as np

PAIRS = [(48000, 16000), (16000, 48000), (24000, 16000), (8000, 16000), (16000, 8000), (24000, 48000),
         (16000, 24000), (44100, 16000)]
FRAME_MS = (10, 20)
SECONDS = 2


def pipecat_contenders():
    from pipecat.audio.resamplers.soxr_stream_resampler import SOXRStreamAudioResampler

    from pcmflux_tools.pipecat import PcmfluxResampler

    async def frames_through(resampler, frames, a, b):
        t = time.perf_counter()
        for f in frames:
            await resampler.resample(f, a, b)
        elapsed = time.perf_counter() - t
        await resampler.flush()
        return elapsed

    def timed(make):
        def run(frames, a, b, pcm_frames):
            return asyncio.run(frames_through(make(), frames, a, b))
        return run

    return {"pcmflux": timed(lambda: PcmfluxResampler(clear_after_secs=None)),
            "soxr VHQ": timed(lambda: SOXRStreamAudioResampler(clear_after_secs=None))}


def livekit_contenders():
    from livekit import rtc

    from pcmflux_tools.livekit import AudioResampler

    def timed(make):
        def run(frames, a, b, pcm_frames):
            resampler = make(a, b)
            t = time.perf_counter()
            for f in pcm_frames:
                resampler.push(f)
            elapsed = time.perf_counter() - t
            resampler.flush()
            return elapsed
        return run

    return {"pcmflux": timed(lambda a, b: AudioResampler(a, b)),
            "rtc MEDIUM": timed(lambda a, b: rtc.AudioResampler(a, b)),
            "rtc HIGH": timed(lambda a, b: rtc.AudioResampler(a, b, quality=rtc.AudioResamplerQuality.HIGH))}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", choices=["pipecat", "livekit"])
    args = parser.parse_args(argv)
    suites = {}
    for name, make in (("pipecat", pipecat_contenders), ("livekit", livekit_contenders)):
        if args.only in (None, name):
            try:
                suites[name] = make()
            except ImportError as exc:
                print(f"{name}: left out ({exc})")
    if not suites:
        return 1
    rng = np.random.default_rng(11)
    inputs = {}
    for a, _ in PAIRS:
        if a not in inputs:
            inputs[a] = rng.integers(-8000, 8000, a * SECONDS).astype("<i2")
    best: dict[tuple, float] = {}
    for _ in range(args.rounds):
        for (a, b) in PAIRS:
            for ms in FRAME_MS:
                step = a * ms // 1000
                x = inputs[a]
                frames = [x[i:i + step].tobytes() for i in range(0, x.size, step)]
                lk_frames = None
                if "livekit" in suites:
                    from livekit import rtc
                    lk_frames = [rtc.AudioFrame(f, a, 1, len(f) // 2) for f in frames]
                for suite, contenders in suites.items():
                    for name, run in contenders.items():
                        t = run(frames, a, b, lk_frames) / len(frames)
                        key = (suite, a, b, ms, name)
                        best[key] = min(best.get(key, float("inf")), t)
    print(f"best of {args.rounds} rounds, {SECONDS} s of frames per contender, pair and frame size; "
          "microseconds per frame")
    for suite, contenders in suites.items():
        names = list(contenders)
        print()
        print(f"{suite}:")
        print()
        print("| pair | frame | " + " | ".join(names) + " | " +
              " | ".join(f"{n} / pcmflux" for n in names[1:]) + " |")
        print("|---|---|" + "---|" * (2 * len(names) - 1))
        for a, b in PAIRS:
            for ms in FRAME_MS:
                t = [best[(suite, a, b, ms, n)] for n in names]
                print(f"| {a / 1000:g}k → {b / 1000:g}k | {ms} ms | " + " | ".join(f"{v * 1e6:.1f}" for v in t) +
                      " | " + " | ".join(f"{v / t[0]:.1f}" for v in t[1:]) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
