// The Converter class: one audio stream's engine converter behind a borrow
// flag, with process() running the engine without the interpreter lock when
// the buffer is long enough for that to pay.
#include "converter_type.hpp"

#include <atomic>
#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../convert/converter.hpp"
#include "../memory.hpp"
#include "../tables/registry.hpp"
#include "arguments.hpp"
#include "errors.hpp"
#include "threads.hpp"

namespace pcmflux::py {

namespace {

constexpr size_t kExclusive = ~static_cast<size_t>(0);

// Below this much work (Converter::work: samples read, multiply-adds and
// samples written) process() converts without letting go of the interpreter
// lock. 20 ms of any common job is 10,000 to 35,000 (a microsecond or two);
// 100 ms is five times that. The line sits where releasing measured a gain
// for a second thread and no loss for the first; benchmarks/bench_threads.py
// shows both sides of it.
constexpr uint64_t kKeepLockWork = 60000;

// 0 free, kExclusive while process() or reset() runs, otherwise the number of
// shared readers. With the interpreter lock, only threads that hold it touch
// the flag, and the lock orders their accesses, so a plain word will do.
// Without it (free-threaded builds) threads race for the flag itself: every
// change is one compare-and-exchange, acquiring on the way in and releasing
// on the way out, so the next user of the engine sees all that the last one
// wrote to it.
#ifdef Py_GIL_DISABLED
using BorrowFlag = std::atomic<size_t>;

bool swap_borrow(BorrowFlag& flag, size_t& expected, size_t desired) {
    return flag.compare_exchange_strong(expected, desired, std::memory_order_acquire, std::memory_order_relaxed);
}
void set_borrow(BorrowFlag& flag, size_t value) { flag.store(value, std::memory_order_release); }
void leave_shared(BorrowFlag& flag) { flag.fetch_sub(1, std::memory_order_release); }
#else
using BorrowFlag = size_t;

bool swap_borrow(BorrowFlag& flag, size_t& expected, size_t desired) {
    if (flag != expected) {
        expected = flag;
        return false;
    }
    flag = desired;
    return true;
}
void set_borrow(BorrowFlag& flag, size_t value) { flag = value; }
void leave_shared(BorrowFlag& flag) { --flag; }
#endif

// What an instance holds besides the object header.
struct ConverterData {
    Converter engine;
    BorrowFlag borrow;
};

PyObject* g_type = nullptr;

// The stable ABI that free-threaded and GIL interpreters share (3.15 on)
// keeps the object header's size and layout to itself: the instance's data
// then lives wherever the type puts it, asked for by a negative size and
// found through the type. Everywhere else it follows the header in one
// struct.
#ifdef Py_TARGET_ABI3T
constexpr int kBasicSize = -static_cast<int>(sizeof(ConverterData));

ConverterData* as_converter(PyObject* self) {
    return static_cast<ConverterData*>(PyObject_GetTypeData(self, reinterpret_cast<PyTypeObject*>(g_type)));
}
#else
struct ConverterObject {
    PyObject_HEAD
    ConverterData data;
};
constexpr int kBasicSize = static_cast<int>(sizeof(ConverterObject));

ConverterData* as_converter(PyObject* self) { return &reinterpret_cast<ConverterObject*>(self)->data; }
#endif

bool is_converter(PyObject* self) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(g_type);
    return Py_TYPE(self) == type || PyType_IsSubtype(Py_TYPE(self), type);
}

// Exclusive use: refused at once, never waited for, while another use runs.
bool begin_exclusive(PyObject* self) {
    if (!is_converter(self)) {
        raise_type_mismatch(self, "Converter");
        return false;
    }
    size_t expected = 0;
    if (!swap_borrow(as_converter(self)->borrow, expected, kExclusive)) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
    }
    Py_INCREF(self);  // the instance outlives the use even if every other reference goes
    return true;
}

void end_exclusive(PyObject* self) {
    set_borrow(as_converter(self)->borrow, 0);
    Py_DECREF(self);
}

// Shared use: any number at once, refused only during an exclusive one.
bool begin_shared(PyObject* self) {
    BorrowFlag& flag = as_converter(self)->borrow;
    size_t seen = 0;
    while (!swap_borrow(flag, seen, seen + 1)) {
        if (seen == kExclusive) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return false;
        }
    }
    Py_INCREF(self);
    return true;
}

void end_shared(PyObject* self) {
    leave_shared(as_converter(self)->borrow);
    Py_DECREF(self);
}

void raise_engine_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const InternalError& e) {
        raise_panic(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "not enough memory to convert this buffer");
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown internal failure");
    }
}

PyObject* converter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const kNames[] = {"in_rate", "in_channels", "out_rate", "out_channels", "out_dtype"};
    static const Signature kSignature{"Converter.__new__()", kNames, 5, 4};
    PyObject* slots[5];
    if (!bind_arguments(kSignature, args, kwargs, slots)) return nullptr;

    ConverterConfig config;
    if (!to_u32(slots[0], config.in_rate)) return reword_argument_error("in_rate"), nullptr;
    if (!to_u16(slots[1], config.in_channels)) return reword_argument_error("in_channels"), nullptr;
    if (!to_u32(slots[2], config.out_rate)) return reword_argument_error("out_rate"), nullptr;
    if (!to_u16(slots[3], config.out_channels)) return reword_argument_error("out_channels"), nullptr;
    if (slots[4] != nullptr) {
        if (!PyUnicode_Check(slots[4])) {
            raise_type_mismatch(slots[4], "PyString");
            reword_argument_error("out_dtype");
            return nullptr;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(slots[4], &size);
        if (text == nullptr) return ensure_error(), nullptr;
        config.out_dtype = std::string_view(text, static_cast<size_t>(size));
    }

    std::optional<Converter> engine;
    try {
        if (auto error = validation_error(config)) {
            PyErr_SetString(PyExc_ValueError, error->c_str());
            return nullptr;
        }
        [[maybe_unused]] const DesignWithoutInterpreter detached;
        engine.emplace(config);
    } catch (const std::bad_alloc&) {
        // The table or the stream's own history (as large as a phase of it).
        PyErr_Format(PyExc_MemoryError, "not enough memory for a converter from %u Hz to %u Hz",
                     config.in_rate, config.out_rate);
        return nullptr;
    } catch (...) {
        raise_engine_failure(std::current_exception());
        return nullptr;
    }

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) alloc = PyType_GenericAlloc;
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return ensure_error(), nullptr;  // `engine` gives its table back
    ConverterData* obj = as_converter(self);
    new (&obj->engine) Converter(std::move(*engine));
    new (&obj->borrow) BorrowFlag(0);
    return self;
}

void converter_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as_converter(self)->engine.~Converter();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

// A large result is fresh memory that the engine touches page by page; on
// Linux, asking for transparent huge pages there turns thousands of page
// faults into a few. Only advice: nothing changes if the system declines.
void prefer_large_pages(uint8_t* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (size < 2 * kHuge) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

// The only formats whose items are plain unsigned bytes.
bool accepted_format(const char* format) {
    if (format == nullptr) return true;
    static const char* const kAccepted[] = {"B", "c", "@B", "@c", "=B", "=c", ">B", ">c"};
    for (const char* accepted : kAccepted) {
        if (std::string_view(format) == accepted) return true;
    }
    return false;
}

// Null with an exception set, after releasing the view, if the view is not a
// flat run of bytes.
bool check_view(const Py_buffer& view) {
    if (view.shape == nullptr) {
        PyErr_SetString(PyExc_BufferError, "shape is null");
    } else if (view.strides == nullptr) {
        PyErr_SetString(PyExc_BufferError, "strides is null");
    } else if (view.itemsize != 1 || !accepted_format(view.format)) {
        PyErr_SetString(PyExc_BufferError, "buffer contents are not compatible with u8");
    } else if (!PyBuffer_IsContiguous(&view, 'C')) {
        PyErr_SetString(PyExc_ValueError, "audio buffer must be C-contiguous bytes");
    } else {
        return true;
    }
    return false;
}

PyObject* run_process(ConverterData* obj, const Py_buffer& view) {
    const auto* data = static_cast<const uint8_t*>(view.buf);
    const size_t len = static_cast<size_t>(view.len);

    // The output is sized and allocated up front, with the lock held, and the
    // engine writes straight into it: one allocation and no copy per call.
    uint64_t size = 0, working = 0, total = 0;
    if (!obj->engine.sizes(len, size, working) || __builtin_add_overflow(size, working, &total) ||
        !fits_in_memory(total) || size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_Format(PyExc_MemoryError, "converting %zu bytes would need more memory than is available", len);
        return nullptr;
    }
    PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (result == nullptr) return ensure_error(), nullptr;
    auto* out = reinterpret_cast<uint8_t*>(PyBytes_AsString(result));
    if (out == nullptr) {
        Py_DECREF(result);
        return ensure_error(), nullptr;
    }
    prefer_large_pages(out, static_cast<size_t>(size));

    // Nothing below touches the interpreter: the view keeps the exporter's
    // memory alive and fixed, the result is not yet visible to anyone, and
    // the exclusive use keeps other threads off this engine. A short call
    // keeps the lock, though: handing it to a waiting thread and getting it
    // back costs more than the microsecond or two of work, and two threads
    // trading it on every call convert less than one thread alone.
    std::exception_ptr failure;
    PyThreadState* saved = obj->engine.work(len) < kKeepLockWork ? nullptr : PyEval_SaveThread();
    size_t written = 0;
    try {
        written = obj->engine.process(data, len, out, static_cast<size_t>(size));
    } catch (...) {
        failure = std::current_exception();
    }
    if (saved != nullptr) PyEval_RestoreThread(saved);

    if (failure) {
        Py_DECREF(result);
        raise_engine_failure(failure);
        return nullptr;
    }
    // The engine never writes past the result; a count that differs from
    // the size agreed beforehand is an internal fault, not a short result.
    if (written != size) {
        Py_DECREF(result);
        PyErr_Clear();
        raise_panic("converter wrote a different number of bytes than it sized");
        return nullptr;
    }
    return result;
}

// The fast calling convention: no argument tuple is built per call, which
// matters at hundreds of thousands of calls per second.
PyObject* converter_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"data"};
    static const Signature kSignature{"Converter.process()", kNames, 1, 1};
    PyObject* slots[1];
    // A malformed call reports its TypeError even while the object is busy.
    if (!bind_fast_arguments(kSignature, args, nargs, kwnames, slots)) return nullptr;
    if (!begin_exclusive(self)) return nullptr;

    Py_buffer view;
    if (PyObject_GetBuffer(slots[0], &view, PyBUF_FULL_RO) < 0) {
        reword_argument_error("data");
        end_exclusive(self);
        return nullptr;
    }
    PyObject* result = check_view(view) ? run_process(as_converter(self), view) : nullptr;
    PyBuffer_Release(&view);
    end_exclusive(self);
    return result;
}

PyObject* converter_reset(PyObject* self, PyObject* /*unused*/) {
    if (!begin_exclusive(self)) return nullptr;
    as_converter(self)->engine.reset();
    end_exclusive(self);
    Py_RETURN_NONE;
}

PyObject* converter_latency(PyObject* self, void* /*closure*/) {
    if (!begin_shared(self)) return nullptr;
    const uint64_t latency = as_converter(self)->engine.latency_samples();
    end_shared(self);
    PyObject* result = PyLong_FromUnsignedLongLong(latency);
    return result != nullptr ? result : result_creation_failed();
}

PyMethodDef g_methods[] = {
    {"process", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(converter_process)),
     METH_FASTCALL | METH_KEYWORDS,
     "process($self, data)\n--\n\n"
     "Convert one buffer of interleaved little-endian int16 PCM.\n\n"
     "Accepts anything supporting the buffer protocol \xE2\x80\x94 `bytes`, `bytearray`,\n"
     "`memoryview`, `array.array`, a uint8 numpy view \xE2\x80\x94 so callers never have\n"
     "to copy into `bytes` first. The GIL is released around the filter loop\n"
     "so callers already offloading to a thread keep their parallelism."},
    {"reset", converter_reset, METH_NOARGS, "reset($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"latency_samples", converter_latency, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const std::string& class_doc() {
    static const std::string doc = std::string("Converter") +
                                   "(in_rate, in_channels, out_rate, out_channels, out_dtype=\"i16\")" + "\n--\n\n" +
                                   "Downmix + resample + dtype conversion for one audio stream.\n\n"
                                   "One instance per (consumer, source format, target format). Instances are\n"
                                   "cheap: the coefficient table is shared process-wide, so an instance holds\n"
                                   "only its own delay line.";
    return doc;
}

}  // namespace

PyObject* converter_type() {
    if (g_type != nullptr) return g_type;
    const char* doc = nullptr;
    try {
        doc = class_doc().c_str();
    } catch (const std::exception&) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_new, reinterpret_cast<void*>(converter_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(converter_dealloc)},
        {Py_tp_methods, g_methods},
        {Py_tp_getset, g_getset},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "builtins.Converter",
        kBasicSize,
        0,
        Py_TPFLAGS_DEFAULT,
        slots,
    };
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        ensure_error();
        PyObject *cause_type, *cause, *traceback;
        PyErr_Fetch(&cause_type, &cause, &traceback);
        PyErr_NormalizeException(&cause_type, &cause, &traceback);
        PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class Converter");
        PyObject *type_, *value, *tb;
        PyErr_Fetch(&type_, &value, &tb);
        PyErr_NormalizeException(&type_, &value, &tb);
        if (traceback != nullptr && cause != nullptr) PyException_SetTraceback(cause, traceback);
        Py_XDECREF(traceback);
        Py_XDECREF(cause_type);
        if (value != nullptr) {
            PyException_SetCause(value, cause);
        } else {
            Py_XDECREF(cause);
        }
        PyErr_Restore(type_, value, tb);
        return nullptr;
    }
    g_type = type;
    return g_type;
}

}  // namespace pcmflux::py
