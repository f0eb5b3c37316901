// Allocations through the module global `np`, looked up at every use.
#pragma once

#include <Python.h>

namespace vardex::join {

// np.empty(length, dtype=np.int64) and np.empty(length, dtype=np.intp).
PyObject *numpy_empty_int64(Py_ssize_t length) noexcept;
PyObject *numpy_empty_intp(Py_ssize_t length) noexcept;
// np.empty(length, dtype=dtype).
PyObject *numpy_empty_as(Py_ssize_t length, PyObject *dtype) noexcept;
// np.arange(length).
PyObject *numpy_arange(Py_ssize_t length) noexcept;

int intern_numpy_names() noexcept;

}  // namespace vardex::join
