// The left plan and staging of the fused road: one read of the left labels
// that counts what each bucket (or group) will stage and write, and the
// partition of the left rows by bucket into the right result.
//
// Rough map of the file:
//   left_parts        per-part counts of a plan in parts (the per-task scratch)
//   count_left_rows   one bucket: the left rows of each group
//   left_marks        full_outer_join's marks of the groups with left rows
//   plan_left         several buckets: staged and output rows per bucket, merged over parts
//   add_right_only    full_outer_join: the rows of groups on the right alone
//   stage_left        the left rows partitioned by bucket into the right result
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "factorized_shared.hpp"
#include "read_ahead.hpp"
#include "workers.hpp"

namespace vardex::join::fused {

// The left rows in parts, when they are many: per part and bucket (or
// group), the rows the part stages and the output rows they yield; once
// planned, the part's first slot and the slot after its last in each bucket.
// Each part writes its own row of counts only; the merge step sums them.
struct left_parts {
    label_parts rows;
    uint64_t *staged = nullptr;    // parts x buckets
    uint64_t *produced = nullptr;  // parts x buckets
};

// ---- one bucket -------------------------------------------------------------------

// One read of the left labels: the left rows of each group (`left_counts`).
template <factorized_kind Kind, class Count, class Labels>
bool count_left_rows(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                     const row_weight<Kind> &weight, Count *left_counts) noexcept {
    return each_kept_row(labels, begin, end, groups, kept_by(weight),
                         [&](Py_ssize_t, int64_t label) {
                             ++left_counts[label];
                             return true;
                         });
}

// In parts: each part's rows per group, and their sum in left_counts.
template <factorized_kind Kind, class Labels>
bool count_left_rows(const Labels &labels, int64_t groups, const row_weight<Kind> &weight,
                     int64_t *left_counts, const left_parts &parts) noexcept {
    const Py_ssize_t count = parts.rows.parts;
    if (count <= 1)
        return count_left_rows<Kind>(labels, 0, labels.length, groups, weight, left_counts);
    std::atomic<bool> counted{true};
    run_tasks(count, [&](Py_ssize_t p) noexcept {
        if (!count_left_rows<Kind>(labels, parts.rows.first(p), parts.rows.first(p + 1), groups,
                                   weight, parts.staged + p * groups))
            counted.store(false, std::memory_order_relaxed);
    });
    for (Py_ssize_t p = 0; p < count; ++p)
        for (int64_t g = 0; g < groups; ++g)
            left_counts[g] += (int64_t)parts.staged[p * groups + g];
    return counted.load();
}

// ---- several buckets --------------------------------------------------------------

// full_outer_join's marks of the groups with left rows: one bit a group.
// Planned in parts, the marks are kept in `sets` sets of `words` words, one
// per task, each set by the parts its task takes: no line of the marks
// passes from core to core while they are set. A group has left rows when
// its bit is set in any set (the sets are joined in add_right_only), so the
// marks do not depend on which task took which part.
struct left_marks {
    uint64_t *bits = nullptr;
    int64_t words = 0;
    int64_t sets = 1;

    uint64_t any(int64_t w) const {
        uint64_t word = 0;
        for (int64_t s = 0; s < sets; ++s) word |= bits[s * words + w];
        return word;
    }
};

// Rows begin..end - 1 of the left labels: for each bucket the left rows to
// stage and the output rows they yield; full_outer_join also marks the
// groups with left rows.
template <factorized_kind Kind, class Labels>
bool plan_left_in(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                  const bucketing &bucket, int64_t buckets, const row_weight<Kind> &weight,
                  uint64_t *staged, uint64_t *produced, uint64_t *left_present) noexcept {
    // With no group of two right rows, each row kept yields one output row
    // (an inner join keeps them all when every group has a right row): only
    // the staged rows are counted, in a loop of copies that no store of a
    // count can change, and the output rows are those (both start at 0).
    if (!weight.right.several && (Kind != factorized_kind::inner || weight.right.every)) {
        const Labels rows = labels;
        const int bits = bucket.bits;
        uint64_t *const counts = staged;
        uint64_t *const marks = left_present;
        const uint64_t most = (uint64_t)groups;
        for (Py_ssize_t i = begin; i < end; ++i) {
            read_ahead(rows, i, end);
            const int64_t label = rows[i];
            // (within -1..groups-1 when the label, unsigned, plus one is at
            // most groups; the sum wraps to 0 for -1 only)
            if ((uint64_t)label + 1 > most) return false;
            if (label < 0) continue;
            ++counts[label >> bits];
            if constexpr (Kind == factorized_kind::full_outer) set_bit(marks, label);
        }
        std::copy(staged, staged + buckets, produced);
        return true;
    }
    return each_kept_row(labels, begin, end, groups, kept_by(weight),
                         [&](Py_ssize_t, int64_t label) {
                             const int64_t b = bucket.of(label);
                             ++staged[b];
                             produced[b] += weight(label);
                             if constexpr (Kind == factorized_kind::full_outer)
                                 set_bit(left_present, label);
                             return true;
                         });
}

// The merge step of a plan in parts: each bucket's counts summed over the
// parts, in part order.
inline void merge_part_counts(const left_parts &parts, int64_t buckets, uint64_t *staged,
                              uint64_t *produced) noexcept {
    for (Py_ssize_t p = 0; p < parts.rows.parts; ++p)
        for (int64_t b = 0; b < buckets; ++b) {
            staged[b] += parts.staged[p * buckets + b];
            produced[b] += parts.produced[p * buckets + b];
        }
}

// The whole left side, or its parts on the workers. With parts, `marks`
// holds one set per task (a task takes parts one after another until none
// is left; each set is zeroed by its own task).
template <factorized_kind Kind, class Labels>
bool plan_left(const Labels &labels, int64_t groups, const bucketing &bucket, int64_t buckets,
               const row_weight<Kind> &weight, uint64_t *staged, uint64_t *produced,
               const left_marks &marks, const left_parts &parts) noexcept {
    const Py_ssize_t count = parts.rows.parts;
    if (count <= 1) {
        if constexpr (Kind == factorized_kind::full_outer)
            std::fill(marks.bits, marks.bits + marks.words, uint64_t(0));
        return plan_left_in<Kind>(labels, 0, labels.length, groups, bucket, buckets, weight, staged,
                                  produced, marks.bits);
    }
    std::atomic<bool> planned{true};
    std::atomic<Py_ssize_t> next{0};
    run_tasks(marks.sets, [&](Py_ssize_t t) noexcept {
        uint64_t *own = marks.bits + t * marks.words;
        if constexpr (Kind == factorized_kind::full_outer)
            std::fill(own, own + marks.words, uint64_t(0));
        for (Py_ssize_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < count;)
            if (!plan_left_in<Kind>(labels, parts.rows.first(p), parts.rows.first(p + 1), groups,
                                    bucket, buckets, weight, parts.staged + p * buckets,
                                    parts.produced + p * buckets, own))
                planned.store(false, std::memory_order_relaxed);
    });
    merge_part_counts(parts, buckets, staged, produced);
    return planned.load();
}

// full_outer_join: the rows of the groups present on the right alone, added
// to each bucket's output rows; with several tasks, each takes whole
// buckets (a bucket's groups are whole words of marks).
inline void add_right_only(int64_t groups, const bucketing &bucket, int64_t buckets,
                           const right_groups &right, const left_marks &marks, int64_t tasks,
                           uint64_t *produced) noexcept {
    auto add = [&](int64_t first_bucket, int64_t end_bucket) {
        const int64_t end_word = std::min((end_bucket << bucket.bits) >> 6, marks.words);
        for (int64_t w = (first_bucket << bucket.bits) >> 6; w < end_word; ++w) {
            uint64_t alone = ~marks.any(w);
            if (w == (groups - 1) >> 6 && (groups & 63))
                alone &= (uint64_t(1) << (groups & 63)) - 1;
            for (; alone; alone &= alone - 1) {
                const int64_t g = (w << 6) + __builtin_ctzll(alone);
                produced[bucket.of(g)] += right.count(g);
            }
        }
    };
    if (tasks <= 1) return add(0, buckets);
    run_tasks(tasks, [&](Py_ssize_t t) noexcept {
        add(part_start(buckets, tasks, t), part_start(buckets, tasks, t + 1));
    });
}

// ---- left staging -------------------------------------------------------------------

// The left rows partitioned by bucket into the right result (as many slots
// as output rows, at least one per staged row); an inner join leaves out the
// rows of groups without right rows. `stage` and `out` hold each bucket's
// first staged and output row.
template <factorized_kind Kind, class Labels>
bool stage_left(const Labels &labels, int64_t groups, const bucketing &bucket,
                const row_weight<Kind> &weight, const uint64_t *stage, const uint64_t *out,
                uint64_t *cursor, int64_t buckets, int64_t *staging,
                const left_parts &parts) noexcept {
    const Py_ssize_t count = parts.rows.parts;
    if (count <= 1)
        return partition_rows(labels, groups, bucket, buckets, stage, cursor, staging,
                              kept_by(weight));
    // In parts, each bucket is staged at the start of its own output rows, so
    // that buckets can be written in any order; each part's slots in a
    // bucket follow those of the parts before it.
    for (int64_t b = 0; b < buckets; ++b) {
        uint64_t at = out[b];
        for (Py_ssize_t p = 0; p < count; ++p) {
            const uint64_t rows = parts.staged[p * buckets + b];
            parts.staged[p * buckets + b] = at;
            at += rows;
            parts.produced[p * buckets + b] = at;
        }
        if (at - out[b] != stage[b + 1] - stage[b]) return false;
    }
    std::atomic<bool> staged{true};
    run_tasks(count, [&](Py_ssize_t p) noexcept {
        if (!partition_rows_in(labels, parts.rows.first(p), parts.rows.first(p + 1), groups, bucket,
                               buckets, parts.staged + p * buckets, parts.produced + p * buckets,
                               staging, kept_by(weight)))
            staged.store(false, std::memory_order_relaxed);
    });
    return staged.load();
}

}  // namespace vardex::join::fused
