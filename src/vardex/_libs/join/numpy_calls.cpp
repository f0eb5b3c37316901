// Allocations through the module global `np`.
#include "numpy_calls.hpp"

#include "arguments.hpp"
#include "ref.hpp"

namespace vardex::join {

namespace {

PyObject *np_name, *empty_name, *int64_name, *intp_name, *arange_name;
// The keyword-names tuple for the calls below: the last argument passed is bound to `dtype`.
PyObject *dtype_keyword;  // ("dtype",)
// Lookup sites, one each for the `empty`, dtype and `arange` reads of `np`.
global_site empty_site, dtype_site, arange_site;

// np.<attribute>, np looked up anew.
PyObject *numpy_attribute(global_site &site, PyObject *attribute) noexcept {
    // `np` is fetched from the module globals at every call, so a rebinding of `np` takes effect
    // on the next allocation.
    ref np = ref::steal(lookup_module_global(site, np_name));
    return np ? PyObject_GetAttr(np.get(), attribute) : nullptr;
}

}  // namespace

PyObject *numpy_empty_as(Py_ssize_t length, PyObject *dtype) noexcept {
    ref empty = ref::steal(numpy_attribute(empty_site, empty_name));
    // The length is boxed only if `empty` was found, so one null test covers both failures.
    ref size = ref::steal(empty ? PyLong_FromSsize_t(length) : nullptr);
    if (!size) return nullptr;
    PyObject *args[2] = {size.get(), dtype};
    // One positional argument (the size), then the dtype passed under the `dtype` keyword.
    return call_object(empty.get(), args, 1, dtype_keyword);
}

namespace {

PyObject *numpy_empty_named(Py_ssize_t length, PyObject *dtype_name) noexcept {
    ref empty = ref::steal(numpy_attribute(empty_site, empty_name));
    if (!empty) return nullptr;
    ref dtype = ref::steal(numpy_attribute(dtype_site, dtype_name));
    // The length is converted only once the dtype attribute was read.
    ref size = ref::steal(dtype ? PyLong_FromSsize_t(length) : nullptr);
    if (!size) return nullptr;
    PyObject *args[2] = {size.get(), dtype.get()};
    return call_object(empty.get(), args, 1, dtype_keyword);
}

}  // namespace

PyObject *numpy_empty_int64(Py_ssize_t length) noexcept {
    return numpy_empty_named(length, int64_name);
}

PyObject *numpy_empty_intp(Py_ssize_t length) noexcept {
    return numpy_empty_named(length, intp_name);
}

PyObject *numpy_arange(Py_ssize_t length) noexcept {
    ref arange = ref::steal(numpy_attribute(arange_site, arange_name));
    ref size = ref::steal(arange ? PyLong_FromSsize_t(length) : nullptr);
    if (!size) return nullptr;
    PyObject *args[1] = {size.get()};
    return call_object(arange.get(), args, 1);
}

int intern_numpy_names() noexcept {
    struct {
        PyObject *&slot;
        const char *text;
    } names[] = {{np_name, "np"},
                 {empty_name, "empty"},
                 {int64_name, "int64"},
                 {intp_name, "intp"},
                 {arange_name, "arange"}};
    for (auto &n : names) {
        PyObject *name = PyUnicode_InternFromString(n.text);
        if (!name) return -1;
        // Py_XSETREF drops any name from an earlier run, so interning again replaces the slot
        // without a leak.
        Py_XSETREF(n.slot, name);
    }
    PyObject *dtype = PyUnicode_InternFromString("dtype");
    if (!dtype) return -1;
    PyObject *keyword = PyTuple_Pack(1, dtype);
    // PyTuple_Pack takes its own reference to the string, so the local one is released whether or
    // not the pack succeeded.
    Py_DECREF(dtype);
    if (!keyword) return -1;
    // Set only after the tuple exists; on failure the earlier tuple, if any, stays in place.
    Py_XSETREF(dtype_keyword, keyword);
    return 0;
}

}  // namespace vardex::join
