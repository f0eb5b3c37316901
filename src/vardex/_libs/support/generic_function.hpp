// The function-object type of every type-generic family and of each of its
// specializations, and how a family's call chooses the specialization that
// runs from the types of its deciding arguments.
#pragma once

#include <Python.h>

#include "element_types.hpp"
#include "ref.hpp"

namespace vardex {

// The defaults of the two optional parameters of an as-of specialization.
struct defaults_record {
    PyObject *tolerance;      // owned
    int allow_exact_matches;  // native truth value
};

// Rebuilds (defaults tuple, keyword defaults) from an object's record.
using defaults_getter = PyObject *(*)(PyObject *function);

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

// ---- selection -----------------------------------------------------------------

struct fast_candidate {
    Py_ssize_t size;
    bool is_signed;  // integers only
    const char *key;
};

struct probe_candidate {
    const element_info *type;
    const char *key;
};

// One deciding argument and its candidate tables.
struct selection_place {
    const char *param_name;
    Py_ssize_t position;
    int ndim;
    const fast_candidate *integers;
    int integer_count;
    const fast_candidate *floats;
    int float_count;
    const probe_candidate *probes;
    int probe_count;
};

struct selection_table {
    const selection_place *places;
    int place_count;
    int message_count;  // the count in "Expected at least %d argument%s, got %d"
    int line;           // the family's definition line, for the traceback entry
};

// The body of a family's selection entry: called with the object itself and the
// tuple (signatures, args, kwargs or None, defaults); returns the specialization.
PyObject *select_specialization(const selection_table &table, PyObject *args,
                                PyObject *kwargs) noexcept;

// Interns the parameter names of the selection entry, once at load.
int intern_selection_names() noexcept;

// The key part that the selection decides at `place` for a view object over
// `base`, when that runs no Python-level code and reads nothing a caller can
// change: `base` is exactly NumPy's array type (whose dtype, kind and item
// size are NumPy's own getters) with a dtype of the place's integer or
// floating candidates, or of objects where the place tries the object type
// first. Null, with no exception, in every other case.
const char *quiet_selection_key(const selection_place &place, PyObject *base) noexcept;

// ---- the family objects as published -----------------------------------------

// A family's public object as the module published it, and a copy of its
// signature table then. While a caller's name still holds that object and
// the table holds the same specializations under the same keys, a call
// through it selects and runs the module's own specializations.
struct published_family {
    state_ref object;
    state_ref table;         // the copy
    uint64_t version = 0;    // a version of the object's table known to match the copy
};

// Records `object` (a family's public object, just published).
void remember_family(PyObject *object, published_family &out) noexcept;
// Whether `value` is the recorded object with its table as it was. Never
// raises and runs no Python-level code.
bool still_published(PyObject *value, published_family &family) noexcept;

}  // namespace vardex
