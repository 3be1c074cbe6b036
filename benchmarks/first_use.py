"""What an event loop pays on a converter's first use, and what prewarm moves.

    python benchmarks/first_use.py             # 7 rounds
    python benchmarks/first_use.py --rounds 3

A rate pair's filter table is designed the first time a process needs it,
by `prewarm` or by the first `Converter` for that ratio, with the
interpreter lock held: inside an event loop that is a stall of every task.
For each pair this measures, in a fresh interpreter per pair and round (the
table registry only ever grows), the first `Converter(...)` construction,
which designs the table, and a second one, which finds it built. Beside
that: one 20 ms call made inline and handed to `asyncio.to_thread`, to show
which way a 20 ms buffer should go.

Pairs and rounds are interleaved and each keeps its best round, since this
machine is shared (the slowest round is shown too: a loaded server sees
figures between the two); read them as orders of magnitude. Nothing here
passes or fails on speed.
"""
import argparse
import asyncio
import json
import platform
import subprocess
import sys
import time

import pcmflux

PAIRS = [(44100, 16000), (44100, 8000), (44100, 24000), (44100, 48000),
         (16000, 44100), (8000, 44100), (24000, 44100), (48000, 44100),
         (48000, 16000), (16000, 8000)]

CHILD = """
import json, sys, time
import pcmflux
a, b = int(sys.argv[1]), int(sys.argv[2])
t0 = time.perf_counter()
pcmflux.Converter(a, 1, b, 1)
t1 = time.perf_counter()
pcmflux.Converter(a, 1, b, 1)
t2 = time.perf_counter()
print(json.dumps({"first": t1 - t0, "again": t2 - t1}))
"""


def first_use(a, b):
    out = subprocess.run([sys.executable, "-c", CHILD, str(a), str(b)], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


def call_costs(rounds):
    """Best time of a 20 ms 48k stereo -> 16k mono call inline, and through
    asyncio.to_thread, over `rounds` rounds of 200 calls each."""
    buf = bytes(range(256)) * 15  # 3840 bytes: 20 ms of 48 kHz stereo
    conv = pcmflux.Converter(48000, 2, 16000, 1)

    async def run():
        best_inline = best_thread = float("inf")
        for _ in range(rounds):
            t = time.perf_counter()
            for _ in range(200):
                conv.process(buf)
            best_inline = min(best_inline, (time.perf_counter() - t) / 200)
            t = time.perf_counter()
            for _ in range(200):
                await asyncio.to_thread(conv.process, buf)
            best_thread = min(best_thread, (time.perf_counter() - t) / 200)
        return best_inline, best_thread

    return asyncio.run(run())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args(argv)

    best = {pair: {"first": float("inf"), "again": float("inf")} for pair in PAIRS}
    worst = {pair: 0.0 for pair in PAIRS}
    for _ in range(args.rounds):
        for pair in PAIRS:
            got = first_use(*pair)
            for key in got:
                best[pair][key] = min(best[pair][key], got[key])
            worst[pair] = max(worst[pair], got["first"])
    inline, threaded = call_costs(args.rounds)

    print(f"pcmflux {pcmflux.__version__}, Python {platform.python_version()}, best of {args.rounds} rounds")
    print()
    print("| pair | first Converter (designs the table) | slowest round of it | second Converter |")
    print("|---|---|---|---|")
    for (a, b), t in best.items():
        print(f"| {a / 1000:g}k -> {b / 1000:g}k | {t['first'] * 1e3:.2f} ms | {worst[(a, b)] * 1e3:.2f} ms "
              f"| {t['again'] * 1e6:.1f} us |")
    print()
    print(f"one 20 ms call (48k stereo -> 16k mono): inline {inline * 1e6:.1f} us, "
          f"through asyncio.to_thread {threaded * 1e6:.1f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
