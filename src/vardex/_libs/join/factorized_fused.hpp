// The roads of the factorized joins, and the rule for when the fused road
// may stand in for the namespace road.
//
// The factorized joins have three roads (support/load_bindings.hpp says what
// a road is):
//   namespace road        groupsort_indexer and the other helpers called through the
//                         module namespace, as bound now (factorized.cpp)
//   fused road            the rows grouped, counted and written in the join's own
//                         passes (factorized_fused.cpp and the headers it includes)
//   right rows by bucket  within the fused road, sorted inner and left joins of many
//                         groups on one thread (factorized_right_by_bucket.cpp)
// A road other than the namespace road is taken only where no caller can
// tell it from the namespace road, and declines whatever would raise.
#pragma once

#include <Python.h>

#include "typed_view.hpp"

namespace vardex::join {

enum class factorized_kind { inner, left_outer, full_outer };

// ---- when the fused road may stand in (factorized.cpp) --------------------------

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

// ---- the fused road (factorized_fused.cpp) ------------------------------------------

// The join of `left` and `right` on the fused road: the tuple of both
// indexers. nullptr, with no exception set, when the road declines (labels
// outside -1..max_groups-1, labels rewritten meanwhile, sizes it does not
// take, memory it cannot get): the caller then takes the namespace road,
// which raises what it raises.
PyObject *fused_factorized_join(factorized_kind kind, const typed_view &left,
                                const typed_view &right, Py_ssize_t max_groups,
                                bool sorted) noexcept;

}  // namespace vardex::join
