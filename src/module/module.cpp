// The pcmflux extension module: initialisation, attributes, prewarm and
// table_count.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "../kernels/kernels.hpp"
#include "../tables/registry.hpp"
#include "arguments.hpp"
#include "converter_type.hpp"
#include "errors.hpp"
#include "threads.hpp"

namespace pcmflux::py {

namespace {

constexpr const char* kVersion = "0.1.0-alpha.2";

// The module keeps process-wide statics (its own object, the type, the
// registry) and so can serve only one interpreter; the first one to import
// it is recorded here. The module object is set once; an atomic, so that
// threads importing at once on an interpreter without a GIL agree on it.
std::atomic<int64_t> g_interpreter_id{-1};
std::atomic<PyObject*> g_module{nullptr};

PyObject* make_count(size_t count) {
    PyObject* result = PyLong_FromUnsignedLongLong(count);
    return result != nullptr ? result : result_creation_failed();
}

// Reports a C++ failure of the engine or registry as a Python exception.
void raise_from_current_exception() {
    try {
        throw;
    } catch (const InternalError& e) {
        raise_panic(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown internal failure");
    }
}

bool convert_pairs(PyObject* pairs, std::vector<std::pair<uint32_t, uint32_t>>& out) {
    if (PyUnicode_Check(pairs)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return false;
    }
    if (!PySequence_Check(pairs)) {
        raise_type_mismatch(pairs, "Sequence");
        return false;
    }
    const Py_ssize_t hint = PySequence_Size(pairs);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        try {
            out.reserve(static_cast<size_t>(hint));
        } catch (const std::exception&) {
            // Only a hint: a sequence that lies about its size must not fail.
        }
    }
    PyObject* iterator = PyObject_GetIter(pairs);
    if (iterator == nullptr) {
        ensure_error();
        return false;
    }
    bool ok = true;
    while (PyObject* item = PyIter_Next(iterator)) {
        uint32_t in_rate = 0, out_rate = 0;
        if (!PyTuple_Check(item)) {
            raise_type_mismatch(item, "PyTuple");
            ok = false;
        } else if (const Py_ssize_t size = PyTuple_Size(item); size != 2) {
            PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
            ok = false;
        } else {
            ok = to_u32(PyTuple_GetItem(item, 0), in_rate) && to_u32(PyTuple_GetItem(item, 1), out_rate);
        }
        Py_DECREF(item);
        if (!ok) break;
        try {
            out.emplace_back(in_rate, out_rate);
        } catch (const std::exception&) {
            PyErr_NoMemory();
            ok = false;
            break;
        }
    }
    Py_DECREF(iterator);
    return ok && !PyErr_Occurred();
}

PyObject* prewarm(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    static const char* const kNames[] = {"pairs"};
    static const Signature kSignature{"prewarm()", kNames, 1, 1};
    PyObject* slots[1];
    if (!bind_arguments(kSignature, args, kwargs, slots)) return nullptr;

    // Every pair is converted before anything is built, so a bad entry
    // anywhere leaves the registry untouched.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    if (!convert_pairs(slots[0], pairs)) {
        reword_argument_error("pairs");
        return nullptr;
    }
    size_t count = 0;
    try {
        for (const auto& [in_rate, out_rate] : pairs) {
            if (in_rate == out_rate || in_rate == 0 || out_rate == 0) continue;
            const uint32_t g = gcd(in_rate, out_rate);
            const uint32_t up = out_rate / g, down = in_rate / g;
            try {
                [[maybe_unused]] const DesignWithoutInterpreter detached;
                const kernels::KernelSet& active = kernels::active();
                tables::get(up, down, active.lanes, kernels::tuning().lane_parts(active.path));
            } catch (const std::bad_alloc&) {
                PyErr_Format(PyExc_MemoryError, "not enough memory for the coefficient table of %u Hz to %u Hz",
                             in_rate, out_rate);
                return nullptr;
            }
        }
        count = tables::table_count();
    } catch (...) {
        raise_from_current_exception();
        return nullptr;
    }
    return make_count(count);
}

PyObject* table_count(PyObject* /*module*/, PyObject* /*unused*/) {
    size_t count = 0;
    try {
        count = tables::table_count();
    } catch (...) {
        raise_from_current_exception();
        return nullptr;
    }
    return make_count(count);
}

PyMethodDef g_prewarm_def = {
    "prewarm",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(prewarm)),
    METH_VARARGS | METH_KEYWORDS,
    "prewarm(pairs)\n--\n\n"
    "Build coefficient tables ahead of time.\n\n"
    "Call this from the forkserver parent during preload: the tables are then\n"
    "inherited copy-on-write by every agent and, being immutable, are never\n"
    "dirtied \xE2\x80\x94 so they cost zero per-agent private memory.",
};

PyMethodDef g_table_count_def = {
    "table_count",
    table_count,
    METH_NOARGS,
    "table_count()\n--\n\n",
};

// Adds `value` under `name` and appends the name to the module's __all__.
bool add_attribute(PyObject* module, PyObject* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return result_creation_failed(), false;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            ensure_error();
            return false;
        }
    }
    if (!PyList_Check(all)) {
        raise_type_mismatch(all, "PyList");
        Py_DECREF(all);
        return false;
    }
    const int appended = PyList_Append(all, name);
    Py_DECREF(all);
    if (appended < 0) {
        PyErr_Clear();
        raise_panic("could not append to the module's __all__");
        return false;
    }
    if (PyObject_SetAttr(module, name, value) < 0) {
        ensure_error();
        return false;
    }
    return true;
}

bool add_attribute(PyObject* module, const char* name, PyObject* value) {
    PyObject* key = PyUnicode_FromString(name);
    if (key == nullptr) return result_creation_failed(), false;
    const bool ok = add_attribute(module, key, value);
    Py_DECREF(key);
    return ok;
}

bool add_function(PyObject* module, PyMethodDef* def) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return ensure_error(), false;
    PyObject* function = PyCMethod_New(def, module, module_name, nullptr);
    Py_DECREF(module_name);
    if (function == nullptr) return ensure_error(), false;
    PyObject* name = PyObject_GetAttrString(function, "__name__");
    bool ok = false;
    if (name == nullptr) {
        ensure_error();
    } else if (!PyUnicode_Check(name)) {
        raise_type_mismatch(name, "PyString");
    } else {
        ok = add_attribute(module, name, function);
    }
    Py_XDECREF(name);
    Py_DECREF(function);
    return ok;
}

bool module_body(PyObject* module) {
    PyObject* type = converter_type();
    if (type == nullptr) return false;
    if (!add_attribute(module, "Converter", type)) return false;
    if (!add_function(module, &g_prewarm_def)) return false;
    if (!add_function(module, &g_table_count_def)) return false;
    PyObject* version = PyUnicode_FromString(kVersion);
    if (version == nullptr) return result_creation_failed(), false;
    const bool ok = add_attribute(module, "__version__", version);
    Py_DECREF(version);
    return ok;
}

// The first interpreter to import the module owns it; any other gets an
// ImportError.
bool claim_interpreter() {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        ensure_error();
        return false;
    }
    int64_t recorded = -1;
    if (!g_interpreter_id.compare_exchange_strong(recorded, id) && recorded != id) {
        PyErr_SetString(PyExc_ImportError,
                        "pcmflux does not support subinterpreters: it is already loaded in another interpreter "
                        "of this process");
        return false;
    }
    return true;
}

// Keeps `module` (filled in) for every later import, with a reference of
// its own, unless another thread kept one first; returns the kept one
// (borrowed).
PyObject* keep_module(PyObject* module) {
    PyObject* stored = nullptr;
    if (g_module.compare_exchange_strong(stored, module)) {
        Py_INCREF(module);
        return module;
    }
    return stored;
}

#ifdef Py_TARGET_ABI3T
// One module file for free-threaded and GIL interpreters alike (3.15 on): no
// module definition struct there, only slots that the interpreter reads.
// Creation hands back the module of an earlier import, as the other builds'
// initialisation does; execution fills in a new one.
PyObject* create_module(PyObject* spec, void* /*unused*/) {
    if (!claim_interpreter()) return nullptr;
    if (PyObject* module = g_module.load()) {
        Py_INCREF(module);
        return module;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return ensure_error(), nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) ensure_error();
    return module;
}

int exec_module(PyObject* module) {
    if (module == g_module.load()) return 0;
    // The kernel path is chosen here, once, from the CPU's features.
    pcmflux::kernels::active();
    if (PyModule_SetDocString(module, "") < 0 || !module_body(module)) {
        ensure_error();
        return -1;
    }
    keep_module(module);
    return 0;
}

PyABIInfo_VAR(g_abi_info);

PySlot g_slots[] = {
    PySlot_PTR(Py_mod_abi, &g_abi_info),
    PySlot_PTR(Py_mod_name, "pcmflux"),
    PySlot_PTR(Py_mod_create, reinterpret_cast<void*>(create_module)),
    PySlot_PTR(Py_mod_exec, reinterpret_cast<void*>(exec_module)),
    // Nothing here relies on the GIL (see the free-threaded note below).
    PySlot_PTR(Py_mod_gil, Py_MOD_GIL_NOT_USED),
    PySlot_PTR(Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED),
    PySlot_END,
};
#else
PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "pcmflux",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
#endif

}  // namespace

}  // namespace pcmflux::py

#ifdef Py_TARGET_ABI3T
PyMODEXPORT_FUNC PyModExport_pcmflux(void) { return pcmflux::py::g_slots; }
#else
PyMODINIT_FUNC PyInit_pcmflux(void) {
    using namespace pcmflux::py;
    if (!claim_interpreter()) return nullptr;
    if (PyObject* module = g_module.load()) {
        Py_INCREF(module);
        return module;
    }
    // The kernel path is chosen here, once, from the CPU's features.
    pcmflux::kernels::active();
    PyObject* module = PyModule_Create2(&g_definition, 3);
    if (module == nullptr) {
        ensure_error();
        return nullptr;
    }
#ifdef Py_GIL_DISABLED
    // Nothing here relies on the GIL: the borrow flag is atomic, the registry
    // has its own lock, and the statics are set once. Without this the
    // interpreter would switch the GIL back on for the whole process.
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        ensure_error();
        return nullptr;
    }
#endif
    if (!module_body(module)) {
        Py_DECREF(module);
        ensure_error();
        return nullptr;
    }
    PyObject* kept = keep_module(module);
    Py_INCREF(kept);
    Py_DECREF(module);
    return kept;
}
#endif
