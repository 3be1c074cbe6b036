/*
 * Turns failures into Python exceptions with fixed wording. The helpers guarantee an exception
 * after a failed interpreter call, build str() text for any object, word type-mismatch errors, and
 * prefix an argument's name onto its conversion error while keeping the error's cause. They also
 * raise PanicException, whose type is created once and shared across threads.
 */
#include "errors.hpp"

#include <atomic>

namespace pcmflux::py {

namespace {

constexpr const char* kPanicDoc =
    "An internal failure of pcmflux's native code.\n\n"
    "Like SystemExit, it derives from BaseException so that ordinary\n"
    "`except Exception` handlers do not swallow it: it is meant to propagate\n"
    "to the top of the stack.";

// Created on first use and kept for the life of the process; deliberately
// not a module attribute. Threads that race to create it without a GIL all
// end up with the one that was stored first.
PyObject* panic_type() {
    static std::atomic<PyObject*> stored{nullptr};
    PyObject* type = stored.load(std::memory_order_acquire);
    if (type != nullptr) return type;
    PyObject* created = PyErr_NewExceptionWithDoc("pcmflux.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
    if (created == nullptr) return nullptr;
    // A failed exchange loads the type already stored into `type`, so the losing thread drops its
    // own creation and returns the one stored first.
    if (!stored.compare_exchange_strong(type, created, std::memory_order_acq_rel)) {
        Py_DECREF(created);
        return type;
    }
    return created;
}

}  // namespace

void ensure_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
}

PyObject* str_or_unprintable(PyObject* obj) {
    PyObject* text = PyObject_Str(obj);
    if (text != nullptr) return text;
    ensure_error();
    // Reporting as unraisable also clears the pending error, so the fallback text is built with no
    // exception set.
    PyErr_WriteUnraisable(obj);
    PyObject* name = PyType_GetName(Py_TYPE(obj));
    if (name == nullptr) {
        PyErr_Clear();
        return PyUnicode_FromString("<unprintable object>");
    }
    text = PyUnicode_FromFormat("<unprintable %U object>", name);
    Py_DECREF(name);
    return text;
}

void raise_type_mismatch(PyObject* value, const char* target) {
    PyObject* qualname = PyType_GetQualName(Py_TYPE(value));
    if (qualname == nullptr) {
        PyErr_Clear();
        qualname = PyUnicode_FromString("<failed to extract type name>");
        if (qualname == nullptr) return;
    }
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname, target);
    Py_DECREF(qualname);
}

void reword_argument_error(const char* name) {
    ensure_error();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Only an exact TypeError is reworded, since the fetched type is compared by identity; an
    // OverflowError from to_u32, for instance, is restored untouched.
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    // The cause is taken as a new reference before the old exception is released, so the chain
    // carries over to the reworded exception.
    PyObject* cause = value != nullptr ? PyException_GetCause(value) : nullptr;
    PyObject* text = value != nullptr ? str_or_unprintable(value) : PyUnicode_FromString("");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (text == nullptr) {
        Py_XDECREF(cause);
        return;
    }
    // E.g. "argument 'out_dtype': 'int' object cannot be converted to 'PyString'".
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text);
    Py_DECREF(text);
    PyObject *new_type, *new_value, *new_traceback;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    if (new_value != nullptr) {
        PyException_SetCause(new_value, cause);  // steals cause, which may be null
    } else {
        Py_XDECREF(cause);
    }
    PyErr_Restore(new_type, new_value, new_traceback);
}

void raise_panic(const char* message) {
    PyObject* type = panic_type();
    if (type == nullptr) {
        ensure_error();
        return;
    }
    PyObject* text = PyUnicode_FromString(message);
    if (text == nullptr) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

PyObject* result_creation_failed() {
    ensure_error();
    // PyErr_Print reports the original error and clears it, so the panic replaces it rather than
    // chaining onto it.
    PyErr_Print();
    raise_panic("Python API call failed");
    return nullptr;
}

}  // namespace pcmflux::py
