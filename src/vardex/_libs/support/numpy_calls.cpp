// Calls into NumPy through the module global `np`.
#include "numpy_calls.hpp"

#include "module_frame.hpp"
#include "ref.hpp"

namespace vardex {

namespace {
PyObject *np_name;
PyObject *dtype_keyword;  // ("dtype",)
state_ref loaded_numpy;

// The recorded attributes, in the order of their numpy_use bits.
constexpr int attribute_count = 4;
const char *const attribute_text[attribute_count] = {"empty", "int64", "intp", "arange"};
PyObject *attribute_name[attribute_count];
state_ref loaded_attribute[attribute_count];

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
    for (int i = 0; i < attribute_count; ++i)
        loaded_attribute[i] = ref::borrow(module_entry(np.get(), attribute_name[i]));
    loaded_numpy = std::move(np);
}

bool numpy_as_loaded(global_site &site, unsigned uses) noexcept {
    ref np = ref::steal(lookup_module_global(site, np_name));
    if (!np) {
        PyErr_Clear();
        return false;
    }
    if (np.get() != loaded_numpy.get()) return false;
    for (int i = 0; i < attribute_count; ++i) {
        if (!(uses & (1u << i))) continue;
        if (!loaded_attribute[i] ||
            module_entry(np.get(), attribute_name[i]) != loaded_attribute[i].get())
            return false;
    }
    return true;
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
    if (intern_names(attribute_name, attribute_text, attribute_count) < 0) return -1;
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
