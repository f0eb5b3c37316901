// The allocations of the join module, through the module global `np`.
#include "numpy_arrays.hpp"

#include "arguments.hpp"
#include "element_types.hpp"
#include "module_frame.hpp"
#include "numpy_calls.hpp"
#include "ref.hpp"

namespace vardex::join {

namespace {

// Interned attribute names, set by intern_numpy_names; each call below passes one to the `np`
// lookup.
PyObject *empty_name, *int64_name, *intp_name, *arange_name;
// Lookup sites for the module global `np`, one per kind of lookup.
global_site empty_site, dtype_site, arange_site;

// np.empty(length, dtype=np.<dtype_name>): np is looked up for each
// attribute, "empty" read before the dtype as the expression reads.
PyObject *numpy_empty_named(Py_ssize_t length, PyObject *dtype_name) noexcept {
    // "empty" is read before the dtype attribute, so a failure in either surfaces in the order the
    // Python expression would raise it.
    ref empty = ref::steal(numpy_attribute(empty_site, empty_name));
    if (!empty) return nullptr;
    ref dtype = ref::steal(numpy_attribute(dtype_site, dtype_name));
    if (!dtype) return nullptr;
    // The length is boxed only after both attributes are found; any failure returns nullptr with
    // the Python error left set.
    ref size = ref::steal(PyLong_FromSsize_t(length));
    return size ? call_sized(empty.get(), size.get(), dtype.get()) : nullptr;
}

}  // namespace

PyObject *numpy_empty_as(Py_ssize_t length, PyObject *dtype) noexcept {
    ref size = ref::steal(PyLong_FromSsize_t(length));
    // A failed length conversion skips the allocation and returns nullptr.
    return size ? numpy_allocate(empty_site, empty_name, size.get(), dtype) : nullptr;
}

PyObject *numpy_empty_int64(Py_ssize_t length) noexcept {
    return numpy_empty_named(length, int64_name);
}

PyObject *numpy_empty_intp(Py_ssize_t length) noexcept {
    return numpy_empty_named(length, intp_name);
}

// On success `array` owns the new array and `view` covers it; on failure the caller gets -1 with a
// Python error set.
int allocate_int64(Py_ssize_t length, ref &array, typed_view &view) noexcept {
    array = ref::steal(numpy_empty_int64(length));
    // The result of a rebound `np.empty` is checked to be an array before any view is taken of it.
    if (!array || check_array_value(array.get()) < 0) return -1;
    // The view is taken as writable (the `true` argument), since callers fill the indexers through
    // it.
    return take_array_view(array.get(), element_info_of<int64_tag>, true, view);
}

PyObject *numpy_arange(Py_ssize_t length) noexcept {
    ref arange = ref::steal(numpy_attribute(arange_site, arange_name));
    // Stealing nullptr leaves `size` empty, so this one test catches both a failed `arange` lookup
    // and a failed length conversion.
    ref size = ref::steal(arange ? PyLong_FromSsize_t(length) : nullptr);
    if (!size) return nullptr;
    PyObject *args[1] = {size.get()};
    return call_object(arange.get(), args, 1);
}

// Must run before any allocation above, since the calls use these names.
int intern_numpy_names() noexcept {
    if (intern_numpy_call_names() < 0) return -1;
    return intern_names({{empty_name, "empty"},
                         {int64_name, "int64"},
                         {intp_name, "intp"},
                         {arange_name, "arange"}});
}

}  // namespace vardex::join
