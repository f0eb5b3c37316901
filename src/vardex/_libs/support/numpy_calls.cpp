// Calls into NumPy through the module global `np`.
#include "numpy_calls.hpp"

#include "ref.hpp"

namespace vardex {

namespace {
PyObject *np_name, *empty_name, *int64_name;
PyObject *dtype_keyword;  // ("dtype",)
state_ref loaded_numpy, loaded_empty, loaded_int64;

// The value under `name` in a plain module's dict (borrowed), else null.
PyObject *module_entry(PyObject *module, PyObject *name) noexcept {
    if (!PyModule_CheckExact(module)) return nullptr;
    PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (!value) PyErr_Clear();
    return value;
}
}  // namespace

void remember_numpy() noexcept {
    global_site site;
    ref np = ref::steal(lookup_module_global(site, np_name));
    if (!np) {
        PyErr_Clear();
        return;
    }
    loaded_empty = ref::borrow(module_entry(np.get(), empty_name));
    loaded_int64 = ref::borrow(module_entry(np.get(), int64_name));
    loaded_numpy = std::move(np);
}

bool numpy_as_loaded(global_site &site) noexcept {
    ref np = ref::steal(lookup_module_global(site, np_name));
    if (!np) {
        PyErr_Clear();
        return false;
    }
    return loaded_empty && loaded_int64 && np.get() == loaded_numpy.get() &&
           module_entry(np.get(), empty_name) == loaded_empty.get() &&
           module_entry(np.get(), int64_name) == loaded_int64.get();
}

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
    for (auto *slot : {&empty_name, &int64_name}) {
        PyObject *text = PyUnicode_InternFromString(slot == &empty_name ? "empty" : "int64");
        if (!text) return -1;
        Py_XSETREF(*slot, text);
    }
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
