// How a family's call chooses the specialization that runs: each family
// names its deciding places (a selection_table); the selection reads the
// type of the argument in each place, and the key parts it decides must match
// exactly one key of the family's signature table.
#pragma once

#include <Python.h>

#include "element_types.hpp"

namespace vardex {

// A candidate read from a NumPy dtype's kind and item size alone.
struct fast_candidate {
    Py_ssize_t size;
    bool is_signed;  // integers only
    const char *key;
};

// A candidate tried by taking a view of the argument as its element type.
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

// A family's deciding places, in the order of the parts of its keys.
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

}  // namespace vardex
