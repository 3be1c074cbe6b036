// Binding call arguments to parameters and converting integers, shared by
// every Python-callable of the module.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace pcmflux::py {

struct Signature {
    const char* full_name;     // "prewarm()", "Converter.__new__()", ...
    const char* const* names;  // parameter names, in order
    size_t count;
    size_t required;           // the first `required` parameters
};

// Puts each argument into its parameter's slot (borrowed references; null
// for a parameter not passed). On failure raises TypeError and returns false.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);
// The same for the fast calling convention: `nargs` positional arguments,
// then one value per name in the tuple kwnames (or null).
bool bind_fast_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         PyObject** slots);

// Integer conversion: any int or __index__ object within the target's
// unsigned range. Errors are left for reword_argument_error().
bool to_u32(PyObject* obj, uint32_t& out);
bool to_u16(PyObject* obj, uint16_t& out);

}  // namespace pcmflux::py
