"""Cost per 20 ms frame through pipecat's resampler interface: the example's
pcmflux resampler beside pipecat's own soxr stream resampler (VHQ).

    .venv/integrations/bin/python benchmarks/pipecat_frames.py   # after make test-integrations

Mono int16 noise in 20 ms frames, awaited one by one as a pipecat processor
does, 3 s per contender and pair; contenders run interleaved in rounds and
each keeps its best round, since this machine is shared. Nothing here passes
or fails on speed.
"""
import argparse
import asyncio
import importlib.util
import sys
import time
from pathlib import Path

import numpy as np
from pipecat.audio.resamplers.soxr_stream_resampler import SOXRStreamAudioResampler

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "pipecat_resampler.py"
PAIRS = [(48000, 16000), (16000, 48000), (8000, 16000), (16000, 8000), (24000, 16000), (44100, 16000),
         (44100, 48000)]
SECONDS = 3


def load_example():
    spec = importlib.util.spec_from_file_location("pipecat_resampler", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


async def per_frame(resampler, frames, in_rate, out_rate):
    t = time.perf_counter()
    for f in frames:
        await resampler.resample(f, in_rate, out_rate)
    elapsed = time.perf_counter() - t
    await resampler.flush()
    return elapsed / len(frames)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args(argv)
    ex = load_example()
    rng = np.random.default_rng(11)
    contenders = {"pcmflux": lambda: ex.PcmfluxStreamResampler(clear_after_secs=None),
                  "soxr VHQ": lambda: SOXRStreamAudioResampler(clear_after_secs=None)}
    best = {(pair, name): float("inf") for pair in PAIRS for name in contenders}
    for _ in range(args.rounds):
        for a, b in PAIRS:
            pcm = rng.integers(-8000, 8000, a * SECONDS).astype("<i2").tobytes()
            step = 2 * a // 50
            frames = [pcm[i:i + step] for i in range(0, len(pcm), step)]
            for name, make in contenders.items():
                t = asyncio.run(per_frame(make(), frames, a, b))
                best[((a, b), name)] = min(best[((a, b), name)], t)
    print(f"best of {args.rounds} rounds, {SECONDS} s of 20 ms frames each")
    print()
    print("| pair | pcmflux resampler | soxr VHQ stream resampler | ratio |")
    print("|---|---|---|---|")
    for a, b in PAIRS:
        ours, theirs = best[((a, b), "pcmflux")], best[((a, b), "soxr VHQ")]
        print(f"| {a / 1000:g}k -> {b / 1000:g}k | {ours * 1e6:.1f} us | {theirs * 1e6:.1f} us | {theirs / ours:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
