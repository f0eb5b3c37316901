// What the module namespace held under a name once loading stored it, and
// the one test that it still holds it: "as bound at load", the rule under
// every fast road.
//
// A road is one way a public function can get its result, chosen per call:
// every road gives the same rows, errors, calls and traceback lines. The
// specified road makes the calls the function is defined by, through the
// module namespace (a sibling's function, np, a family of this module); a
// fast road reaches the same rows without them. A fast road is taken only when no Python code
// could tell the difference: each name it stands in for still holds the
// object bound at load and, when that object is a family's public object, its
// signature table still holds the specializations it held then under the same
// keys, so a call through it would select and run the module's own code.
#pragma once

#include <Python.h>

#include <cstdint>

#include "context.hpp"
#include "contract.hpp"
#include "python_compat.hpp"
#include "ref.hpp"

namespace vardex {

// One binding as loading left it. An unrecorded binding (nothing was bound,
// or what was bound could not be recorded) never holds.
struct load_binding {
    PyObject *name = nullptr;  // interned, kept by the recorder from load on; null when
                               // the value was recorded as given
    state_ref object;          // the object bound at load
    // A family's public object: its own signature table, a copy of it taken
    // at load, and a version of the table known to match the copy.
    state_ref table;
    state_ref table_at_load;
    uint64_t table_version = 0;
    // The namespace entry under `name` as last read: the value is borrowed,
    // and valid while the namespace keeps this version.
    uint64_t namespace_version = 0;
    PyObject *namespace_value = nullptr;
};

// Records what the namespace holds under `name` now that loading has stored
// it. Raises nothing.
void record_load_binding(load_binding &binding, PyObject *name) noexcept;

// Records `value` (null: nothing) as bound at load, for an object read
// elsewhere than the namespace, as an attribute of np. Raises nothing.
void record_bound_value(load_binding &binding, PyObject *value) noexcept;

// The slow parts of the tests below, out of line: the namespace read again
// after it changed, and a table that changed compared with its copy.
PyObject *reread_namespace_entry(load_binding &binding) noexcept;
bool table_entries_as_bound(load_binding &binding) noexcept;

// Whether `value` (null: nothing) is the object recorded at load, with its
// table as it was. Never raises and runs no Python-level code.
inline bool is_as_bound(PyObject *value, load_binding &binding) noexcept {
    if (!value || value != binding.object.get()) return false;
    if (!binding.table || compat::dict_version(binding.table.get()) == binding.table_version)
        return true;
    return table_entries_as_bound(binding);
}

// Whether the namespace still holds under the binding's name the object
// recorded at load, with its table as it was. Called with no exception
// pending; never raises and runs no Python-level code.
inline bool still_as_bound(load_binding &binding) noexcept {
    VARDEX_ASSERT(!PyErr_Occurred());
    if (!binding.object) return false;
    PyObject *ns = context.namespace_.get();
    PyObject *value = ns && compat::dict_version(ns) == binding.namespace_version
                          ? binding.namespace_value
                          : reread_namespace_entry(binding);
    return is_as_bound(value, binding);
}

}  // namespace vardex
