/*
 * Binds a call's positional and keyword arguments into a fixed array of parameter slots, and
 * converts Python integers to bounded unsigned types. Both binders clear the slots and copy the
 * positionals in order. They then send each keyword through bind_keyword, which matches it against
 * the signature's names and refuses a second value for one slot. all_required then checks that
 * each leading required slot is filled. Failures leave an exception set and return false, so
 * callers just return null; slots hold borrowed references that are valid only for the call.
 */
#include "arguments.hpp"

#include <cstring>
#include <exception>
#include <string>

#include "errors.hpp"

namespace pcmflux::py {

namespace {

// When every parameter is required the count is fixed, e.g. count 2, given 3 gives "takes 2
// positional arguments but 3 were given"; otherwise a range from `required` to `count` is named.
bool too_many_positional(const Signature& sig, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    if (sig.required == sig.count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", sig.full_name, sig.count,
                     given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given", sig.full_name,
                     sig.required, sig.count, given, verb);
    }
    return false;
}

bool unexpected_keyword(const Signature& sig, PyObject* key) {
    // If str() of the key and even its fallback fail, that error stays pending and no TypeError
    // replaces it.
    PyObject* text = str_or_unprintable(key);
    if (text == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.full_name, text);
    Py_DECREF(text);
    return false;
}

bool missing_arguments(const Signature& sig, PyObject* const* slots) {
    // Indexes of missing parameters are collected in signature order, up to the array's 64
    // entries; k counts only those collected.
    size_t missing[64];
    size_t k = 0;
    for (size_t i = 0; i < sig.required && k < 64; ++i) {
        if (slots[i] == nullptr) missing[k++] = i;
    }
    try {
        std::string list;
        for (size_t m = 0; m < k; ++m) {
            // The separators follow Python's own wording: two names become 'a' and 'b', three
            // become 'a', 'b', and 'c'.
            if (m > 0) list += k == 2 ? " and " : (m + 1 == k ? ", and " : ", ");
            list += '\'';
            list += sig.names[missing[m]];
            list += '\'';
        }
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.full_name, k,
                     k == 1 ? "argument" : "arguments", list.c_str());
    } catch (const std::exception&) {
        PyErr_NoMemory();  // no C++ exception may cross into the interpreter
    }
    return false;
}

bool to_unsigned(PyObject* obj, unsigned long max, unsigned long& out) {
    // PyLong_AsLong also accepts objects with __index__ and raises OverflowError beyond long's
    // range; since -1 is a valid result, only the error indicator tells failure apart.
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) return false;
    // Compared as unsigned, so negative values are out of range too.
    if (static_cast<unsigned long>(value) > max) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<unsigned long>(value);
    return true;
}

// Puts one keyword argument into its parameter's slot.
bool bind_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** slots) {
    Py_ssize_t size = 0;
    // A non-string key, which only **kwargs can supply, and a string that cannot be encoded as
    // UTF-8 both end as an unexpected keyword; PyErr_Clear drops any encoding error first.
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return unexpected_keyword(sig, key);
    }
    size_t match = sig.count;
    for (size_t i = 0; i < sig.count; ++i) {
        // The lengths are compared before the bytes, so a name that is a prefix of the keyword,
        // e.g. "data" against "database", does not match.
        if (std::strlen(sig.names[i]) == static_cast<size_t>(size) &&
            std::memcmp(sig.names[i], text, static_cast<size_t>(size)) == 0) {
            match = i;
            break;
        }
    }
    if (match == sig.count) return unexpected_keyword(sig, key);
    // Either a positional argument or an earlier keyword has already filled this slot.
    if (slots[match] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name, sig.names[match]);
        return false;
    }
    slots[match] = value;
    return true;
}

bool all_required(const Signature& sig, PyObject* const* slots) {
    for (size_t i = 0; i < sig.required; ++i) {
        if (slots[i] == nullptr) return missing_arguments(sig, slots);
    }
    return true;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
    // The slots are cleared first because null marks a parameter that was not passed, both for
    // all_required and for the caller's optional ones.
    for (size_t i = 0; i < sig.count; ++i) slots[i] = nullptr;
    const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
    if (given < 0) {
        // PyTuple_Size fails only when args is not a tuple; ensure_error guarantees an exception
        // is set all the same.
        ensure_error();
        return false;
    }
    if (static_cast<size_t>(given) > sig.count) return too_many_positional(sig, given);
    for (Py_ssize_t i = 0; i < given; ++i) slots[i] = PyTuple_GetItem(args, i);

    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // PyDict_Next walks the dict in insertion order, so the first bad keyword in the call is
        // the one reported.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!bind_keyword(sig, key, value, slots)) return false;
        }
    }
    return all_required(sig, slots);
}

bool bind_fast_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         PyObject** slots) {
    for (size_t i = 0; i < sig.count; ++i) slots[i] = nullptr;
    if (static_cast<size_t>(nargs) > sig.count) return too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];

    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_Size(kwnames);
        if (keywords < 0) {
            ensure_error();
            return false;
        }
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            PyObject* key = PyTuple_GetItem(kwnames, i);
            if (key == nullptr) {
                ensure_error();
                return false;
            }
            // In the fast convention the keyword values follow the positional ones in `args`, so
            // the i-th name's value is at nargs + i.
            if (!bind_keyword(sig, key, args[nargs + i], slots)) return false;
        }
    }
    return all_required(sig, slots);
}

bool to_u32(PyObject* obj, uint32_t& out) {
    unsigned long value = 0;
    if (!to_unsigned(obj, 0xFFFFFFFFul, value)) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

bool to_u16(PyObject* obj, uint16_t& out) {
    unsigned long value = 0;
    // For example, 65536 channels raises OverflowError, and so does -1, which compares as the
    // largest unsigned long.
    if (!to_unsigned(obj, 0xFFFFul, value)) return false;
    out = static_cast<uint16_t>(value);
    return true;
}

}  // namespace pcmflux::py
