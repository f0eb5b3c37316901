// The instance sizes of NumPy's types as the headers this module is compiled
// against declare them, every field included. Kept apart from the import of
// NumPy's array interface, whose version check must not rise with them.
#define NPY_TARGET_VERSION NPY_API_VERSION
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#define PY_ARRAY_UNIQUE_SYMBOL vardex_sizes_ARRAY_API
#define PY_UFUNC_UNIQUE_SYMBOL vardex_sizes_UFUNC_API
#include "numpy_sizes.hpp"

#include <Python.h>
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

namespace vardex {

const numpy_struct_sizes numpy_sizes = {
    sizeof(PyArray_Descr),        sizeof(PyArrayIterObject), sizeof(PyArrayMultiIterObject),
    sizeof(PyArrayObject_fields), sizeof(PyUFuncObject),
};

}  // namespace vardex
