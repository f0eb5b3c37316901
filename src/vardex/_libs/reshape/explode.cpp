// explode: each list-like element of an object array becomes several rows.
#include "arguments.hpp"
#include "entry.hpp"
#include "module_frame.hpp"
#include "numpy_calls.hpp"
#include "reshape.hpp"
#include "typed_view.hpp"

namespace vardex::reshape {

list_like_function c_is_list_like = nullptr;

namespace {

PyObject *zeros_name, *empty_name, *nan_name, *sum_name, *int64_text, *object_text;
global_site zeros_site, empty_site, nan_site;

const char explode_doc[] =
    "\n    transform array list-likes to long form\n    preserve non-list entries\n\n"
    "    Parameters\n    ----------\n    values : object ndarray\n\n    Returns\n    -------\n"
    "    tuple(values, counts)\n    ";

// Item j of a list-like: straight from the storage of an exact list or tuple
// (bounded by its current size), else the sequence item operation, else v[j].
PyObject *item_of(PyObject *v, Py_ssize_t j) noexcept {
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        Py_ssize_t size = PyList_CheckExact(v) ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
        if (j >= size) return nullptr;  // shrunk since its length was read
        PyObject *item = PyList_CheckExact(v) ? PyList_GET_ITEM(v, j) : PyTuple_GET_ITEM(v, j);
        Py_INCREF(item);
        return item;
    }
    PySequenceMethods *sequence = Py_TYPE(v)->tp_as_sequence;
    if (sequence && sequence->sq_item) return sequence->sq_item(v, j);
    ref index = ref::steal(PyLong_FromSsize_t(j));
    return index ? PyObject_GetItem(v, index.get()) : nullptr;
}

// The two passes disagree (an element's length or list-likeness changed
// between them): the rows counted are not the rows found.
PyObject *rows_changed(int line) noexcept {
    PyErr_SetString(PyExc_RuntimeError,
                    "explode: an element changed its length between counting and filling");
    return fail_at("explode", line);
}

// Stores a new reference to `value` at result[at]; the slot's previous object
// is released last, since releasing may run code.
void store(const strided<object_tag> &result, Py_ssize_t at, PyObject *value) noexcept {
    PyObject *old = result[at];
    Py_INCREF(value);
    result.set(at, value);
    Py_XDECREF(old);
}

// The element values[i] as a new reference (an empty slot reads as None).
ref element(const strided<object_tag> &values, Py_ssize_t i) noexcept {
    PyObject *v = values[i];
    return ref::borrow(v ? v : Py_None);
}

// c_is_list_like(v, 0), with an error it leaves pending reported as failure.
int list_like(PyObject *v) noexcept {
    int answer = c_is_list_like(v, 0);
    return PyErr_Occurred() ? -1 : answer != 0;
}

PyObject *explode(PyObject *, PyObject *values_arg) noexcept {
    constexpr const char *name = "explode";
    // A refused argument type adds no traceback entry of the function.
    if (check_array_argument(values_arg, "values") < 0) return nullptr;
    typed_view values_view;
    if (take_array_view(values_arg, element_info_of<object_tag>, false, values_view) < 0)
        return fail_at(name, trace_lines::explode);
    const Py_ssize_t n = PyObject_Length(values_arg);
    if (n < 0) return fail_at(name, trace_lines::explode_length);
    // An array subclass may claim more rows than its buffer holds.
    if (n > values_view.length()) {
        raise_out_of_bounds(0);
        return fail_at(name, trace_lines::explode_length);
    }
    ref size = ref::steal(PyLong_FromSsize_t(n));
    ref counts =
        ref::steal(size ? numpy_allocate(zeros_site, zeros_name, size.get(), int64_text) : nullptr);
    typed_view counts_view;
    if (!counts || check_array_value(counts.get()) < 0 ||
        take_array_view(counts.get(), element_info_of<int64_tag>, true, counts_view) < 0)
        return fail_at(name, trace_lines::explode_counts);
    if (counts_view.length() < n) {
        raise_out_of_bounds(0);
        return fail_at(name, trace_lines::explode_counts);
    }
    const strided<object_tag> values(values_view);
    const strided<int64_tag> count_of(counts_view);

    for (Py_ssize_t i = 0; i < n; ++i) {
        ref v = element(values, i);
        int is_list = list_like(v.get());
        if (is_list < 0) return fail_at(name, trace_lines::explode_count_length);
        Py_ssize_t add = 1;
        if (is_list) {
            Py_ssize_t length = PyObject_Length(v.get());
            if (length < 0) return fail_at(name, trace_lines::explode_count_length);
            if (length != 0) {
                add = PyObject_Length(v.get());
                if (add < 0) return fail_at(name, trace_lines::explode_count_length_again);
            }
        }
        count_of.set(i, count_of[i] + add);
    }

    ref sum = ref::steal(PyObject_GetAttr(counts.get(), sum_name));
    ref total = ref::steal(sum ? call_object(sum.get(), nullptr, 0) : nullptr);
    ref result = ref::steal(total ? numpy_allocate(empty_site, empty_name, total.get(), object_text)
                                  : nullptr);
    typed_view result_view;
    if (!result || check_array_value(result.get()) < 0 ||
        take_array_view(result.get(), element_info_of<object_tag>, true, result_view) < 0)
        return fail_at(name, trace_lines::explode_result);
    const strided<object_tag> out(result_view);
    const Py_ssize_t capacity = result_view.length();

    // Each element must yield the rows counted for it, not merely the same
    // rows in all: the counts go back beside the rows and line them up with
    // the elements.
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        ref v = element(values, i);
        int is_list = list_like(v.get());
        if (is_list < 0) return fail_at(name, trace_lines::explode_fill_length);
        if (!is_list) {
            if (count >= capacity || count_of[i] != 1)
                return rows_changed(trace_lines::explode_item);
            store(out, count++, v.get());
            continue;
        }
        Py_ssize_t length = PyObject_Length(v.get());
        if (length < 0) return fail_at(name, trace_lines::explode_fill_length);
        if (length == 0) {
            ref nan = ref::steal(numpy_attribute(nan_site, nan_name));
            if (!nan) return fail_at(name, trace_lines::explode_nan);
            if (count >= capacity || count_of[i] != 1)
                return rows_changed(trace_lines::explode_nan);
            store(out, count++, nan.get());
            continue;
        }
        length = PyObject_Length(v.get());
        if (length < 0) return fail_at(name, trace_lines::explode_fill_length_again);
        if (length != count_of[i]) return rows_changed(trace_lines::explode_item);
        for (Py_ssize_t j = 0; j < length; ++j) {
            ref item = ref::steal(item_of(v.get(), j));
            if (!item)
                return PyErr_Occurred() ? fail_at(name, trace_lines::explode_item)
                                        : rows_changed(trace_lines::explode_item);
            if (count >= capacity) return rows_changed(trace_lines::explode_item);
            store(out, count++, item.get());
        }
    }
    if (count != capacity) return rows_changed(trace_lines::explode_item);
    PyObject *pair = PyTuple_Pack(2, result.get(), counts.get());
    return pair ? pair : fail_at(name, trace_lines::explode_tuple);
}

}  // namespace

PyMethodDef explode_def = {"explode", explode, METH_O, explode_doc};

int intern_explode_names() noexcept {
    if (intern_names({{zeros_name, "zeros"},
                      {empty_name, "empty"},
                      {nan_name, "nan"},
                      {sum_name, "sum"},
                      {int64_text, "int64"},
                      {object_text, "object"}}) < 0)
        return -1;
    return intern_numpy_call_names();
}

}  // namespace vardex::reshape
