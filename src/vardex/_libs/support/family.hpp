// The publication of a type-generic family at load: its specializations, one
// per signature key, in a signature table, and its public generic_function.
#pragma once

#include <Python.h>

#include "generic_function.hpp"
#include "ref.hpp"

namespace vardex {

struct family_def {
    const char *name;
    int line;                 // first line of the family in the module source
    const char *doc;          // null for none
    bool asof_defaults;       // (1, None) with a defaults_record; else the empty tuple
    int allow_line;           // line of `allow_exact_matches` (as-of families)
    PyMethodDef *public_def;  // its entry is the family's selection routine
    PyMethodDef *specializations;
    const char *const *keys;
    int count;
    const char *const *varnames;  // parameters, then further locals
    int argcount;
    int nlocals;
};

// The family's code object: its parameter and local names and its first line,
// which tracebacks and introspection show.
PyObject *make_family_code(const family_def &family) noexcept;

// Creates the specializations and the public object and stores the latter in
// the module namespace. On failure sets `failing_line` to the line to report.
int publish_family(const family_def &family, PyObject *code, int &failing_line) noexcept;

// The defaults getter of every as-of specialization: ((allow_exact_matches as
// a bool, tolerance), None) from the object's record.
PyObject *asof_defaults_getter(PyObject *function) noexcept;

}  // namespace vardex
