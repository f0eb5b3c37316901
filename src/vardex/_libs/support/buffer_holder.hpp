// The holder of one buffer requested from an exporter: every typed view and
// view object over that buffer shares it, and the buffer goes back when the
// last share is released.
#pragma once

#include <Python.h>

#include "context.hpp"
#include "contract.hpp"

namespace vardex {

// The holder is an object of its own, known to the cycle collector once a
// view object shares it: a callee that stores a view object on the array it
// views makes a cycle through the buffer, which the collector must see.
// Invariant: while `held`, `base` is the object the buffer came from; the
// collector's clearing of a cycle is the one way a shared holder lets go.
struct buffer_holder {
    PyObject ob_base;  // the object header, as PyObject_HEAD declares it
    Py_buffer buffer;
    PyObject *base;  // the object the buffer was requested from
    bool held;       // the buffer is still requested
};

// Creates the module's buffer_holder type; once per load, before any holder.
int setup_holder_type() noexcept;

// A new holder of `obj`'s buffer with shape, strides and format (writable
// when asked); null with the exporter's own exception when it refuses. Not
// tracked by the collector until a view object shares it.
buffer_holder *request_buffer(PyObject *obj, bool writable) noexcept;

// Lets the collector see the holder, once a view object shares it.
void track_holder(buffer_holder *h) noexcept;

inline void share_holder(buffer_holder *h) noexcept {
    VARDEX_ASSERT(h->held);
    Py_INCREF(h);
}

// Gives one share back; the buffer goes back with the last one. A pending
// exception stays as it was.
inline void release_holder(buffer_holder *h) noexcept {
    VARDEX_ASSERT(Py_REFCNT(h) > 0);
    pending_error_guard keep;
    Py_DECREF(h);
}

}  // namespace vardex
