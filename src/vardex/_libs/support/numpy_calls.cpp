// Calls into NumPy through the module global `np`.
#include "numpy_calls.hpp"

#include "load_bindings.hpp"
#include "module_frame.hpp"
#include "ref.hpp"

namespace vardex {

namespace {
// The interned "np", replaced at each load; every lookup of the NumPy module global and the
// load-time record go through it.
PyObject *np_name;
PyObject *dtype_keyword;  // ("dtype",)
load_binding loaded_numpy;

// The recorded attributes, in the order of their numpy_use bits.
constexpr int attribute_count = 4;
const char *const attribute_text[attribute_count] = {"empty", "int64", "intp", "arange"};
// Interned from attribute_text, index for index: bit i of a numpy_use mask names entry i, so
// uses_int64 (2, bit 1) means "int64".
PyObject *attribute_name[attribute_count];
load_binding loaded_attribute[attribute_count];

// The value under `name` in a plain module's dict (borrowed), else null.
PyObject *module_entry(PyObject *module, PyObject *name) noexcept {
    // Only an exact module's dict is read, so no module subclass's attribute hooks are consulted.
    if (!PyModule_CheckExact(module)) return nullptr;
    PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    // A failed lookup is cleared, so callers get null both for an absent name and for an error,
    // with nothing left pending.
    if (!value) PyErr_Clear();
    return value;
}
}  // namespace

void remember_numpy() noexcept {
    record_load_binding(loaded_numpy, np_name);
    PyObject *np = loaded_numpy.object.get();
    for (int i = 0; i < attribute_count; ++i)
        record_bound_value(loaded_attribute[i], np ? module_entry(np, attribute_name[i]) : nullptr);
}

bool numpy_as_loaded(unsigned uses) noexcept {
    if (!still_as_bound(loaded_numpy)) return false;
    PyObject *np = loaded_numpy.object.get();
    for (int i = 0; i < attribute_count; ++i) {
        // Attributes outside `uses` are not compared; the default mask 3 checks "empty" and
        // "int64" only.
        if (!(uses & (1u << i))) continue;
        if (!is_as_bound(module_entry(np, attribute_name[i]), loaded_attribute[i])) return false;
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
    // One positional argument, `size`; dtype_keyword names the second slot, so the call reads
    // callee(size, dtype=dtype).
    return call_object(callee, args, 1, dtype_keyword);
}

int intern_numpy_call_names() noexcept {
    if (intern_names(attribute_name, attribute_text, attribute_count) < 0) return -1;
    PyObject *name = PyUnicode_InternFromString("np");
    PyObject *dtype = PyUnicode_InternFromString("dtype");
    PyObject *keyword = dtype ? PyTuple_Pack(1, dtype) : nullptr;
    Py_XDECREF(dtype);
    // Both objects are made before either slot changes, so a failure leaves np_name and
    // dtype_keyword as an earlier load set them.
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
