// Instance sizes of NumPy's types from the headers compiled against.
#pragma once

#include <Python.h>

namespace vardex {

struct numpy_struct_sizes {
    Py_ssize_t dtype, flatiter, broadcast, ndarray, ufunc;
};

extern const numpy_struct_sizes numpy_sizes;

}  // namespace vardex
