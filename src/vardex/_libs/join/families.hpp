// The families and plain functions of the join module, as the module's
// execute step publishes them.
#pragma once

#include <Python.h>

#include "family.hpp"
#include "trace_lines.hpp"

namespace vardex::join {

// The four merge-join families, in publication order.
const family_def &left_join_indexer_unique_family();
const family_def &left_join_indexer_family();
const family_def &inner_join_indexer_family();
const family_def &outer_join_indexer_family();
int intern_merge_names() noexcept;

// The keldra table type that a grouped as-of call creates for its group-key
// type (index in by_key_types order), as bound at load, and whether it is
// keldra's own type, whose methods no Python code can change.
struct group_table_type {
    PyObject *type;
    bool native;
};
group_table_type group_table_for(int by_index) noexcept;

// The grouped as-of families (backward, forward, nearest).
const family_def &asof_join_backward_on_X_by_Y_family();
const family_def &asof_join_forward_on_X_by_Y_family();
const family_def &asof_join_nearest_on_X_by_Y_family();
// The as-of families (backward, forward, nearest).
const family_def &asof_join_backward_family();
const family_def &asof_join_forward_family();
const family_def &asof_join_nearest_family();
int intern_asof_names() noexcept;
// Records the published joins that the nearest joins call, and NumPy's own
// scalar types as NumPy's module holds them (after publication).
void remember_asof_callees() noexcept;

// The plain functions, in publication order.
extern PyMethodDef inner_join_def;
extern PyMethodDef left_outer_join_def;
extern PyMethodDef full_outer_join_def;
extern PyMethodDef ffill_indexer_def;
int intern_factorized_names() noexcept;

}  // namespace vardex::join
