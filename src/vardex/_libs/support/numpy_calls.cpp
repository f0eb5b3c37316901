// Calls into NumPy through the module global `np`.
#include "numpy_calls.hpp"

#include "ref.hpp"

namespace vardex {

namespace {
PyObject *np_name;
PyObject *dtype_keyword;  // ("dtype",)
}  // namespace

PyObject *numpy_attribute(global_site &site, PyObject *name) noexcept {
    ref np = ref::steal(lookup_module_global(site, np_name));
    return np ? PyObject_GetAttr(np.get(), name) : nullptr;
}

PyObject *numpy_allocate(global_site &site, PyObject *function, PyObject *size,
                         PyObject *dtype) noexcept {
    ref callee = ref::steal(numpy_attribute(site, function));
    return callee ? call_sized(callee.get(), size, dtype) : nullptr;
}

PyObject *call_sized(PyObject *callee, PyObject *size, PyObject *dtype) noexcept {
    PyObject *args[2] = {size, dtype};
    return call_object(callee, args, 1, dtype_keyword);
}

int intern_numpy_call_names() noexcept {
    PyObject *name = PyUnicode_InternFromString("np");
    PyObject *dtype = PyUnicode_InternFromString("dtype");
    PyObject *keyword = dtype ? PyTuple_Pack(1, dtype) : nullptr;
    Py_XDECREF(dtype);
    if (!name || !keyword) {
        Py_XDECREF(name);
        Py_XDECREF(keyword);
        return -1;
    }
    Py_XSETREF(np_name, name);
    Py_XSETREF(dtype_keyword, keyword);
    return 0;
}

}  // namespace vardex
