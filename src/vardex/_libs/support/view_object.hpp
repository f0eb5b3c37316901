// The typed_view_object type: a typed view handed to Python-level callees as
// an object with the buffer protocol, indexing, and the attributes of a
// memoryview that the callees read (base, ndim, shape, strides, ...).
#pragma once

#include <Python.h>

#include "context.hpp"
#include "element_types.hpp"

namespace vardex {

class typed_view;

// Creates the module's buffer_holder and typed_view_object types
// (context.view_object_type).
int setup_view_object_type() noexcept;

inline bool is_view_object(PyObject *obj) noexcept {
    return context.view_object_type && PyObject_TypeCheck(obj, context.view_object_type);
}

// A new typed_view_object over the view (None for an empty view).
PyObject *make_view_object(const typed_view &view) noexcept;

// For a view object over an element type alike `type`: `out` becomes a share
// of the view it holds (as a view of `type`, with the object's dimensions),
// 0; -1 with ValueError when the collector has released it. 1, with `out`
// untouched, for any other object.
int share_view_object(PyObject *obj, const element_info &type, typed_view &out) noexcept;

}  // namespace vardex
