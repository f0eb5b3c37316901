// Calls into NumPy through the module global `np`, looked up at every use.
#pragma once

#include <Python.h>

#include "arguments.hpp"

namespace vardex {

// np.<name>, with np looked up anew through `site`.
PyObject *numpy_attribute(global_site &site, PyObject *name) noexcept;

// np.<function>(size, dtype=dtype): np looked up through `site`, `size` and
// `dtype` passed as they are.
PyObject *numpy_allocate(global_site &site, PyObject *function, PyObject *size,
                         PyObject *dtype) noexcept;

// callee(size, dtype=dtype), `size` and `dtype` passed as they are.
PyObject *call_sized(PyObject *callee, PyObject *size, PyObject *dtype) noexcept;

// The attributes of np a call past NumPy's Python-level entries may rest on.
enum numpy_use : unsigned {
    uses_empty = 1,
    uses_int64 = 2,
    uses_intp = 4,
    uses_arange = 8,
};

// Records the module global `np` as the load has just bound it, with the
// `empty`, `int64`, `intp` and `arange` its dict holds: the one record of
// load-time NumPy objects for every road that bypasses them.
void remember_numpy() noexcept;

// Whether the namespace's `np` is still the module recorded at load, a plain
// module whose dict holds the same objects under each name in `uses` (by
// default `empty` and `int64`): an allocation through it then runs NumPy's
// own code and nothing of a caller's. Called with no exception pending; never
// raises and runs no Python-level code.
bool numpy_as_loaded(unsigned uses = uses_empty | uses_int64) noexcept;

// Interns the names these calls use ("np", the recorded attributes, the dtype
// keyword), once at load.
int intern_numpy_call_names() noexcept;

}  // namespace vardex
