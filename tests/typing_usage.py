"""Calls a type checker must accept, and calls it must refuse.

tests/test_typing.py type-checks this file with mypy and pyright, reporting an
unneeded `# type: ignore` as an error: so every plain line must pass and every
line carrying an ignore must really be refused. It also runs the file, so each
call the stubs accept is accepted by the module and each one they refuse fails.
"""
import array
import mmap
from collections.abc import Callable

import numpy as np

import pcmflux

conv = pcmflux.Converter(48000, 2, 16000, 1, "f32")
frame = bytes(4)  # one stereo int16 frame

accepted: list[bytes] = [
    conv.process(frame),
    conv.process(data=frame),
    conv.process(bytearray(frame)),
    conv.process(memoryview(frame)),
    conv.process(memoryview(frame).cast("c")),
    conv.process(array.array("B", frame)),
    conv.process(np.zeros(4, np.uint8)),
    conv.process(np.zeros((3, 4), np.uint8)),
    conv.process(np.zeros(2, np.int16).view(np.uint8)),
]
with mmap.mmap(-1, 4) as shared:
    accepted.append(conv.process(shared))

samples = np.frombuffer(conv.process(bytes(3840)), np.float32)
peak: float = float(np.abs(samples).max())
conv.reset()
latency: int = conv.latency_samples
tables: int = pcmflux.prewarm([(48000, 16000)]) + pcmflux.table_count()


def refused(error: type[BaseException], call: Callable[[], object]) -> None:
    try:
        call()
    except error:
        return
    raise AssertionError("the module accepted a call the stubs refuse")


refused(TypeError, lambda: conv.process("text"))  # type: ignore[arg-type]
refused(TypeError, lambda: conv.process(320))  # type: ignore[arg-type]
refused(TypeError, lambda: conv.process(None))  # type: ignore[arg-type]
refused(ValueError, lambda: pcmflux.Converter(48000, 2, 16000, 1, "F32"))  # type: ignore[arg-type]
refused(TypeError, lambda: pcmflux.Converter(48000, 2, 16000))  # type: ignore[call-arg]


def assign_latency() -> None:
    conv.latency_samples = 1  # type: ignore[misc]


refused(AttributeError, assign_latency)
