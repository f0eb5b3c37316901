// Allocations through the module global `np`, looked up at every use.
#pragma once

#include <Python.h>

#include "ref.hpp"
#include "typed_view.hpp"

namespace vardex::join {

// np.empty(length, dtype=np.int64) and np.empty(length, dtype=np.intp).
PyObject *numpy_empty_int64(Py_ssize_t length) noexcept;
PyObject *numpy_empty_intp(Py_ssize_t length) noexcept;
// np.empty(length, dtype=dtype).
PyObject *numpy_empty_as(Py_ssize_t length, PyObject *dtype) noexcept;
// np.empty(length, dtype=np.int64), checked to be an array and taken as a
// writable int64 view. A rebound np may hand back a shorter array: what that
// means is each caller's to decide from view.length().
int allocate_int64(Py_ssize_t length, ref &array, typed_view &view) noexcept;
// np.arange(length).
PyObject *numpy_arange(Py_ssize_t length) noexcept;

int intern_numpy_names() noexcept;

}  // namespace vardex::join
