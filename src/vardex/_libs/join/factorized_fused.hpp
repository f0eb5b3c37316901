// The fused road of the factorized joins: while the grouping helpers and the
// allocation that the joins call through the module namespace are still the
// ones bound at load, the joins group, count and write their rows themselves.
#pragma once

#include <Python.h>

#include "typed_view.hpp"

namespace vardex::join {

enum class factorized_kind { inner, left_outer, full_outer };

// Keeps the three brenta functions the namespace holds once loading has
// stored them. Raises nothing: what cannot be read leaves the fused road
// closed.
void record_load_bindings() noexcept;

// Whether the namespace still holds every object recorded at load (those
// three, and np with its empty, int64, intp and arange as the support layer
// recorded them), so that no caller can tell the fused road from the calls
// it replaces.
bool load_bindings_intact() noexcept;

// The truth of `sort` when testing it runs no Python code (True, False, None,
// an exact int): 1 or 0; otherwise -1.
int plain_truth(PyObject *sort) noexcept;

// The join of `left` and `right` on the fused road: the tuple of both
// indexers. nullptr, with no exception set, when the road declines (labels
// outside -1..max_groups-1, labels rewritten meanwhile, sizes it does not
// take, memory it cannot get): the caller then takes the namespace road,
// which raises what it raises.
PyObject *fused_factorized_join(factorized_kind kind, const typed_view &left,
                                const typed_view &right, Py_ssize_t max_groups,
                                bool sorted) noexcept;

}  // namespace vardex::join
