// The grouped nearest join's merge on the workers (asof_nearest_by.cpp): how
// both of its roads cut their passes over the rows of a large call. The right
// rows are linked, each to the row before it in its group, in chunks; the
// merge runs in parts of the left rows (asof_by_parts.hpp), each from the
// state the one merge would hold where the part starts.
//
// Map of the file:
//   link_chunks, chunk_right_rows, keep_runs_whole  how the right rows
//                         are cut for linking
//   link_in_chunks        each chunk linked from the rows of earlier chunks
//   nearest_merge_parts   how many parts the merge is cut into
//   nearest_parts, plan_nearest_parts  the merge's parts and what each
//                         starts from
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "asof_by_parts.hpp"
#include "scratch.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join::grouped {

// The chunks the right rows are linked in: 1 below the pool's split size,
// and no more than keep a row per group for every chunk within the right
// rows.
inline Py_ssize_t link_chunks(Py_ssize_t right_size, Py_ssize_t groups) noexcept {
    const Py_ssize_t chunks = split_parts(right_size, split_grain);
    if (chunks <= 1) return 1;
    return std::max<Py_ssize_t>(1, std::min(chunks, right_size / (groups + 2)));
}

// The right rows cut into `chunks` chunks of equal size.
inline right_cuts chunk_right_rows(Py_ssize_t right_size, Py_ssize_t chunks) noexcept {
    right_cuts cuts;
    cuts.parts = chunks;
    for (Py_ssize_t p = 0; p <= chunks; ++p) cuts.at[p] = part_start(right_size, chunks, p);
    return cuts;
}

// The cuts moved up, each to the end of the run of equal keys it falls in,
// so that every run lies in one chunk (a chunk may then be empty). Keys
// never decrease.
template <class Key>
void keep_runs_whole(const strided<Key, true> &right, right_cuts &cuts) noexcept {
    const Py_ssize_t right_size = right.length;
    for (Py_ssize_t p = 1; p < cuts.parts; ++p) {
        Py_ssize_t at = std::max(cuts.at[p], cuts.at[p - 1]);
        if (at > 0 && at < right_size) {
            // The first row past the run of the key just below the cut.
            const typename Key::type key = right[at - 1];
            Py_ssize_t high = right_size;
            while (at < high) {
                const Py_ssize_t mid = at + (high - at) / 2;
                if (right[mid] == key)
                    at = mid + 1;
                else
                    high = mid;
            }
        }
        cuts.at[p] = at;
    }
}

// Runs link(from, to, last) on the workers for each chunk [from, to) of the
// right rows, where `last` is the chunk's own array of a row per group, each
// the last row of the group before the chunk (-1 for none), as one pass in
// row order would hold it there; `link` leaves in it the last row of each
// group up to the chunk's end. So the last chunk's array ends with each
// group's last row, which is returned; `held` owns the arrays. Null with
// MemoryError.
template <class GroupOf, class Link>
const int32_t *link_in_chunks(const right_cuts &cuts, GroupOf group_of, Py_ssize_t groups,
                              scratch<int32_t> &held, const Link &link) noexcept {
    if (last_rows_before(cuts, group_of, groups, true, held) < 0) return nullptr;
    int32_t *const rows = held.get();
    run_tasks(cuts.parts, [&](std::ptrdiff_t p) noexcept {
        link(cuts.at[p], cuts.at[p + 1], rows + p * groups);
    });
    return rows + (cuts.parts - 1) * groups;
}

// The parts the nearest merge is cut into: as grouped_parts, but past a
// part per thread only while the states every part sets up (a value per
// group, from rows read at random) stay a small share of the rows.
inline Py_ssize_t nearest_merge_parts(Py_ssize_t left_size, Py_ssize_t right_size,
                                      Py_ssize_t groups) noexcept {
    const Py_ssize_t parts = grouped_parts(left_size, right_size, groups);
    if (parts <= 1) return 1;
    const Py_ssize_t rows = left_size + right_size;
    return std::min<Py_ssize_t>(parts,
                                std::max<Py_ssize_t>(worker_threads(), rows / (8 * (groups + 2))));
}

// A merge cut into parts of the left rows: part p merges left rows
// [left_at[p], left_at[p + 1]) and records right rows [cuts.at[p],
// cuts.at[p + 1]); held[p * groups + g] is the last right row of group g
// recorded before the part starts, in the merge's order (-1 for none).
struct nearest_parts {
    Py_ssize_t left_at[max_parts + 1] = {};
    right_cuts cuts;
    scratch<int32_t> held;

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
