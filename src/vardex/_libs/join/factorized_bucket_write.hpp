// The bucket write of the fused road: each bucket's staged left rows sorted
// by group in cache and written out as final row numbers, both results, in
// place; and the same write for one bucket straight from the labels.
//
// Rough map of the file:
//   place_groups         each group's first output row, from its left and right counts
//   fill_groups          each group's rows written out from its first left row
//   write_unique_bucket  unique right rows, inner or left join: one scatter from a copy
//   write_bucket         any bucket: counted by group, placed, filled
//   write_buckets        every bucket, last to first, or on the workers (per-task scratch)
//   write_direct         one bucket: the left labels read again in place of a staging
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "contract.hpp"
#include "factorized_left_plan.hpp"
#include "factorized_shared.hpp"
#include "workers.hpp"

namespace vardex::join::fused {

// ---- group placement ------------------------------------------------------------

// The groups first..first + width - 1, with left_counts[g] left rows each,
// laid out from output row `at` in label order: next_out[g] becomes the
// first output row of group g. Returns the output row after the last group;
// -1 when a group holds left rows an inner join would drop (counts that no
// longer agree).
template <factorized_kind Kind>
int64_t place_groups(const right_groups &right, int64_t first, int64_t width,
                     const int64_t *left_counts, int64_t at, int64_t *next_out) noexcept {
    for (int64_t g = 0; g < width; ++g) {
        const int64_t left_count = left_counts[g], right_count = right.count(first + g);
        next_out[g] = at;
        if (left_count > 0 && right_count > 0) {
            at += left_count * right_count;
        } else if (left_count > 0) {
            if constexpr (Kind == factorized_kind::inner) return -1;
            at += left_count;
        } else if (Kind == factorized_kind::full_outer) {
            at += right_count;
        }
    }
    return at;
}

// Output rows between two left rows of group g: its right rows, or one.
template <bool Several>
inline int64_t row_step(const right_groups &right, int64_t g) {
    if constexpr (!Several) return 1;
    const int64_t right_count = right.count(g);
    return right_count ? right_count : 1;
}

// Each group's left rows are in place (the first output row of each); now
// the rest: each left row repeated over its right partners, the partners in
// the right result, -1 where a side has no row.
template <factorized_kind Kind>
void fill_groups(const right_groups &right, int64_t first, int64_t width,
                 const int64_t *left_counts, int64_t at, int64_t *left_out,
                 int64_t *right_out) noexcept {
    for (int64_t g = 0; g < width; ++g) {
        const int64_t left_count = left_counts[g], right_count = right.count(first + g);
        if (left_count > 0 && right_count == 1) {
            std::fill(right_out + at, right_out + at + left_count, right.first(first + g));
            at += left_count;
        } else if (left_count > 0 && right_count > 0) {
            const int64_t *partners = right.rows + right.start[first + g];
            for (int64_t j = 0; j < left_count; ++j, at += right_count) {
                const int64_t row = left_out[at];
                std::fill(left_out + at + 1, left_out + at + right_count, row);
                std::copy(partners, partners + right_count, right_out + at);
            }
        } else if (left_count > 0) {
            std::fill(right_out + at, right_out + at + left_count, int64_t(-1));
            at += left_count;
        } else if (Kind == factorized_kind::full_outer && right_count == 1) {
            left_out[at] = -1;
            right_out[at] = right.first(first + g);
            ++at;
        } else if (Kind == factorized_kind::full_outer && right_count > 0) {
            const int64_t *partners = right.rows + right.start[first + g];
            std::fill(left_out + at, left_out + at + right_count, int64_t(-1));
            std::copy(partners, partners + right_count, right_out + at);
            at += right_count;
        }
    }
}

// ---- one bucket -----------------------------------------------------------------

// A bucket of unique right rows is written through a copy of its staging
// when the copy stays small (at most 2 MB) and the bucket holds at most
// `sparse_rows` left rows a group on average: with more, the runs of a
// group's rows make the pass over the groups cheaper than a second scatter.
constexpr int64_t most_aside_rows = int64_t(1) << 18;
constexpr int64_t sparse_rows = 4;

// Whether a bucket of `rows` staged left rows over `width` groups of unique
// right rows, of an inner or left join, is written through a copy.
inline bool written_aside(int64_t rows, int64_t width) {
    return rows <= most_aside_rows && rows <= sparse_rows * width;
}

// The staged rows of the largest bucket written through a copy, from the
// buckets' first staged rows: the copy's size.
inline int64_t largest_aside_bucket(const bucketing &bucket, int64_t groups, int64_t buckets,
                                    const uint64_t *stage) noexcept {
    int64_t largest = 0;
    for (int64_t b = 0; b < buckets; ++b) {
        const int64_t rows = (int64_t)(stage[b + 1] - stage[b]);
        if (written_aside(rows, bucket.width_of(b, groups))) largest = std::max(largest, rows);
    }
    return largest;
}

// Right rows one per group, and an inner or left join: each staged left row
// yields exactly one output row, so the bucket's output rows are its staged
// slots, staged_first..staged_end - 1. The staging is copied aside first;
// then each left row is written with its partner (the group's one right
// row, or -1) in one scatter, and no pass over the groups fills the right
// result. Each group's next output row (from staged_first, below 2^32) and
// its partner plus one (below 2^31) share one entry of `slots`, so that a
// row reads one line for both.
template <factorized_kind Kind>
bool write_unique_bucket(const right_groups &right, int64_t first, int64_t width,
                         const bucketing &bucket, int64_t staged_first, int64_t staged_end,
                         int64_t out_end, int64_t *left_out, int64_t *right_out, int64_t *slots,
                         uint64_t *aside) noexcept {
    const int64_t size = staged_end - staged_first;
    VARDEX_ASSERT(size < (int64_t(1) << 32));
    std::copy(right_out + staged_first, right_out + staged_end, reinterpret_cast<int64_t *>(aside));
    std::fill(slots, slots + width, int64_t(0));
    // The left rows are written at random places within the bucket's output
    // rows next: their lines are asked for while the rows are counted.
    for (int64_t s = 0; s < size; ++s) {
        if ((s & 7) == 0) __builtin_prefetch(left_out + staged_first + s, 1);
        ++slots[aside[s] & bucket.mask];
    }
    constexpr int64_t low = (int64_t(1) << 32) - 1;
    int64_t at = 0;
    for (int64_t g = 0; g < width; ++g) {
        const int64_t rows = slots[g];
        VARDEX_ASSERT(right.partner(first + g) + 1 < (int64_t(1) << 31));
        slots[g] = ((right.partner(first + g) + 1) << 32) | at;
        at += rows;
    }
    if (at != size || out_end != staged_end) return false;
    for (int64_t s = 0; s < size; ++s) {
        const uint64_t entry = aside[s];
        const int64_t next = slots[entry & bucket.mask]++;
        const int64_t row = staged_first + (next & low);
        left_out[row] = (int64_t)(entry >> bucket.bits);
        right_out[row] = (next >> 32) - 1;
    }
    return true;
}

// Scratch of one task of the bucket pass: counts and cursors of a bucket's
// groups, and room for a bucket's staging.
struct bucket_scratch {
    int64_t *left_counts, *next_out;
    uint64_t *aside;
};

// Bucket b owns output rows out[b]..out[b + 1] - 1 and was staged in slots
// stage[b]..stage[b + 1] - 1 of the right result, with stage[b] <= out[b] (a
// staged row yields at least one output row): taken from the last to the
// first, writing bucket b never touches what earlier buckets staged. Staged
// in parts (`at_out`), its rows sit at the start of its own output rows
// instead, and buckets may be written in any order.
// Within the bucket, the staged rows are counted by group, each placed at
// the first output row of its own (the left result holds no staging), and
// only then are the right rows written over the bucket's own staging.
template <factorized_kind Kind, bool Several>
bool write_bucket(int64_t b, int64_t groups, const bucketing &bucket, const right_groups &right,
                  const uint64_t *stage, const uint64_t *out, bool at_out, int64_t *left_out,
                  int64_t *right_out, const bucket_scratch &scratch, int64_t aside_rows) noexcept {
    const int64_t first = bucket.first(b);
    const int64_t width = bucket.width_of(b, groups);
    const int64_t staged_first = (int64_t)(at_out ? out[b] : stage[b]);
    const int64_t staged_end = staged_first + (int64_t)(stage[b + 1] - stage[b]);
    VARDEX_ASSERT(at_out || stage[b] <= out[b]);
    int64_t *const left_counts = scratch.left_counts, *const next_out = scratch.next_out;
    if constexpr (!Several && Kind != factorized_kind::full_outer) {
        const int64_t rows = staged_end - staged_first;
        if (rows <= aside_rows && written_aside(rows, width))
            return write_unique_bucket<Kind>(right, first, width, bucket, staged_first, staged_end,
                                             (int64_t)out[b + 1], left_out, right_out, left_counts,
                                             scratch.aside);
    }
    std::fill(left_counts, left_counts + width, int64_t(0));
    // The bucket's left results are written at random places next: their
    // lines are asked for while the rows are counted.
    const int64_t out_first = (int64_t)out[b], span = (int64_t)out[b + 1] - out_first;
    for (int64_t o = 0; o < span; o += 8) __builtin_prefetch(left_out + out_first + o, 1);
    for (int64_t s = staged_first; s < staged_end; ++s)
        ++left_counts[(uint64_t)right_out[s] & bucket.mask];
    // The rows the bucket yields must be the rows planned for it.
    if (place_groups<Kind>(right, first, width, left_counts, out_first, next_out) !=
        (int64_t)out[b + 1])
        return false;
    for (int64_t s = staged_first; s < staged_end; ++s) {
        const uint64_t entry = (uint64_t)right_out[s];
        const int64_t g = (int64_t)(entry & bucket.mask);
        left_out[next_out[g]] = (int64_t)(entry >> bucket.bits);
        next_out[g] += row_step<Several>(right, first + g);
    }
    fill_groups<Kind>(right, first, width, left_counts, out_first, left_out, right_out);
    return true;
}

// Every bucket: on one task from the last to the first; on several, each
// task takes the next bucket with its own scratch (`scratch[t]`).
template <factorized_kind Kind, bool Several>
bool write_buckets(int64_t groups, const bucketing &bucket, int64_t buckets,
                   const right_groups &right, const uint64_t *stage, const uint64_t *out,
                   int64_t *left_out, int64_t *right_out, bool at_out,
                   const bucket_scratch *scratch, int64_t tasks, int64_t aside_rows) noexcept {
    if (tasks <= 1) {
        for (int64_t b = buckets - 1; b >= 0; --b)
            if (!write_bucket<Kind, Several>(b, groups, bucket, right, stage, out, at_out, left_out,
                                             right_out, *scratch, aside_rows))
                return false;
        return true;
    }
    std::atomic<int64_t> next{0};
    std::atomic<bool> written{true};
    run_tasks(tasks, [&](Py_ssize_t t) noexcept {
        for (int64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < buckets;)
            if (!write_bucket<Kind, Several>(b, groups, bucket, right, stage, out, at_out, left_out,
                                             right_out, scratch[t], aside_rows))
                written.store(false, std::memory_order_relaxed);
    });
    return written.load();
}

// ---- one bucket of groups, from the labels ------------------------------------------

// The same in parts of rows: each part's rows of a group follow those of the
// parts before it (per-part cursors and ends, from the per-part counts);
// then the groups are filled in ranges. next_out[g] holds each group's
// first output row.
template <factorized_kind Kind, bool Several, class Labels>
bool write_direct_in_parts(const Labels &labels, int64_t groups, const row_weight<Kind> &weight,
                           const right_groups &right, const int64_t *left_counts, int64_t *left_out,
                           int64_t *right_out, const int64_t *next_out,
                           const left_parts &parts) noexcept {
    const Py_ssize_t count = parts.rows.parts;
    uint64_t *next = parts.produced, *stop = parts.staged;
    for (int64_t g = 0; g < groups; ++g) {
        const uint64_t step = (uint64_t)row_step<Several>(right, g);
        uint64_t at = (uint64_t)next_out[g];
        for (Py_ssize_t p = 0; p < count; ++p) {
            const uint64_t rows = stop[p * groups + g];
            next[p * groups + g] = at;
            at += rows * step;
            stop[p * groups + g] = at;
        }
    }
    std::atomic<bool> written{true};
    run_tasks(count, [&](Py_ssize_t p) noexcept {
        uint64_t *own = next + p * groups;
        const uint64_t *end = stop + p * groups;
        const bool placed =
            each_kept_row(labels, parts.rows.first(p), parts.rows.first(p + 1), groups,
                          kept_by(weight), [&](Py_ssize_t i, int64_t label) {
                              const uint64_t at = own[label];
                              if (at >= end[label]) return false;
                              left_out[at] = i;
                              own[label] = at + (uint64_t)row_step<Several>(right, label);
                              return true;
                          });
        if (!placed || !std::equal(own, own + groups, end))
            written.store(false, std::memory_order_relaxed);
    });
    if (!written.load()) return false;
    run_tasks(count, [&](Py_ssize_t p) noexcept {
        const int64_t first = part_start(groups, count, p), end = part_start(groups, count, p + 1);
        if (end > first)
            fill_groups<Kind>(right, first, end - first, left_counts + first, next_out[first],
                              left_out, right_out);
    });
    return true;
}

// With one bucket the left labels are read again in place of a staging: each
// row goes to its group's next output row. Every group must end where the
// next begins, and no row may pass the end, or the labels were rewritten.
template <factorized_kind Kind, bool Several, class Labels>
bool write_direct(const Labels &labels, int64_t groups, const row_weight<Kind> &weight,
                  const right_groups &right, const int64_t *left_counts, int64_t count,
                  int64_t *left_out, int64_t *right_out, int64_t *next_out,
                  const left_parts &parts) noexcept {
    if (place_groups<Kind>(right, 0, groups, left_counts, 0, next_out) != count) return false;
    if (parts.rows.parts > 1)
        return write_direct_in_parts<Kind, Several>(labels, groups, weight, right, left_counts,
                                                    left_out, right_out, next_out, parts);
    if (!each_kept_row(labels, groups, kept_by(weight), [&](Py_ssize_t i, int64_t label) {
            const int64_t at = next_out[label];
            if (at >= count) return false;
            left_out[at] = i;
            next_out[label] = at + row_step<Several>(right, label);
            return true;
        }))
        return false;
    int64_t at = 0;
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t left_count = left_counts[g], right_count = right.count(g);
        const int64_t start = at;
        if (left_count > 0)
            at += right_count > 0 ? left_count * right_count : left_count;
        else if (Kind == factorized_kind::full_outer)
            at += right_count;
        if (next_out[g] !=
            (left_count > 0 ? start + left_count * row_step<Several>(right, g) : start))
            return false;
    }
    fill_groups<Kind>(right, 0, groups, left_counts, 0, left_out, right_out);
    return true;
}

}  // namespace vardex::join::fused
