// The Converter class.
#pragma once

#include <Python.h>

namespace pcmflux::py {

// The Converter type object, created on first use and cached for the life of
// the process (borrowed reference). Null with an exception set on failure.
PyObject* converter_type();

}  // namespace pcmflux::py
