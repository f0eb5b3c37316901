// The right grouping of the fused road: the right rows grouped by label,
// as one row per group while no group has two, else by a counting sort.
//
// Rough map of the file:
//   one_row_per_group          one read: each group's one row, or -1 at a group's second
//   ...counting_left           the same on one thread, the left rows counted per bucket beside
//   group_right                counting sort by group (one bucket of groups)
//   group_right_by_bucket      the same in cache-sized buckets (several buckets)
//   keep_one_row_per_group     a sort that found no group of two kept as one row per group
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "bucket_sort.hpp"
#include "contract.hpp"
#include "factorized_shared.hpp"
#include "scratch.hpp"
#include "workers.hpp"

namespace vardex::join::fused {

// ---- one row per group ----------------------------------------------------------------

// Row i with `label` takes its group's entry: 1 when placed (or without a
// label), 0 for a label outside -1..groups-1, -1 when the group has a row.
template <bool Shared>
inline int place_row(int64_t label, Py_ssize_t i, int64_t groups, uint32_t *start, int64_t &rows) {
    if (outside(label, groups)) return 0;
    if (label < 0) return 1;
    VARDEX_ASSERT(i < largest_side);
    const uint32_t row = (uint32_t)i + 1;
    if constexpr (Shared) {
        uint32_t empty = 0;
        if (!__atomic_compare_exchange_n(start + label, &empty, row, false, __ATOMIC_RELAXED,
                                         __ATOMIC_RELAXED))
            return -1;
    } else {
        if (start[label]) return -1;
        start[label] = row;
    }
    ++rows;
    return 1;
}

// The right rows stepped through by `right_row(i)` and the left rows by
// `left_row(i)` in one loop, side by side, so that the reads of one side go
// on while the other waits. Stops at the first right step that returns 0 or
// less, and returns it, or at the first left step that returns false (0).
template <class RightRow, class LeftRow>
int side_by_side(Py_ssize_t right_rows, Py_ssize_t left_rows, RightRow right_row,
                 LeftRow left_row) noexcept {
    const Py_ssize_t both = std::min(right_rows, left_rows);
    for (Py_ssize_t i = 0; i < both; ++i) {
        const int stepped = right_row(i);
        if (stepped <= 0) return stepped;
        if (!left_row(i)) return 0;
    }
    for (Py_ssize_t i = both; i < right_rows; ++i) {
        const int stepped = right_row(i);
        if (stepped <= 0) return stepped;
    }
    for (Py_ssize_t i = both; i < left_rows; ++i)
        if (!left_row(i)) return 0;
    return 1;
}

// A left row counted in its bucket (`per_bucket`); false for a label outside
// -1..groups-1. Holds its own copies, which no store of a count can change.
template <class LeftLabels>
struct left_bucket_counter {
    const LeftLabels left;
    const int64_t groups;
    const int bits;
    uint64_t *const per_bucket;

    bool operator()(Py_ssize_t i) const {
        const int64_t label = left[i];
        if (outside(label, groups)) return false;
        if (label >= 0) ++per_bucket[label >> bits];
        return true;
    }
};

// Right rows one per group, as on a key: each row's group takes the row
// itself, in one read of the labels and with no right rows held grouped.
// 1 when no group has two rows: start[g] holds the row of each present
// group plus one, and `labelled` counts the rows with a label; 0 when a
// label lies outside -1..groups-1; -1 as soon as a group has two, with
// `start` zeroed again for the full grouping. The entry a row writes is the
// line it reads to find a row there before it, so no other array is touched
// at random. Rows begin..end - 1 of that read; with `Shared`, parts claim
// entries by exchange, so a group's entry is written by one row only.
template <bool Shared, class Labels>
int one_row_per_group_in(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                         uint32_t *start, int64_t &labelled) noexcept {
    int64_t rows = 0;
    for (Py_ssize_t i = begin; i < end; ++i) {
        ask_for_entry<true>(labels, i, end, groups, start);
        const int placed = place_row<Shared>(labels[i], i, groups, start, rows);
        if (placed <= 0) return placed;
    }
    labelled = rows;
    return 1;
}

// The same on one thread, with the left labels counted per bucket in the
// same loop (into `per_bucket`, zeroed): the left rows' reads go on while
// the right rows wait for their entries, and a join whose right rows turn
// out one per group needs no read of the left labels of its own to plan
// its staging. 0 also for a left label outside -1..groups-1; on -1 the
// left counts are incomplete.
template <class Labels, class LeftLabels>
int one_row_per_group_counting_left(const Labels &labels, const LeftLabels &left, int64_t groups,
                                    const bucketing &bucket, uint32_t *start, int64_t &labelled,
                                    uint64_t *per_bucket) noexcept {
    const Labels right = labels;
    const Py_ssize_t n = right.length;
    int64_t rows = 0;
    const int found = side_by_side(
        n, left.length,
        [&](Py_ssize_t i) {
            ask_for_entry<true>(right, i, n, groups, start);
            return place_row<false>(right[i], i, groups, start, rows);
        },
        left_bucket_counter<LeftLabels>{left, groups, bucket.bits, per_bucket});
    if (found > 0) labelled = rows;
    return found;
}

// In `parts` (the right side's), each on a worker.
template <class Labels>
int one_row_per_group(const Labels &labels, int64_t groups, uint32_t *start, int64_t &labelled,
                      const label_parts &parts) noexcept {
    int found;
    labelled = 0;
    if (parts.parts > 1) {
        std::atomic<bool> outside_label{false}, two_rows{false};
        std::atomic<int64_t> all_rows{0};
        run_tasks(parts.parts, [&](Py_ssize_t p) noexcept {
            int64_t part_rows = 0;
            const int part = one_row_per_group_in<true>(labels, parts.first(p), parts.first(p + 1),
                                                        groups, start, part_rows);
            if (part == 0) outside_label.store(true, std::memory_order_relaxed);
            if (part < 0) two_rows.store(true, std::memory_order_relaxed);
            all_rows.fetch_add(part_rows, std::memory_order_relaxed);
        });
        found = outside_label.load() ? 0 : two_rows.load() ? -1 : 1;
        labelled = all_rows.load();
    } else {
        found = one_row_per_group_in<false>(labels, 0, labels.length, groups, start, labelled);
    }
    if (found < 0) std::fill(start, start + groups + 2, uint32_t(0));
    return found;
}

// Whether every one of the groups has right rows.
inline bool every_group_present(const uint64_t *present, int64_t groups) noexcept {
    int64_t count = 0;
    for (int64_t w = 0; w < (groups + 63) / 64; ++w) count += __builtin_popcountll(present[w]);
    return count == groups;
}

// Each present group's bounds replaced by its one row, when no group has two.
inline void keep_one_row_per_group(right_groups &right, int64_t groups) noexcept {
    if (right.several || !right.rows) return;
    for (int64_t g = 0; g < groups; ++g)
        right.start[g] =
            has_bit(right.present, g) ? (uint32_t)right.rows[right.start[g]] + 1 : uint32_t(0);
    right.rows = nullptr;
}

// ---- the counting sorts -----------------------------------------------------------------

// Counting sort of the right labels by group, in row order: counts first go to
// start[g + 2], whose running sums leave start[g + 1] at the first slot of g;
// placing row by row moves it to the end of g, the first slot of g + 1.
// The labels are read twice and another thread may rewrite them in between:
// each placement is bounds-checked, every slot (first -1) must have been
// written exactly once, and the cursors must end in order. Slots alone do
// not tell: a group may take the rows of the groups after it that a rewrite
// emptied, and those groups' bounds then run backwards. Both hold only
// when both reads counted every group alike.
template <class Labels>
bool group_right(const Labels &labels, int64_t groups, uint32_t *start, int64_t *rows,
                 uint64_t *present, bool &several) noexcept {
    const Py_ssize_t n = labels.length;
    int64_t total = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label >= 0) {
            ++start[label + 2];
            ++total;
        }
    }
    bool many = false;
    for (int64_t g = 0; g < groups; ++g) {
        const uint32_t group_rows = start[g + 2];
        many |= group_rows > 1;
        if (group_rows) set_bit(present, g);
        start[g + 2] = start[g + 1] + group_rows;
    }
    std::fill(rows, rows + total, int64_t(-1));
    int64_t placed = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label < 0) continue;
        const uint32_t slot = start[label + 1]++;
        if (slot >= total) return false;
        rows[slot] = i;
        ++placed;
    }
    if (placed != total) return false;
    for (int64_t s = 0; s < total; ++s)
        if (rows[s] < 0) return false;
    for (int64_t g = 1; g < groups; ++g)
        if (start[g] > start[g + 1]) return false;
    several = many;
    return true;
}

// The same sort for many groups, in cache-sized pieces: the rows are first
// partitioned by bucket into `rows` itself; then each bucket is sorted in
// place (sort_staged_bucket: copied aside into `held`, as large as the
// largest bucket, counted, and placed back as row numbers), its groups'
// bounds and marks taken as it is laid out. `edge` (buckets + 1, zeroed)
// and `cursor` are the partition's; `counts` holds a bucket's groups. False
// when the labels were rewritten between the two reads, or `held` cannot be
// had.
template <class Labels>
bool group_right_by_bucket(const Labels &labels, int64_t groups, const bucketing &bucket,
                           int64_t buckets, uint64_t *edge, uint64_t *cursor, int64_t *counts,
                           uint32_t *start, int64_t *rows, uint64_t *present,
                           bool &several) noexcept {
    const Py_ssize_t n = labels.length;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label >= 0) ++edge[bucket.of(label)];
    }
    uint64_t largest = 0;
    for (int64_t b = 0; b < buckets; ++b) largest = std::max(largest, edge[b]);
    const uint64_t total = running_starts(edge, buckets);
    if (!partition_rows(labels, groups, bucket, buckets, edge, cursor, rows,
                        [](int64_t) { return true; }))
        return false;
    std::unique_ptr<int64_t[], pymem_raw_free> held(
        static_cast<int64_t *>(PyMem_RawMalloc(sizeof(int64_t) * (largest ? largest : 1))));
    if (!held) return false;
    bool many = false;
    for (int64_t b = 0; b < buckets; ++b) {
        const int64_t first = bucket.first(b);
        sort_staged_bucket(rows, (int64_t)edge[b], (int64_t)edge[b + 1], bucket.bits,
                           bucket.width_of(b, groups), counts, counts, held.get(),
                           [&](int64_t g, int64_t group_rows, int64_t at) {
                               many |= group_rows > 1;
                               if (group_rows) set_bit(present, first + g);
                               start[first + g] = (uint32_t)at;
                           });
    }
    start[groups] = (uint32_t)total;
    several = many;
    return true;
}

}  // namespace vardex::join::fused
