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

// Interns the names these calls use ("np", the dtype keyword), once at load.
int intern_numpy_call_names() noexcept;

}  // namespace vardex
