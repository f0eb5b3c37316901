// What the module namespace held under a name once loading stored it, and
// the one test that it still holds it: "as bound at load", the rule under
// every fast road.
//
// A road is one way a public function can get its result. The specified road
// makes the calls the function is defined by, through the module namespace
// (a sibling's function, np, a family of this module); a fast road reaches
// the same rows without them. A fast road is taken only when no Python code
// could tell the difference: each name it stands in for still holds the
// object bound at load and, when that object is a family's public object, its
// signature table still holds the specializations it held then under the same
// keys, so a call through it would select and run the module's own code.
#pragma once

#include <Python.h>

#include <cstdint>

#include "ref.hpp"

namespace vardex {

// One binding as loading left it. An unrecorded binding (nothing was bound,
// or what was bound could not be recorded) never holds.
struct load_binding {
    PyObject *name = nullptr;    // interned, kept by the recorder from load on; null when
                                 // the value was recorded as given
    state_ref object;            // the object bound at load
    state_ref table;             // a family's public object: a copy of its signature table then
    uint64_t table_version = 0;  // a version of the live table known to match the copy
    // The namespace entry under `name` as last read: the value is borrowed, and
    // valid while the namespace keeps this version.
    uint64_t namespace_version = 0;
    PyObject *namespace_value = nullptr;
};

// Records what the namespace holds under `name` now that loading has stored
// it. Raises nothing.
void record_load_binding(load_binding &binding, PyObject *name) noexcept;

// Records `value` (null: nothing) as bound at load, for an object read
// elsewhere than the namespace, as an attribute of np. Raises nothing.
void record_bound_value(load_binding &binding, PyObject *value) noexcept;

// Whether the namespace still holds under the binding's name the object
// recorded at load, with its table as it was. Called with no exception
// pending; never raises and runs no Python-level code.
bool still_as_bound(load_binding &binding) noexcept;

// The same test for a value the caller has read itself (null: nothing).
bool is_as_bound(PyObject *value, load_binding &binding) noexcept;

// The names the nearest joins know their callees' bindings by.
using published_family = load_binding;
inline void remember_family(PyObject *object, published_family &out) noexcept {
    if (!object) PyErr_Clear();  // a failed look-up leaves the family unrecorded
    record_bound_value(out, object);
}
inline bool still_published(PyObject *value, published_family &family) noexcept {
    return is_as_bound(value, family);
}

}  // namespace vardex
