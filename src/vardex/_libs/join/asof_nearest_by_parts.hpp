// The grouped nearest join's merge on the workers (asof_nearest_by.cpp): how
// both of its roads cut a large call. The merge runs in parts of the left rows
// (asof_by_parts.hpp), each from the state the one merge would hold where the
// part starts, and the right rows each part records are the parts of the
// passes that link them.
//
// The merge is cut into grouped_parts parts. Map of the file:
//   nearest_parts, plan_nearest_parts  the merge's parts and, for the chains
//                         road, what each starts from
#pragma once

#include <Python.h>

#include <cstdint>

#include "asof_by_parts.hpp"
#include "scratch.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join::grouped {

// A merge cut into parts of the left rows: part p merges left rows
// [left_at[p], left_at[p + 1]) and records right rows [cuts.at[p],
// cuts.at[p + 1]); held[p * groups + g] is the last right row of group g
// recorded before the part starts, in the merge's order (-1 for none).
struct nearest_parts {
    Py_ssize_t left_at[max_parts + 1] = {};
    right_cuts cuts;
    kept_scratch<int32_t> held;

    Py_ssize_t count() const noexcept { return cuts.parts; }
    // Where the part's merge starts on the right: upward its first row,
    // downward its last.
    Py_ssize_t right_start(Py_ssize_t p, bool upward) const noexcept {
        return upward ? cuts.at[p] : cuts.at[p + 1] - 1;
    }
};

// The plan of a merge over `groups` groups cut into `parts` parts, upward
// (`Upward`) or downward, whose test of a right key against a left key is
// `test`. -1 with MemoryError.
template <class Key, bool Upward, class Test, class GroupOf>
int plan_nearest_parts(const strided<Key, true> &left, const strided<Key, true> &right, Test test,
                       Py_ssize_t parts, GroupOf group_of, Py_ssize_t groups,
                       nearest_parts &plan) noexcept {
    cut_merge<Key, Upward>(left, right, test, parts, plan.left_at, plan.cuts);
    return last_rows_before(plan.cuts, group_of, groups, Upward, plan.held);
}

}  // namespace vardex::join::grouped
