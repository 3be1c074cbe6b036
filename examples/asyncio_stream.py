"""Convert a live stream inside an asyncio service without stalling the loop.

    python examples/asyncio_stream.py

A producer hands over audio the way a socket does, in reads of arbitrary
byte counts (odd ones included). The consumer keeps the bytes of a partial
frame for the next read, and converts each 20 ms of whole frames with
asyncio.to_thread, so the event loop goes on serving other tasks meanwhile
(pcmflux lets go of the interpreter lock for calls long enough to be worth
it). A ticker task, which yields on every pass of the loop, counts how often
the loop ran while conversions were in flight: at least once for each, since
a conversion's result reaches the consumer a pass after the thread ends it
(with a timed ticker instead, a loaded machine could let every conversion
slip between two ticks).

The filter table is built with `prewarm` before the event loop starts:
designing it on a converter's first use would hold the interpreter lock,
and so stall the loop, for up to a few milliseconds for ratios involving
44.1 kHz (benchmarks/first_use.py). A 20 ms buffer converts in a couple of
microseconds, less than the hand-over to a thread costs, so a real service
would call `process` inline for buffers this size; the thread is here to
show the loop running while a conversion is in flight.

At the end the streamed output is compared with converting the whole input
in one call, which it must match byte for byte, and with what a consumer
that drops the partial frames would have produced.

Standard library and pcmflux only.
"""
import array
import asyncio
import math
import random
import sys
import time

import pcmflux

IN_RATE, IN_CHANNELS = 48000, 2
OUT_RATE, OUT_CHANNELS, OUT_DTYPE = 16000, 1, "i16"
SECONDS = 2.0
FRAME_BYTES = 2 * IN_CHANNELS
CHUNK_BYTES = IN_RATE * 20 // 1000 * FRAME_BYTES  # 20 ms of whole frames


def synthesise():
    frames = int(IN_RATE * SECONDS)
    samples = array.array("h", (round(9000 * math.sin(2 * math.pi * (300 + 200 * (i % IN_CHANNELS)) * (i // IN_CHANNELS) / IN_RATE))
                                for i in range(frames * IN_CHANNELS)))
    if sys.byteorder == "big":
        samples.byteswap()
    return samples.tobytes()


async def producer(audio, queue):
    """Reads of 1 to 1500 bytes, as recv() returns them."""
    rng = random.Random(7)
    pos = 0
    while pos < len(audio):
        n = rng.randint(1, 1500)
        await queue.put(audio[pos:pos + n])
        pos += n
        await asyncio.sleep(0)  # let the consumer and the ticker run, as real I/O would
    await queue.put(None)


async def consumer(queue, state, carry_leftover=True):
    conv = pcmflux.Converter(IN_RATE, IN_CHANNELS, OUT_RATE, OUT_CHANNELS, OUT_DTYPE)
    pending = b""
    out = []
    while (read := await queue.get()) is not None:
        pending += read
        if len(pending) < CHUNK_BYTES:
            continue
        # process() converts whole frames and drops a trailing partial one;
        # keep those bytes for the next call, or every later sample is read
        # one byte off.
        n = len(pending) - len(pending) % FRAME_BYTES
        buf, pending = pending[:n], (pending[n:] if carry_leftover else b"")
        state["converting"] += 1
        out.append(await asyncio.to_thread(conv.process, buf))
        state["converting"] -= 1
        state["buffers"] += 1
    out.append(conv.process(pending))  # what is left; a partial frame at the very end is dropped
    return b"".join(out)


async def ticker(state, stop):
    last = time.perf_counter()
    while not stop.is_set():
        await asyncio.sleep(0)
        now = time.perf_counter()
        state["longest_gap"] = max(state["longest_gap"], now - last)
        last = now
        state["ticks"] += 1
        if state["converting"]:
            state["ticks_while_converting"] += 1


async def run(audio, carry_leftover):
    state = {"converting": 0, "buffers": 0, "ticks": 0, "ticks_while_converting": 0, "longest_gap": 0.0}
    queue = asyncio.Queue(maxsize=64)
    stop = asyncio.Event()
    tick = asyncio.create_task(ticker(state, stop))
    _, out = await asyncio.gather(producer(audio, queue), consumer(queue, state, carry_leftover))
    stop.set()
    await tick
    return out, state


def main():
    pcmflux.prewarm([(IN_RATE, OUT_RATE)])  # at start-up, before the event loop runs
    audio = synthesise()
    whole = pcmflux.Converter(IN_RATE, IN_CHANNELS, OUT_RATE, OUT_CHANNELS, OUT_DTYPE).process(audio)

    out, state = asyncio.run(run(audio, carry_leftover=True))
    print(f"streamed {SECONDS:g} s of {IN_RATE} Hz x {IN_CHANNELS} ch in socket-sized reads; "
          f"converted {state['buffers']} buffers with asyncio.to_thread")
    print(f"event loop ticks: {state['ticks']} in all, {state['ticks_while_converting']} while a "
          f"conversion was in flight; longest gap between ticks {state['longest_gap'] * 1000:.1f} ms")
    same = out == whole
    print(f"carrying the partial frame: {len(out)} bytes, identical to one-call conversion: {same}")

    dropped, _ = asyncio.run(run(audio, carry_leftover=False))
    a, b = array.array("h", whole), array.array("h", dropped)
    n = min(len(a), len(b))
    wrong = sum(1 for i in range(n) if abs(a[i] - b[i]) > 1) + abs(len(a) - len(b))
    print(f"dropping it instead: {len(dropped)} bytes, {wrong} of {len(a)} samples wrong")

    if not same or state["ticks_while_converting"] == 0 or wrong == 0:
        print("error: unexpected result", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
