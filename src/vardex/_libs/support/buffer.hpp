// Buffer-protocol leases: a Py_buffer that is released on every exit path,
// and a strided one-dimensional int64 reading of one for simple consumers.
//
// This stays apart from typed_view on purpose. Its consumers are the brenta
// sibling, which stands in for a separate library and keeps that library's
// own ways (int64 buffers only; a wrong buffer is refused with brenta's own
// ValueError text, which callers compare), and the join's plain length
// probe of a returned buffer. Neither needs element types, shared holders or
// view objects, and routing brenta through typed_view would give it the join
// module's error texts instead of its own.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

namespace vardex {

class buffer_lease {
  public:
    buffer_lease() noexcept = default;
    buffer_lease(const buffer_lease &) = delete;
    buffer_lease &operator=(const buffer_lease &) = delete;
    ~buffer_lease() { release(); }

    // PyObject_GetBuffer; -1 with the exporter's exception on failure.
    int acquire(PyObject *obj, int flags) noexcept;
    // Releasing never disturbs an exception that is already pending.
    void release() noexcept;
    const Py_buffer &view() const noexcept { return view_; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// True when a buffer format describes one native-order signed 64-bit integer.
bool is_int64_format(const char *format) noexcept;

// A one-dimensional int64 sequence read through its stride. An empty sequence
// (None) has a null data pointer and length 0.
struct int64_vector {
    char *data = nullptr;
    Py_ssize_t length = 0;
    Py_ssize_t stride = sizeof(int64_t);

    int64_t get(Py_ssize_t i) const noexcept {
        int64_t v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
    void set(Py_ssize_t i, int64_t v) const noexcept {
        std::memcpy(data + i * stride, &v, sizeof v);
    }
    bool contiguous() const noexcept { return stride == sizeof(int64_t); }
};

// Reads `obj` (any exporter of a one-dimensional int64 buffer, or None) as an
// int64_vector held by `lease`. On a wrong buffer raises ValueError naming
// `function` and `argument`; -1 on failure.
int acquire_int64_vector(PyObject *obj, bool writable, const char *function, const char *argument,
                         buffer_lease &lease, int64_vector &out) noexcept;

}  // namespace vardex
