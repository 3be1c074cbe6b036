// How failures reach Python: the shared error conventions of every entry
// point. Each helper leaves exactly one exception set.
#pragma once

#include <Python.h>

namespace pcmflux::py {

// Makes sure an exception is set after an interpreter call reported failure.
void ensure_error();

// `str(obj)`, or "<unprintable T object>" after reporting the failure as
// unraisable. Always returns a new reference, or null on exhaustion.
PyObject* str_or_unprintable(PyObject* obj);

// TypeError "'{qualname}' object cannot be converted to '{target}'".
void raise_type_mismatch(PyObject* value, const char* target);

// Rewords the pending conversion error of argument `name`: an exact
// TypeError gains the prefix "argument '{name}': "; anything else passes.
void reword_argument_error(const char* name);

// Ends the call with PanicException(message): an internal invariant broke.
void raise_panic(const char* message);

// A result object could not be created: print the pending error and panic
// with "Python API call failed". Returns null for convenience.
PyObject* result_creation_failed();

}  // namespace pcmflux::py
