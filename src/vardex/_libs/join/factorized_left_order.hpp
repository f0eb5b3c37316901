// The write in left-row order of the fused road: left_outer_join with a
// false `sort`, each labelled left row with its right partners (or -1),
// straight into the results.
//
// Rough map of the file:
//   write_by_left_row         right rows grouped: each left row's partners copied in order
//   write_unique_by_left_row  one right row a group at most: one look-up a left row
//   write_in_left_order       either, whole or in the parts the left plan counted
#pragma once

#include <atomic>
#include <cstdint>

#include "factorized_left_plan.hpp"
#include "factorized_shared.hpp"
#include "workers.hpp"

namespace vardex::join::fused {

// Rows begin..end - 1 write output rows `at`..count - 1: false when they do
// not fill them exactly (the labels were rewritten since they were counted).
template <class Labels>
bool write_by_left_row(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                       const right_groups &right, int64_t *left_out, int64_t *right_out, int64_t at,
                       int64_t count) noexcept {
    for (Py_ssize_t i = begin; i < end; ++i) {
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label < 0) continue;
        const int64_t right_count = right.count(label);
        if (right_count == 0) {
            if (at >= count) return false;
            left_out[at] = i;
            right_out[at] = -1;
            ++at;
            continue;
        }
        if (right_count > count - at) return false;
        const int64_t *partners = right.rows + right.start[label];
        for (int64_t k = 0; k < right_count; ++k) {
            left_out[at + k] = i;
            right_out[at + k] = partners[k];
        }
        at += right_count;
    }
    return at == count;
}

// The same when no group has two right rows: one look-up of the group's row
// per left row, fetched a few rows ahead.
template <class Labels>
bool write_unique_by_left_row(const Labels &labels, Py_ssize_t begin, Py_ssize_t end,
                              int64_t groups, const right_groups &right, int64_t *left_out,
                              int64_t *right_out, int64_t at, int64_t count) noexcept {
    for (Py_ssize_t i = begin; i < end; ++i) {
        ask_for_entry<false, 16>(labels, i, end, groups, right.start);
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label < 0) continue;
        if (at >= count) return false;
        left_out[at] = i;
        right_out[at] = right.partner(label);
        ++at;
    }
    return at == count;
}

// Either, on the whole left side or in the parts it was planned in: each
// part's output rows follow those the parts before it yield, as planned.
template <bool Unique, class Labels>
bool write_in_left_order(const Labels &labels, int64_t groups, const right_groups &right,
                         int64_t *left_out, int64_t *right_out, int64_t count,
                         const left_parts &parts, int64_t buckets) noexcept {
    auto write = [&](Py_ssize_t begin, Py_ssize_t end, int64_t at, int64_t stop) {
        if constexpr (Unique)
            return write_unique_by_left_row(labels, begin, end, groups, right, left_out, right_out,
                                            at, stop);
        return write_by_left_row(labels, begin, end, groups, right, left_out, right_out, at, stop);
    };
    const Py_ssize_t count_parts = parts.rows.parts;
    if (count_parts <= 1) return write(0, labels.length, 0, count);
    // The first output row of each part, then the end of the last.
    int64_t first[max_parts + 1];
    first[0] = 0;
    for (Py_ssize_t p = 0; p < count_parts; ++p) {
        uint64_t rows = 0;
        for (int64_t b = 0; b < buckets; ++b) rows += parts.produced[p * buckets + b];
        if (rows > (uint64_t)(count - first[p])) return false;
        first[p + 1] = first[p] + (int64_t)rows;
    }
    if (first[count_parts] != count) return false;
    std::atomic<bool> written{true};
    run_tasks(count_parts, [&](Py_ssize_t p) noexcept {
        if (!write(parts.rows.first(p), parts.rows.first(p + 1), first[p], first[p + 1]))
            written.store(false, std::memory_order_relaxed);
    });
    return written.load();
}

}  // namespace vardex::join::fused
