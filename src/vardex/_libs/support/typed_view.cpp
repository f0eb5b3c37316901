// Typed views (see typed_view.hpp): how a view is taken over an exporter's
// buffer or a view object's, given back, and compared; the checks of a
// buffer against the view asked for run in the order their errors take
// precedence.
#include "typed_view.hpp"

#include "arguments.hpp"
#include "buffer_holder.hpp"
#include "byte_span.hpp"

namespace vardex {

namespace {

void set_contiguous_strides(typed_view &v, Py_ssize_t itemsize) {
    Py_ssize_t stride = itemsize;
    for (int d = v.ndim - 1; d >= 0; --d) {
        v.strides[d] = stride;
        stride *= v.shape[d];
    }
}

int dimension_error(int expected, int got) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                 expected, got);
    return -1;
}

int item_size_error(Py_ssize_t itemsize, const element_info &type) {
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                 itemsize, itemsize > 1 ? "s" : "", type.name, (Py_ssize_t)type.size,
                 type.size > 1 ? "s" : "");
    return -1;
}

}  // namespace

typed_view &typed_view::operator=(typed_view &&other) noexcept {
    if (this != &other) {
        release();
        data = other.data;
        ndim = other.ndim;
        type = other.type;
        holder = other.holder;
        for (int d = 0; d < 2; ++d) {
            shape[d] = other.shape[d];
            strides[d] = other.strides[d];
        }
        other.holder = nullptr;
        other.data = nullptr;
        other.shape[0] = other.shape[1] = 0;
    }
    return *this;
}

void typed_view::release() noexcept {
    // A view's own share keeps its holder reachable: the collector never
    // clears a holder from under a view.
    VARDEX_ASSERT(!holder || holder->held);
    if (holder) release_holder(holder);
    holder = nullptr;
    data = nullptr;
    shape[0] = shape[1] = 0;
}

namespace {

// The empty view of None has neither data nor an element type.
byte_span view_span(const typed_view &v) noexcept {
    if (v.data == nullptr) return {};
    return span_of(v.data, v.ndim, v.shape, v.strides, v.type->size);
}

}  // namespace

bool views_overlap(const typed_view &a, const typed_view &b) noexcept {
    return spans_overlap(view_span(a), view_span(b));
}

void raise_out_of_bounds(int axis) noexcept {
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
}

// The checks run in the order their errors take precedence: dimensions,
// format, item size, direct access.
int take_view(PyObject *obj, const element_info &type, int ndim, bool writable,
              typed_view &out) noexcept {
    out.release();
    out.type = &type;
    out.ndim = ndim;
    if (obj == Py_None) return 0;

    if (is_view_object(obj)) {
        // A view object of this module over an alike type lends its view
        // without a new request.
        typed_view shared;
        int status = share_view_object(obj, type, shared);
        if (status < 0) return -1;
        if (status == 0) {
            if (shared.ndim != ndim) return dimension_error(ndim, shared.ndim);
            Py_ssize_t itemsize = shared.holder->buffer.itemsize;
            if ((size_t)itemsize != type.size) return item_size_error(itemsize, type);
            out = std::move(shared);
            return 0;
        }
    }

    buffer_holder *h = request_buffer(obj, writable);
    if (!h) return -1;
    const Py_buffer &b = h->buffer;
    int status = 0;
    if (b.ndim != ndim) {
        status = dimension_error(ndim, b.ndim);
    } else if (check_buffer_format(b.format, type) < 0) {
        status = -1;
    } else if ((size_t)b.itemsize != type.size) {
        status = item_size_error(b.itemsize, type);
    } else {
        for (int d = 0; d < ndim && status == 0; ++d) {
            if (b.suboffsets && b.suboffsets[d] >= 0) {
                PyErr_Format(PyExc_ValueError,
                             "Buffer not compatible with direct access in dimension %d.", d);
                status = -1;
            } else if (b.suboffsets && !b.strides && b.shape && b.shape[d] > 1) {
                PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
                status = -1;
            }
        }
    }
    if (status < 0) {
        release_holder(h);
        return -1;
    }
    out.holder = h;
    out.data = static_cast<char *>(b.buf);
    for (int d = 0; d < ndim; ++d) out.shape[d] = b.shape ? b.shape[d] : b.len / b.itemsize;
    if (b.strides)
        for (int d = 0; d < ndim; ++d) out.strides[d] = b.strides[d];
    else
        set_contiguous_strides(out, b.itemsize);
    return 0;
}

int take_array_view(PyObject *obj, const element_info &type, bool writable,
                    typed_view &out) noexcept {
    out.release();
    out.type = &type;
    out.ndim = 1;
    if (obj == Py_None) return 0;
    buffer_holder *h = request_buffer(obj, writable);
    if (!h) return -1;
    const Py_buffer &b = h->buffer;
    int status = 0;
    if (b.ndim != 1) {
        status = dimension_error(1, b.ndim);
    } else if (check_buffer_format(b.format, type) < 0) {
        status = -1;
    } else if ((size_t)b.itemsize != type.size) {
        status = item_size_error(b.itemsize, type);
    }
    if (status < 0) {
        release_holder(h);
        return -1;
    }
    out.holder = h;
    out.data = static_cast<char *>(b.buf);
    out.shape[0] = b.shape ? b.shape[0] : b.len / b.itemsize;
    out.strides[0] = b.strides ? b.strides[0] : b.itemsize;
    return 0;
}

int retake_array_view(ref &local, typed_view &view, PyObject *new_value_stolen,
                      const element_info &type, bool writable) noexcept {
    // A failed call hands over no value: its exception stands, and the old
    // value keeps the view it holds.
    if (!new_value_stolen) {
        VARDEX_ASSERT(PyErr_Occurred());
        return -1;
    }
    ref value = ref::steal(new_value_stolen);
    if (check_array_value(value.get()) < 0) return -1;
    view.release();
    typed_view fresh;
    if (take_array_view(value.get(), type, writable, fresh) == 0) {
        view = std::move(fresh);
        local = std::move(value);
        return 0;
    }
    PyObject *etype, *evalue, *etb;
    PyErr_Fetch(&etype, &evalue, &etb);
    if (take_array_view(local ? local.get() : Py_None, type, writable, view) == 0) {
        PyErr_Restore(etype, evalue, etb);
    } else {
        Py_XDECREF(etype);
        Py_XDECREF(evalue);
        Py_XDECREF(etb);
        PyErr_SetString(PyExc_ValueError,
                        "Buffer acquisition failed on assignment; and then reacquiring the old "
                        "buffer failed too!");
    }
    return -1;
}

bool probe_view(PyObject *obj, const element_info &type, int ndim) noexcept {
    typed_view v;
    if (take_view(obj, type, ndim, false, v) == 0) return true;
    PyErr_Clear();
    return false;
}

PyObject *view_base(const typed_view &view) noexcept {
    return view.holder ? view.holder->base : nullptr;
}

}  // namespace vardex
