"""The Converter class: construction, buffers, borrowing, lifetime."""
import array
import ctypes
import gc
import os
import struct
import sys
import threading
import weakref

import numpy as np
import pytest

from pcmflux import Converter

CLASS_DOC = (
    "Downmix + resample + dtype conversion for one audio stream.\n\n"
    "One instance per (consumer, source format, target format). Instances are\n"
    "cheap: the coefficient table is shared process-wide, so an instance holds\n"
    "only its own delay line."
)
PROCESS_DOC = (
    "Convert one buffer of interleaved little-endian int16 PCM.\n\n"
    "Accepts anything supporting the buffer protocol \u2014 `bytes`, `bytearray`,\n"
    "`memoryview`, `array.array`, a uint8 numpy view \u2014 so callers never have\n"
    "to copy into `bytes` first. The GIL is released around the filter loop\n"
    "so callers already offloading to a thread keep their parallelism."
)


def test_class_surface():
    assert Converter.__module__ == "builtins"
    assert Converter.__name__ == Converter.__qualname__ == "Converter"
    assert Converter.__text_signature__ == '(in_rate, in_channels, out_rate, out_channels, out_dtype="i16")'
    assert Converter.__doc__ == CLASS_DOC
    assert Converter.process.__text_signature__ == "($self, data)"
    assert Converter.process.__doc__ == PROCESS_DOC
    assert Converter.reset.__text_signature__ == "($self)"
    assert Converter.__mro__ == (Converter, object)


def test_instances_are_closed():
    conv = Converter(3, 2, 1, 1)
    assert conv.latency_samples == 0
    with pytest.raises(AttributeError):
        conv.latency_samples = 1
    with pytest.raises(AttributeError):
        conv.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(conv)
    with pytest.raises(TypeError):
        type("Sub", (Converter,), {})


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((3, 2, 1, 1), {}),
        ((), dict(in_rate=3, in_channels=2, out_rate=1, out_channels=1, out_dtype="f32")),
        ((3, 2), dict(out_channels=1, out_rate=1)),
        ((True, 2, 2, 1, "i16"), {}),
    ],
)
def test_construction_accepted(args, kwargs):
    assert Converter(*args, **kwargs).latency_samples == 0


class StrSub(str):
    pass


CONSTRUCTION_ERRORS = [
    ((3, 2, 1), {}, TypeError, "Converter.__new__() missing 1 required positional argument: 'out_channels'"),
    ((3, 2), {}, TypeError,
     "Converter.__new__() missing 2 required positional arguments: 'out_rate' and 'out_channels'"),
    ((), {}, TypeError, "Converter.__new__() missing 4 required positional arguments: "
     "'in_rate', 'in_channels', 'out_rate', and 'out_channels'"),
    ((3, 2, 1, 1, "i16", 6), {}, TypeError,
     "Converter.__new__() takes from 4 to 5 positional arguments but 6 were given"),
    ((3, 2, 1, 1), {"in_rate": 3}, TypeError, "Converter.__new__() got multiple values for argument 'in_rate'"),
    ((3, 2, 1, 1), {"dtype": "i16"}, TypeError, "Converter.__new__() got an unexpected keyword argument 'dtype'"),
    ((3, 2, 1, 1, None), {}, TypeError,
     "argument 'out_dtype': 'NoneType' object cannot be converted to 'PyString'"),
    ((3, 2, 1, 1, 32), {}, TypeError, "argument 'out_dtype': 'int' object cannot be converted to 'PyString'"),
    ((3, 2, 1, 1, b"i16"), {}, TypeError, "argument 'out_dtype': 'bytes' object cannot be converted to 'PyString'"),
    ((-1, 2, 1, 1), {}, OverflowError, "out of range integral type conversion attempted"),
    ((3, 2**16, 1, 1), {}, OverflowError, "out of range integral type conversion attempted"),
    ((2**32, 2, 1, 1), {}, OverflowError, "out of range integral type conversion attempted"),
    ((3, 2, 1, -1), {}, OverflowError, "out of range integral type conversion attempted"),
    # Every conversion comes before any validation.
    ((0, 2**16 + 1, 1, 1), {}, OverflowError, "out of range integral type conversion attempted"),
    ((0, 0, 0, 0, "x"), {}, ValueError, "out_dtype must be 'i16' or 'f32', got \"x\""),
    ((0, 0, 1, 1), {}, ValueError, "sample rates must be non-zero"),
    ((3, 2, 0, 1), {}, ValueError, "sample rates must be non-zero"),
    ((3, 0, 1, 1), {}, ValueError, "channel counts must be non-zero"),
    ((3, 2, 1, 0), {}, ValueError, "channel counts must be non-zero"),
]


@pytest.mark.parametrize("args, kwargs, exc, message", CONSTRUCTION_ERRORS)
def test_construction_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Converter(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, exc, prefix",
    [
        ((3.0, 2, 1, 1), TypeError, "argument 'in_rate': "),
        ((3, "2", 1, 1), TypeError, "argument 'in_channels': "),
        ((3, 2, None, 1), TypeError, "argument 'out_rate': "),
        ((3, 2, 1, 1.5), TypeError, "argument 'out_channels': "),
        ((2**64, 2, 1, 1), OverflowError, ""),
    ],
)
def test_construction_interpreter_errors(args, exc, prefix):
    with pytest.raises(exc) as info:
        Converter(*args)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)
    assert ("argument '" in str(info.value)) == bool(prefix)


@pytest.mark.parametrize(
    "dtype, shown",
    [
        ("F32", '"F32"'),
        (" i16", '" i16"'),
        ("i16 ", '"i16 "'),
        ("", '""'),
        (StrSub("f64"), '"f64"'),
        ('a"b\\c', '"a\\"b\\\\c"'),
        ("\t\r\n\0", '"\\t\\r\\n\\0"'),
        ("it's", '"it\'s"'),
        ("\x01\x7f", '"\\u{1}\\u{7f}"'),
        ("f\u00e9\u4e2d\U0001f600", '"f\u00e9\u4e2d\U0001f600"'),
        ("e\u0301", '"e\\u{301}"'),
        ("\u00a0\u200b\u2028", '"\\u{a0}\\u{200b}\\u{2028}"'),
    ],
)
def test_out_dtype_message_quotes_the_value(dtype, shown):
    with pytest.raises(ValueError) as info:
        Converter(3, 2, 1, 1, dtype)
    assert str(info.value) == "out_dtype must be 'i16' or 'f32', got " + shown


def test_out_dtype_with_lone_surrogate_raises_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError):
        Converter(3, 2, 1, 1, "\ud800")


def test_str_subclass_is_accepted_as_dtype():
    conv = Converter(16000, 1, 16000, 1, StrSub("f32"))
    assert conv.process(struct.pack("<h", 16384)) == struct.pack("<f", 0.5)


# --- buffers -----------------------------------------------------------------

PCM = struct.pack("<4h", 1, -2, 300, -32768)


def c_ubytes(data):
    return (ctypes.c_ubyte * len(data)).from_buffer_copy(data)


def numpy_fortran(data):
    return np.asfortranarray(np.frombuffer(data, np.uint8).reshape(2, 4))


ACCEPTED_BUFFERS = [
    pytest.param(lambda b: b, id="bytes"),
    pytest.param(bytearray, id="bytearray"),
    pytest.param(memoryview, id="memoryview"),
    pytest.param(lambda b: array.array("B", b), id="array-B"),
    pytest.param(lambda b: memoryview(b).cast("c"), id="memoryview-c"),
    pytest.param(lambda b: memoryview(b).cast("B", (2, 4)), id="2d-memoryview"),
    pytest.param(lambda b: np.frombuffer(b, np.uint8), id="numpy-uint8"),
    pytest.param(lambda b: np.frombuffer(b, np.uint8).reshape(2, 4), id="numpy-2d"),
]


@pytest.mark.parametrize("wrap", ACCEPTED_BUFFERS)
def test_accepted_buffers(wrap):
    conv = Converter(16000, 1, 16000, 1)
    assert conv.process(wrap(PCM)) == PCM


REFUSED_BUFFERS = [
    pytest.param(lambda b: memoryview(b)[::2], ValueError, "audio buffer must be C-contiguous bytes", id="strided"),
    pytest.param(numpy_fortran, ValueError, "audio buffer must be C-contiguous bytes", id="fortran-2d"),
    pytest.param(lambda b: array.array("h", b), BufferError, "buffer contents are not compatible with u8",
                 id="array-h"),
    pytest.param(lambda b: array.array("b", b), BufferError, "buffer contents are not compatible with u8",
                 id="array-b"),
    # ctypes exports no strides (and "<B" as its format); the first failing
    # check decides the message.
    pytest.param(c_ubytes, BufferError, "strides is null", id="ctypes-ubyte"),
    pytest.param(lambda b: memoryview(b).cast("b"), BufferError, "buffer contents are not compatible with u8",
                 id="memoryview-b"),
    pytest.param(lambda b: np.frombuffer(b, np.dtype("S1")), BufferError,
                 "buffer contents are not compatible with u8", id="numpy-S1"),
    pytest.param(lambda b: np.frombuffer(b, "<i2"), BufferError, "buffer contents are not compatible with u8",
                 id="numpy-int16"),
]


@pytest.mark.parametrize("wrap, exc, message", REFUSED_BUFFERS)
def test_refused_buffers(wrap, exc, message):
    conv = Converter(16000, 1, 16000, 1)
    with pytest.raises(exc) as info:
        conv.process(wrap(PCM))
    assert type(info.value) is exc
    assert str(info.value) == message
    # The refusal released the view and ended the borrow.
    assert conv.process(PCM) == PCM


@pytest.mark.parametrize("data", ["text", 5, None])
def test_non_buffers(data):
    conv = Converter(16000, 1, 16000, 1)
    with pytest.raises(TypeError) as info:
        conv.process(data)
    assert str(info.value).startswith("argument 'data': ")


@pytest.mark.skipif(sys.version_info < (3, 12), reason="Python-level buffer exporters need 3.12")
@pytest.mark.parametrize(
    "exc, expected",
    [(BufferError("exporter says no"), "exporter says no"), (TypeError("no view"), "argument 'data': no view")],
)
def test_exporter_refusal_passes_through(exc, expected):
    class Refuses:
        def __buffer__(self, flags):
            raise exc

    with pytest.raises(type(exc)) as info:
        Converter(16000, 1, 16000, 1).process(Refuses())
    assert str(info.value) == expected


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Converter.process() missing 1 required positional argument: 'data'"),
        ((b"", b""), {}, "Converter.process() takes 1 positional arguments but 2 were given"),
        ((), {"buf": b""}, "Converter.process() got an unexpected keyword argument 'buf'"),
        ((b"",), {"data": b""}, "Converter.process() got multiple values for argument 'data'"),
    ],
)
def test_process_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Converter(16000, 1, 16000, 1).process(*args, **kwargs)
    assert str(info.value) == message


def test_process_by_keyword():
    assert Converter(16000, 1, 16000, 1).process(data=b"\x01\x00") == b"\x01\x00"


def test_bytearray_cannot_be_resized_while_viewed():
    # The view pins the exporter; a resize attempted from the exporter side
    # while no view exists must simply work afterwards.
    buf = bytearray(PCM)
    conv = Converter(16000, 1, 16000, 1)
    assert conv.process(buf) == PCM
    buf.extend(b"\x00\x00")
    assert conv.process(buf) == PCM + b"\x00\x00"


# --- memory exhaustion -------------------------------------------------------


def test_output_too_large_is_a_memory_error_and_the_stream_survives():
    conv = Converter(1, 1, 10000, 65535, "f32")
    with pytest.raises(MemoryError):
        conv.process(bytes(200))  # about 262 GB of output
    assert conv.process(b"") == b""
    assert conv.latency_samples == 0
    conv.reset()

    # A failed call leaves the stream exactly where it was.
    small = Converter(1, 1, 10000, 2, "f32")
    fresh = Converter(1, 1, 10000, 2, "f32")
    with pytest.raises(MemoryError):
        small.process(bytes(2_000_000))  # terabytes of output
    frames = struct.pack("<2h", 12345, -20000)
    assert small.process(frames) == fresh.process(frames)


@pytest.mark.parametrize(
    "args, nbytes",
    [
        ((1, 1, 10000, 65535, "f32"), 200),
        # About a terabyte of output; the working space alone stays small.
        ((1, 1, 10000, 1, "i16"), 100_000_000),
        ((1, 2, 4294967295 // 65537, 1, "i16"), 2**20),
    ],
)
def test_requests_beyond_memory_fail_before_allocating(args, nbytes):
    conv = Converter(*args)
    with pytest.raises(MemoryError):
        conv.process(bytes(nbytes))
    assert conv.process(b"") == b""


# --- borrowing across threads ------------------------------------------------


def long_job():
    # Heavy enough to keep one thread inside process() for a while: every
    # input frame yields 441 outputs of 33 taps each.
    conv = Converter(100, 1, 44100, 1, "i16")
    data = np.random.default_rng(1).integers(-3000, 3000, 100_000, dtype="<i2").tobytes()
    return conv, data


def test_borrow_flag_across_threads():
    conv, data = long_job()
    other = Converter(48000, 2, 16000, 1)
    started = threading.Event()
    finished = threading.Event()
    result = {}

    def worker():
        started.set()
        result["out"] = conv.process(data)
        finished.set()

    thread = threading.Thread(target=worker)
    thread.start()
    started.wait()
    seen = {}
    # Reading the property changes nothing, so it is safe to poll until it
    # shows the worker inside process(); only then try the mutating calls.
    while not finished.is_set():
        try:
            conv.latency_samples
        except RuntimeError as e:
            seen["latency"] = str(e)
            break
    try:
        conv.reset()
    except RuntimeError as e:
        seen["reset"] = str(e)
    try:
        conv.process(b"\x00\x00")
    except RuntimeError as e:
        seen["process"] = str(e)
    # A malformed call is reported as such even while the object is busy.
    try:
        conv.process()
    except TypeError:
        seen["binding"] = True
    # Other instances are unaffected.
    assert other.process(bytes(3840)) == bytes(640)
    busy_at_end = not finished.is_set()
    thread.join()
    assert seen == {
        "reset": "Already borrowed",
        "process": "Already borrowed",
        "latency": "Already mutably borrowed",
        "binding": True,
    }, "the worker finished before the main thread could observe it; the lock was not released"
    assert busy_at_end

    # Afterwards everything works again, and the interrupted attempts did
    # not disturb the stream.
    assert conv.latency_samples == 0
    conv.reset()
    assert conv.process(data) == result["out"]


def test_two_threads_two_converters_match_sequential_runs():
    rng = np.random.default_rng(7)
    streams = [rng.integers(-32768, 32767, 2 * 44100, dtype="<i2").tobytes() for _ in range(2)]
    chunks = [[s[i:i + 3528] for i in range(0, len(s), 3528)] for s in streams]

    def run(chunk_list, out, key):
        conv = Converter(44100, 2, 48000, 2, "f32")
        out[key] = b"".join(conv.process(c) for c in chunk_list)

    sequential, parallel = {}, {}
    for k in range(2):
        run(chunks[k], sequential, k)
    threads = [threading.Thread(target=run, args=(chunks[k], parallel, k)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert parallel == sequential


def test_instance_survives_losing_its_last_reference_mid_process():
    conv, data = long_job()
    holder = [conv]
    del conv
    out = []
    thread = threading.Thread(target=lambda c=holder[0]: out.append(len(c.process(data))))
    thread.start()
    holder.clear()
    thread.join()
    assert out == [100_000 * 441 * 2]


# --- lifetime ----------------------------------------------------------------


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.skipif(
    os.environ.get("PCMFLUX_TEST_UNDER_ASAN") == "1",
    reason="AddressSanitizer holds freed memory in quarantine, so resident memory grows without a leak",
)
def test_instances_and_results_are_freed():
    frame20ms = bytes(3840)

    def churn():
        for _ in range(20_000):
            conv = Converter(48000, 2, 16000, 1)
            conv.process(frame20ms)
        keep = Converter(44100, 2, 48000, 2, "f32")
        for _ in range(20_000):
            keep.process(frame20ms)

    churn()
    gc.collect()
    before = rss_bytes()
    for _ in range(3):
        churn()
    gc.collect()
    growth = rss_bytes() - before
    # A leak of one converter or one result per iteration would be well
    # over 30 MB here.
    assert growth < 8 * 1024 * 1024, growth


@pytest.mark.parametrize(
    "in_rate, in_ch, out_rate, out_ch, dtype, seconds",
    [
        (16000, 1, 48000, 2, "f32", 12),
        (16000, 1, 48000, 1, "f32", 23),
        (44100, 2, 48000, 2, "i16", 23),
        (8000, 1, 48000, 1, "i16", 45),
    ],
)
def test_results_of_megabytes_equal_the_same_audio_in_20ms_calls(in_rate, in_ch, out_rate, out_ch, dtype, seconds):
    # Results of several megabytes may be written with non-temporal stores
    # (on CPUs where that is faster); a 20 ms result never is. Both must be
    # the same bytes.
    rng = np.random.default_rng(in_rate + out_ch)
    data = (rng.standard_normal(in_rate * seconds * in_ch) * 6000).clip(-32768, 32767).astype("<i2").tobytes()
    whole = Converter(in_rate, in_ch, out_rate, out_ch, dtype).process(data)
    assert len(whole) >= 4 << 20
    conv = Converter(in_rate, in_ch, out_rate, out_ch, dtype)
    step = in_rate // 50 * in_ch * 2
    assert b"".join(conv.process(data[i : i + step]) for i in range(0, len(data), step)) == whole
