// Typed views: an object's buffer read as elements of one element type with
// one or two dimensions and any strides, and the probe used by the
// selection. Kernels that take views also hand them to Python-level callees
// as view objects and report their buffers' format errors, so those come
// with this header.
#pragma once

#include <Python.h>

#include <cstring>
#include <utility>

#include "buffer_format.hpp"
#include "contract.hpp"
#include "element_types.hpp"
#include "ref.hpp"
#include "view_object.hpp"

namespace vardex {

// Holds one buffer requested from an exporter for every view and view object
// that shares it; the buffer goes back when the last share is released.
struct buffer_holder;

class typed_view {
  public:
    char *data = nullptr;
    Py_ssize_t shape[2] = {0, 0};
    Py_ssize_t strides[2] = {0, 0};
    int ndim = 0;
    const element_info *type = nullptr;
    buffer_holder *holder = nullptr;  // null for the empty view that None gives

    typed_view() noexcept = default;
    typed_view(const typed_view &) = delete;
    typed_view &operator=(const typed_view &) = delete;
    typed_view(typed_view &&other) noexcept { *this = std::move(other); }
    typed_view &operator=(typed_view &&other) noexcept;
    ~typed_view() { release(); }

    bool empty() const noexcept { return holder == nullptr; }
    Py_ssize_t length() const noexcept { return shape[0]; }
    // Gives the share back; a pending exception stays as it was.
    void release() noexcept;
};

// Element access through the stride, for kernels that hold a one-dimensional
// view. `Packed` is for views known to be contiguous: the stride is then the
// item size at compile time, so an index costs no multiplication.
template <class Tag, bool Packed = false>
struct strided {
    using value_type = typename Tag::type;
    char *data;
    Py_ssize_t stride;
    Py_ssize_t length;

    explicit strided(const typed_view &v) noexcept
        : data(v.data), stride(v.strides[0]), length(v.shape[0]) {}
    // Over `length` packed elements of a kernel's own memory.
    strided(value_type *items, Py_ssize_t length) noexcept
        : data(reinterpret_cast<char *>(items)), stride(sizeof(value_type)), length(length) {}
    template <bool Other>
    explicit strided(const strided<Tag, Other> &o) noexcept
        : data(o.data), stride(o.stride), length(o.length) {}
    char *at(Py_ssize_t i) const noexcept {
        VARDEX_ASSERT(0 <= i && i < length);
        return data + i * (Packed ? (Py_ssize_t)sizeof(value_type) : stride);
    }
    // The `count` elements from element `first` on.
    strided part(Py_ssize_t first, Py_ssize_t count) const noexcept {
        strided p = *this;
        p.data = at(first);
        p.length = count;
        return p;
    }
    value_type operator[](Py_ssize_t i) const noexcept {
        value_type x;
        std::memcpy(&x, at(i), sizeof x);
        return x;
    }
    void set(Py_ssize_t i, value_type x) const noexcept { std::memcpy(at(i), &x, sizeof x); }
};

// Whether a one-dimensional view, or the items of a strided reader, can be
// read as packed.
inline bool is_packed(const typed_view &v) noexcept {
    return v.shape[0] <= 1 || v.strides[0] == (Py_ssize_t)v.type->size;
}
template <class Tag, bool Packed>
bool is_packed(const strided<Tag, Packed> &v) noexcept {
    return v.length <= 1 || v.stride == (Py_ssize_t)sizeof(typename Tag::type);
}

// Whether two views (of one or two dimensions) share a byte: an array handed
// back by a rebound np can be one a kernel also reads.
bool views_overlap(const typed_view &a, const typed_view &b) noexcept;

// A view is taken in one of two ways.
// - take_view, for a buffer argument of a kernel: any exporter of the asked
//   number of dimensions, or None (an empty view). A view object of this
//   module over an alike element type shares its buffer without a new request.
// - take_array_view, for a value already known to be None or an ndarray (an
//   argument that passed check_array_argument, a value obtained from a call
//   that passed check_array_value): one dimension, always a new request.
// Both give -1 on failure, with nothing held.
int take_view(PyObject *obj, const element_info &type, int ndim, bool writable,
              typed_view &out) noexcept;

int take_array_view(PyObject *obj, const element_info &type, bool writable,
                    typed_view &out) noexcept;

// Rebinds `local` (and its array view) to `new_value` (stolen), which is first
// tested by check_array_value. On failure the old
// value keeps its view, taken again. A null `new_value` (the call that was to
// give it failed) leaves the pending exception and the old value as they are.
int retake_array_view(ref &local, typed_view &view, PyObject *new_value, const element_info &type,
                      bool writable) noexcept;

// The object a view's buffer was requested from, which is the base of the
// view objects made over it (borrowed; null for the empty view).
PyObject *view_base(const typed_view &view) noexcept;

// Takes a read-only view and releases it at once; any failure is discarded.
bool probe_view(PyObject *obj, const element_info &type, int ndim) noexcept;

// IndexError "Out of bounds on buffer access (axis %d)"
void raise_out_of_bounds(int axis) noexcept;

}  // namespace vardex
