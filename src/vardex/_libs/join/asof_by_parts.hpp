// The grouped merges on the workers: the left rows cut into parts, each
// merged on its own from the state the one merge over all rows would hold
// where the part starts.
//
// A merge over keys that never decrease, upward (the backward join's, the
// nearest join's chains) or downward (the forward join's, the nearest join's
// midpoints), records right row j when test(right[j], left[i]) holds for the
// left row i it is at, and ends left row i otherwise. The test is monotone
// along the right keys, so when the merge ends left row i it has recorded
// exactly the right rows on the near side of the partition point of the
// test against left[i]: found by a binary search, without merging. Part p,
// left rows [left_at[p], left_at[p + 1]), thus records right rows
// [right.at[p], right.at[p + 1]) and starts (at its first row in scan order)
// after the rows before it in scan order were recorded; what it starts from
// is, per group, the last of those rows in scan order (last_rows_before).
//
// Map of the file:
//   right_cuts        right rows cut at part edges
//   grouped_parts     how many parts a grouped merge is cut into, at least
//                     scan_parts_per_thread a thread for the backward and
//                     forward joins
//   cut_merge         the left rows' parts and the right rows each records
//   carry_over_groups  a walk across the parts, by ranges of groups
//   last_rows_before  per part and group, the last right row recorded
//                     before the part starts
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "contract.hpp"
#include "large_pages.hpp"
#include "scratch.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join::grouped {

// Right rows cut into `parts` parts: part p is [at[p], at[p + 1]), at[0] = 0
// and at[parts] the right rows.
struct right_cuts {
    Py_ssize_t parts = 1;
    Py_ssize_t at[max_parts + 1] = {};
};

// The parts a grouped merge over `groups` groups is cut into: 1 for a call
// below the pool's split size; no more than the left rows, and no more than
// keep each part's state (a value per group, one for every part) within the
// rows of both sides. Past `per_thread` parts a thread, only while those
// states (set up and carried across the parts, from rows read at random)
// stay a small share of the rows: more parts even out threads slowed by
// other work, but each costs a pass over every group.
inline Py_ssize_t grouped_parts(Py_ssize_t left_size, Py_ssize_t right_size, Py_ssize_t groups,
                                Py_ssize_t per_thread = 1) noexcept {
    const Py_ssize_t rows = left_size + right_size;
    const Py_ssize_t parts = split_parts(rows, split_grain);
    if (parts <= 1) return 1;
    const Py_ssize_t most = std::min(
        parts, std::max<Py_ssize_t>(per_thread * worker_threads(), rows / (8 * (groups + 2))));
    return std::max<Py_ssize_t>(1, std::min({most, left_size, rows / (groups + 2)}));
}

// The parts a thread the backward and forward joins' merges take at least
// (grouped_parts): a part's state is 4 bytes a group, and at 10**5 groups on
// 8 threads a call in 16 parts took 0.7-0.9x the time of one in 8, less
// held back by a thread that other work on the machine slowed.
constexpr Py_ssize_t scan_parts_per_thread = 2;

// The left rows cut into `parts` equal parts (left_at, parts + 1 entries)
// and the right rows each part records (right), for a merge upward
// (`Upward`) or downward whose test is `test(right key, left key)`. Keys
// packed and never decreasing, so the test is monotone along the right keys.
template <class Tag, bool Upward, class Test>
void cut_merge(const strided<Tag, true> &left, const strided<Tag, true> &right, Test test,
               Py_ssize_t parts, Py_ssize_t *left_at, right_cuts &cuts) noexcept {
    const Py_ssize_t left_size = left.length, right_size = right.length;
    VARDEX_ASSERT(parts >= 1 && parts <= max_parts && parts <= left_size);
    cuts.parts = parts;
    // The first right row where `holds` stops holding (it holds, then not).
    const auto partition = [&](auto holds) {
        Py_ssize_t low = 0, high = right_size;
        while (low < high) {
            const Py_ssize_t mid = low + (high - low) / 2;
            if (holds(right[mid]))
                low = mid + 1;
            else
                high = mid;
        }
        return low;
    };
    for (Py_ssize_t p = 0; p <= parts; ++p) left_at[p] = part_start(left_size, parts, p);
    cuts.at[0] = 0;
    cuts.at[parts] = right_size;
    for (Py_ssize_t p = 1; p < parts; ++p) {
        if constexpr (Upward) {
            // Recorded when the row before the part ends: the rows the test
            // holds for against its key.
            const auto key = left[left_at[p] - 1];
            cuts.at[p] = partition([&](auto r) { return (bool)test(r, key); });
        } else {
            // Recorded, downward, when the part's lowest row ends: the rows
            // from the first the test holds for against its key.
            const auto key = left[left_at[p]];
            cuts.at[p] = partition([&](auto r) { return !test(r, key); });
        }
        // On keys in order no cut lies below the one before it. Another
        // thread may rewrite the keys since their order was tested: each
        // cut is then kept at or above the one before (and each search
        // keeps it within the right rows), so the parts still cover every
        // right row once, in order.
        cuts.at[p] = std::max(cuts.at[p], cuts.at[p - 1]);
    }
}

// The groups of a carry across `parts` parts' rows, by ranges on the
// workers, a block at a time: walk(start, count, held) walks groups
// [start, start + count) through the parts, carrying a row per group in
// `held` (room for group_block).
constexpr Py_ssize_t group_block = 1024;

template <class Walk>
void carry_over_groups(Py_ssize_t groups, Py_ssize_t parts, const Walk &walk) noexcept {
    const Py_ssize_t tasks = split_parts(groups * parts, split_grain);
    run_tasks(tasks, [&](std::ptrdiff_t k) noexcept {
        const Py_ssize_t first = part_start(groups, tasks, k),
                         end = part_start(groups, tasks, k + 1);
        int32_t held[group_block];
        for (Py_ssize_t start = first; start < end; start += group_block)
            walk(start, std::min(group_block, end - start), held);
    });
}

// Per part p and group g, out[p * width + g], width = groups + spares: the
// last right row of group g, in scan order, among those recorded before part
// p starts (the greatest below cuts.at[p] upward, the least from
// cuts.at[p + 1] on downward), -1 for none; the `spares` slots after each
// part's groups hold -1, so that a part's merge may take its row as its
// state and merge in place. `group_of(j)` gives right row j's group, below
// `groups`. -1 with MemoryError. Runs on the workers.
template <class GroupOf>
int last_rows_before(const right_cuts &cuts, GroupOf group_of, Py_ssize_t groups, bool upward,
                     kept_scratch<int32_t> &out, Py_ssize_t spares = 0) noexcept {
    const Py_ssize_t parts = cuts.parts, width = groups + spares;
    out = take_scratch<int32_t>((size_t)(parts * width), true);
    if (!out) {
        PyErr_NoMemory();
        return -1;
    }
    int32_t *const rows = out.get();
    // Unless the shelf had it, fresh and written by every worker at once:
    // faulted 2 MiB at a time, not 4 KiB.
    prefer_large_pages(rows, (size_t)(parts * width) * sizeof(int32_t));
    // Each part first records its own rows: per group the last in scan order.
    run_tasks(parts, [&](std::ptrdiff_t p) noexcept {
        int32_t *own = rows + p * width;
        std::fill(own, own + width, -1);
        const Py_ssize_t from = cuts.at[p], to = cuts.at[p + 1];
        if (upward) {
            for (Py_ssize_t j = from; j < to; ++j) {
                VARDEX_ASSERT(group_of(j) >= 0 && group_of(j) < groups);
                own[group_of(j)] = (int32_t)j;
            }
        } else {
            for (Py_ssize_t j = to - 1; j >= from; --j) {
                VARDEX_ASSERT(group_of(j) >= 0 && group_of(j) < groups);
                own[group_of(j)] = (int32_t)j;
            }
        }
    });
    // Then, walking the parts in scan order, each part's rows become those
    // held before it.
    carry_over_groups(groups, parts, [&](Py_ssize_t start, Py_ssize_t count, int32_t *held) {
        std::fill(held, held + count, -1);
        for (Py_ssize_t step = 0; step < parts; ++step) {
            int32_t *row = rows + (upward ? step : parts - 1 - step) * width + start;
            for (Py_ssize_t g = 0; g < count; ++g) {
                const int32_t own = row[g];
                row[g] = held[g];
                held[g] = own < 0 ? held[g] : own;
            }
        }
    });
    return 0;
}

}  // namespace vardex::join::grouped
