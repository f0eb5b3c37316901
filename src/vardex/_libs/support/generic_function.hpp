// The function-object type of every type-generic family and of each of its
// specializations. Every user of the type also declares its families'
// selection tables and checks them against the family objects as loading
// bound them, so the selection and the load bindings come with this header.
#pragma once

#include <Python.h>

#include "load_bindings.hpp"
#include "selection.hpp"

namespace vardex {

// The defaults of the two optional parameters of an as-of specialization.
struct defaults_record {
    PyObject *tolerance;      // owned
    int allow_exact_matches;  // native truth value
};

// Rebuilds (defaults tuple, keyword defaults) from an object's record.
using defaults_getter = PyObject *(*)(PyObject *);

// Creates the module's generic_function type (context.function_type).
int setup_function_type() noexcept;

// A new function object of the module's type; the caller then sets its
// defaults, record and, for a family, its signature table.
PyObject *new_function(PyMethodDef *def, PyObject *qualname, PyObject *module_name,
                       PyObject *globals, PyObject *code) noexcept;

void set_function_defaults(PyObject *function, PyObject *defaults) noexcept;
// Gives the object its own record (tolerance None, allow_exact_matches 1) and getter.
int set_function_record(PyObject *function, defaults_getter getter) noexcept;
void set_function_signatures(PyObject *function, PyObject *signatures) noexcept;
// The record of the object an argument entry was called on (null when none).
const defaults_record *function_record(PyObject *function) noexcept;
// The first line of the object's code object (1 when it has none).
int function_first_line(PyObject *function) noexcept;
// The signature table of a family's public object (borrowed); null for a
// specialization and for any object of another type.
PyObject *function_signatures(PyObject *function) noexcept;

}  // namespace vardex
