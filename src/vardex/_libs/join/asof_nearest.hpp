// What the nearest joins' files share: the joins a nearest join calls
// (asof_nearest.cpp makes the calls), the test of when its one pass may stand
// for those calls (asof_nearest_choice.cpp), and the plain one pass
// (asof_nearest_scan.cpp).
#pragma once

#include <Python.h>

#include "arguments.hpp"
#include "asof.hpp"
#include "family.hpp"
#include "typed_view.hpp"

namespace vardex::join {

// A join that a nearest join calls through the module namespace: the family
// whose arrays it takes, its name there (interned at load) and the site that
// reads it.
struct nearest_callee {
    const family_row &family;
    PyObject *name;
    global_site site;
};
extern nearest_callee backward_callee, forward_callee, backward_by_callee, forward_by_callee;

// Whether converting the tolerance runs no Python-level code and gives the
// same value at every conversion.
bool quiet_tolerance(PyObject *tolerance) noexcept;

// Whether asof_join_nearest may stand for its calls of the backward and
// forward joins, whose selection decides `key` from `left_values`: no caller
// could tell the one pass from them. Never raises.
bool nearest_calls_own(const asof_arguments &a, const char *key) noexcept;
// The same for asof_join_nearest_on_X_by_Y, deciding `key` and `by_key` from
// `left_values` and `left_by_values`.
bool nearest_by_calls_own(const asof_arguments &a, const char *key, const char *by_key) noexcept;

// Interns the callees' names, once at load.
int intern_nearest_callee_names() noexcept;

// asof_join_nearest in one pass, one per key type in asof_key_types order
// (asof_nearest_scan.cpp): fills both results and returns true, or returns
// false (nothing raised) when the calls must be made, which then write every
// row of the results.
using nearest_one_pass = bool (*)(const asof_arguments &, typed_view &, typed_view &) noexcept;
extern const nearest_one_pass *const asof_join_nearest_one_passes;

}  // namespace vardex::join
