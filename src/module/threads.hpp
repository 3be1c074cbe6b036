// How the binding stands with the interpreter while the engine builds a
// coefficient table.
#pragma once

#include <Python.h>

namespace pcmflux::py {

// Designing a table takes up to a few milliseconds and may wait for the
// registry's lock while another thread designs one. Under the interpreter
// lock that wait is part of the bargain: only one thread runs Python at a
// time anyway. A free-threaded interpreter has no such lock, but it stops
// every attached thread now and then (for its garbage collector, for
// instance), and would wait on a thread that sits in the registry; so there
// the thread detaches for the design. The guard restores the thread state on
// every way out, exceptions included.
class DesignWithoutInterpreter {
public:
#ifdef Py_GIL_DISABLED
    DesignWithoutInterpreter() : saved_(PyEval_SaveThread()) {}
    ~DesignWithoutInterpreter() { PyEval_RestoreThread(saved_); }
#else
    DesignWithoutInterpreter() = default;
#endif
    DesignWithoutInterpreter(const DesignWithoutInterpreter&) = delete;
    DesignWithoutInterpreter& operator=(const DesignWithoutInterpreter&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyThreadState* saved_;
#endif
};

}  // namespace pcmflux::py
