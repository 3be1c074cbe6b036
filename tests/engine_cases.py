"""The deterministic cases of the native engine test, rebuilt in Python.

tests/native/engine_test.cpp prints one line per case: in_rate in_channels
out_rate out_channels dtype cutting frames seed digest. The functions here
make the same input and the same cutting with numpy, run the module on it and
digest its output the same way, so a digest line from any build, compiler or
machine can be checked against the module in this interpreter.
"""
import functools

import numpy as np

import pcmflux

M32 = np.uint32(0xFFFFFFFF)


def mix(h):
    h = h ^ (h >> np.uint32(15))
    h = h * np.uint32(0x2C1B3C6D)
    h = h ^ (h >> np.uint32(12))
    h = h * np.uint32(0x297A2D39)
    return h ^ (h >> np.uint32(15))


def hash32(i, seed):
    with np.errstate(over="ignore"):
        i = np.asarray(i, dtype=np.uint32)
        return mix(i * np.uint32(0x9E3779B1) + np.uint32((seed * 0x85EBCA77) & 0xFFFFFFFF))


def make_input(frames, channels, seed):
    i = np.arange(frames * channels, dtype=np.uint32)
    f = i // np.uint32(channels)
    noise = (hash32(i, seed) >> np.uint32(16)).astype(np.uint16).view(np.int16)
    square = np.where((f // 37) % 2 == 1, 32767, -32768).astype(np.int16)
    quiet = noise >> 4
    out = np.where(3 * f < frames, noise, np.where(3 * f < 2 * frames, square, quiet))
    return out.astype("<i2").tobytes()


def cuts(cutting, frames, in_rate, seed):
    if cutting == "whole":
        return [frames]
    step = max(1, in_rate // 50)
    sizes, done, k = [], 0, 0
    while done < frames:
        n = step if cutting == "20ms" else 1 + int(hash32(k, seed + 7)) % (2 * step)
        n = min(n, frames - done)
        sizes.append(n)
        done += n
        k += 1
    return sizes


def digest(data):
    padded = data + bytes(-len(data) % 8)
    words = np.frombuffer(padded, dtype="<u8")
    with np.errstate(over="ignore"):
        index = np.arange(words.size, dtype=np.uint64)
        powers = np.cumprod(np.full(words.size, 0x100000001B3, dtype=np.uint64))
        total = int(np.sum((words + index) * powers, dtype=np.uint64)) if words.size else 0
    return (total ^ len(data)) & 0xFFFFFFFFFFFFFFFF


@functools.lru_cache(maxsize=None)
def module_digest(in_rate, in_ch, out_rate, out_ch, dtype, cutting, frames, seed):
    """The module's digest for one case; the fields as engine_test prints them."""
    in_rate, in_ch, out_rate, out_ch = int(in_rate), int(in_ch), int(out_rate), int(out_ch)
    frames, seed = int(frames), int(seed)
    data = make_input(frames, in_ch, seed)
    conv = pcmflux.Converter(in_rate, in_ch, out_rate, out_ch, dtype)
    frame = 2 * in_ch
    out, at = [], 0
    for n in cuts(cutting, frames, in_rate, seed):
        out.append(conv.process(data[at : at + n * frame]))
        at += n * frame
    return digest(b"".join(out))
