// What the fused roads of the factorized joins share: labels split into
// buckets, rows cut into parts for the workers, the right side as grouped,
// and the partition of rows by bucket that stages them.
//
// Rough map of the file:
//   bucketing        2^bits consecutive labels a bucket, bits chosen by the sizes
//   label_parts      rows 0..n-1 cut into parts of consecutive rows for the workers
//   right_groups     the right rows by group, or each group's one row
//   row_weight       the output rows a left row of a group yields
//   each_kept_row    one checked read of the labels
//   partition_rows   rows partitioned by bucket, row order kept
//   new_result       an int64 result from np.empty
//
// Included by the translation units of the fused roads only (factorized_fused.cpp,
// factorized_right_by_bucket.cpp): the kernels are templates and inline
// functions so that each road's passes keep their callees inlined.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "contract.hpp"
#include "factorized_fused.hpp"
#include "numpy_arrays.hpp"
#include "read_ahead.hpp"
#include "ref.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join::fused {

// Sizes the fused road takes: group bounds and counts as 32-bit offsets, a
// right row plus one in 32 bits.
constexpr int64_t largest_side = (int64_t(1) << 31) - 1;
constexpr int64_t most_groups = (int64_t(1) << 31) - 2;

// Labels of any layout, as the right labels come (the left labels come
// packed or not, as a template parameter of each road).
using labels_view = strided<const_int64_tag>;

// ---- buckets ----------------------------------------------------------------------

// Labels split into a bucket and a label within it. A bucket's work (its
// staged and output rows, 16 bytes each, and about 28 bytes of counts, bounds
// and partners per group) should fit in a core's cache; at least 2^10 labels
// a bucket keep the partition writing to few streams at once.
constexpr int least_bits = 10, most_bits = 16;
constexpr int64_t bucket_bytes = int64_t(1) << 20;

struct bucketing {
    int bits;
    uint64_t mask;
    int64_t width;

    bucketing(int64_t groups, int64_t rows) noexcept {
        auto bytes = [&](int b) {
            const int64_t per_bucket = groups > 0 ? (rows >> 4 << b) / groups * 16 : 0;
            return per_bucket * 16 + (int64_t(28) << b);
        };
        bits = least_bits;
        while (bits < most_bits && bytes(bits + 1) <= bucket_bytes) ++bits;
        width = int64_t(1) << bits;
        mask = uint64_t(width) - 1;
        VARDEX_ASSERT(least_bits <= bits && bits <= most_bits);
    }
    int64_t of(int64_t label) const { return label >> bits; }
    // The first label of bucket b, and the labels it holds of `groups`.
    int64_t first(int64_t b) const { return b << bits; }
    int64_t width_of(int64_t b, int64_t groups) const { return std::min(width, groups - first(b)); }
};

inline bool outside(int64_t label, int64_t groups) {
    return label < -1 || label >= groups;
}

inline bool has_bit(const uint64_t *bits, int64_t g) {
    return (bits[g >> 6] >> (g & 63)) & 1;
}
inline void set_bit(uint64_t *bits, int64_t g) {
    bits[g >> 6] |= uint64_t(1) << (g & 63);
}

// Counts per bucket into starts: entry b becomes the sum of entries 0..b-1,
// entry `buckets` the total.
inline uint64_t running_starts(uint64_t *counts, int64_t buckets) noexcept {
    uint64_t sum = 0;
    for (int64_t b = 0; b <= buckets; ++b) {
        const uint64_t rows = b < buckets ? counts[b] : 0;
        counts[b] = sum;
        sum += rows;
    }
    return sum;
}

// ---- parts on the workers -----------------------------------------------------------
//
// Large joins run their reads of the labels in parts of consecutive rows, and
// their bucket pass a bucket at a time, on the workers, within the stretches
// where the lock is released anyway. Each part counts its own rows per bucket;
// those counts give it its own slots after the parts before it, so every row
// lands where one thread puts it: the results are the same for any number of
// parts. Workers touch the labels and the join's own memory, never an object.

// With fewer than `sparse_group_rows` rows a group, parts also give up the
// one-thread roads (right rows by bucket, left rows counted beside the right
// ones), and lose below about 2**20 rows (measured 1 against 8 threads at 4
// rows a group: 0.45x at 2**18, 0.6-0.8x at 2**19, even at 2**20): such
// sides split only from 2**20 rows, unless their caller asks them to split
// like any other (a sparse right side whose left side splits).
constexpr Py_ssize_t sparse_least_rows = 1 << 20;
constexpr int64_t sparse_group_rows = 16;
// Per-part counts of at most this many entries in all: fewer parts rather
// than a large scratch when there are many buckets.
constexpr int64_t most_part_entries = int64_t(1) << 20;

// Rows 0..n - 1 of a side's labels cut into `parts` parts of consecutive
// rows: part p holds rows first(p)..first(p + 1) - 1, the parts in order and
// covering every row once (asserted in the sanitize and debug builds).
struct label_parts {
    Py_ssize_t n = 0, parts = 1;

    label_parts() noexcept = default;
    // `entries`: the counts each part keeps; `whole_when_sparse`: whether a
    // sparse side may keep the one-thread roads; without, it splits like
    // any other.
    label_parts(Py_ssize_t rows, int64_t entries, int64_t groups,
                bool whole_when_sparse = true) noexcept
        : n(rows) {
        const bool sparse = whole_when_sparse && rows < sparse_group_rows * groups;
        parts = sparse && rows < sparse_least_rows ? 1 : split_parts(rows, split_grain);
        // Per-part counts stay a small share of the results, too.
        const int64_t most = std::min<int64_t>(most_part_entries, rows / 8);
        while (parts > 1 && parts * std::max<int64_t>(entries, 1) > most) parts /= 2;
        VARDEX_ASSERT(1 <= parts && parts <= max_parts);
        VARDEX_ASSERT(first(0) == 0 && first(parts) == n);
    }
    Py_ssize_t first(Py_ssize_t p) const {
        VARDEX_ASSERT(0 <= p && p <= parts);
        const Py_ssize_t row = part_start(n, parts, p);
        VARDEX_ASSERT(p == 0 || part_start(n, parts, p - 1) <= row);
        return row;
    }
};

// ---- the right side as grouped ----------------------------------------------------

// The right side grouped; `several` tells whether any group has more than
// one row. With several, start[g] and start[g + 1] bound the rows of group g
// in `rows`, ascending within each group, and `present` marks the groups
// that have right rows. Without, start[g] holds the group's one row plus one
// (0 where it has none) and `rows` is gone: the join then keeps 4 bytes a
// group, not 12 bytes a group and 8 a right row, beside its results.
struct right_groups {
    uint32_t *start;
    const int64_t *rows;
    const uint64_t *present;
    bool several;
    // Every group has right rows: an inner join then keeps every labelled
    // left row without asking `present` row by row.
    bool every = false;
    // Without several, `start` may hold the entries of groups from `base`
    // on only (one bucket's).
    int64_t base = 0;

    uint32_t count(int64_t g) const {
        VARDEX_ASSERT(several ? start[g] <= start[g + 1] : g >= base);
        return several ? start[g + 1] - start[g] : uint32_t(start[g - base] != 0);
    }
    // The first right row of a present group.
    int64_t first(int64_t g) const { return several ? rows[start[g]] : partner(g); }
    // Without several: the group's one right row, or -1.
    int64_t partner(int64_t g) const {
        VARDEX_ASSERT(!several && g >= base);
        return int64_t(start[g - base]) - 1;
    }
};

// Output rows that each left row of group g yields: its right partners, or
// one row paired with -1 where an outer join keeps an unmatched left row.
template <factorized_kind Kind>
struct row_weight {
    const right_groups &right;
    uint64_t operator()(int64_t g) const {
        if (!right.several) {
            if constexpr (Kind == factorized_kind::inner) return right.every || right.count(g) != 0;
            return 1;
        }
        const uint64_t partners = right.count(g);
        if constexpr (Kind == factorized_kind::inner) return partners;
        return partners ? partners : 1;
    }
};

// The rows an inner join keeps: those of groups with right rows.
template <factorized_kind Kind>
auto kept_by(const row_weight<Kind> &weight) {
    return [&weight](int64_t label) {
        if constexpr (Kind == factorized_kind::inner)
            return weight.right.every || weight(label) != 0;
        return true;
    };
}

// ---- reading the labels ---------------------------------------------------------------

// Calls visit(row, label) for each labelled row that keep(label) accepts, in
// row order. False as soon as a label lies outside -1..groups-1 or visit
// returns false: each read of the labels checks them again, since another
// thread may rewrite them between reads.
template <class Labels, class Keep, class Visit>
bool each_kept_row(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                   Keep keep, Visit visit) noexcept {
    for (Py_ssize_t i = begin; i < end; ++i) {
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label < 0 || !keep(label)) continue;
        if (!visit(i, label)) return false;
    }
    return true;
}

template <class Labels, class Keep, class Visit>
bool each_kept_row(const Labels &labels, int64_t groups, Keep keep, Visit visit) noexcept {
    return each_kept_row(labels, 0, labels.length, groups, keep, visit);
}

// The group entry of the row `Ahead` rows on is asked for now: by the time
// that row reaches it, its line has come in. `Write` when the row writes it.
constexpr Py_ssize_t place_ahead = 32;
template <bool Write, Py_ssize_t Ahead = place_ahead, class Labels>
inline void ask_for_entry(const Labels &labels, Py_ssize_t i, Py_ssize_t end, int64_t groups,
                          const uint32_t *start) {
    if (i + Ahead < end) {
        const int64_t next = labels[i + Ahead];
        if (!outside(next, groups) && next >= 0) __builtin_prefetch(start + next, Write);
    }
}

// ---- the partition by bucket --------------------------------------------------------

// Rows partitioned by bucket, row order kept (partition_rows below): rows
// begin..end - 1 of the labels, bucket b filling slots cursor[b] up to
// stop[b]. With `Ahead` (one thread), the reads ask for the labels' lines
// ahead.
template <bool Ahead = false, class Labels, class Keep>
bool partition_rows_in(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                       const bucketing &bucket, int64_t buckets, uint64_t *cursor,
                       const uint64_t *stop, int64_t *into, Keep keep) noexcept {
    if (!each_kept_row(labels, begin, end, groups, keep, [&](Py_ssize_t i, int64_t label) {
            if constexpr (Ahead) read_ahead(labels, i, end);
            const int64_t b = bucket.of(label);
            const uint64_t slot = cursor[b];
            if (slot >= stop[b]) return false;
            into[slot] = (int64_t)(((uint64_t)i << bucket.bits) | ((uint64_t)label & bucket.mask));
            // Each bucket's next lines are asked for ahead of its stores,
            // never past the bucket's own slots.
            if (slot + 32 < stop[b]) __builtin_prefetch(into + slot + 32, 1);
            cursor[b] = slot + 1;
            return true;
        }))
        return false;
    for (int64_t b = 0; b < buckets; ++b)
        if (cursor[b] != stop[b]) return false;
    return true;
}

// Every row: bucket b fills slots edge[b]..edge[b + 1] - 1 of `into`, each
// entry the row shifted above the label's bits within its bucket;
// `keep(label)` chooses among the labelled rows. The labels are read again
// since they were counted per bucket: a row that finds its bucket full, or a
// bucket left short, means they were rewritten meanwhile.
template <bool Ahead = false, class Labels, class Keep>
bool partition_rows(const Labels &labels, int64_t groups, const bucketing &bucket, int64_t buckets,
                    const uint64_t *edge, uint64_t *cursor, int64_t *into, Keep keep) noexcept {
    std::copy(edge, edge + buckets, cursor);
    return partition_rows_in<Ahead>(labels, 0, labels.length, groups, bucket, buckets, cursor,
                                    edge + 1, into, keep);
}

// ---- results ----------------------------------------------------------------------

// A new int64 array of `length` entries from np.empty, which is NumPy's own
// (checked by the caller), with its packed data; nullptr on failure.
inline PyObject *new_result(Py_ssize_t length, int64_t *&data) noexcept {
    ref array;
    typed_view view;
    if (allocate_int64(length, array, view) < 0) return nullptr;
    if (view.length() != length || !is_packed(view)) return nullptr;
    data = reinterpret_cast<int64_t *>(view.data);
    return array.release();
}

}  // namespace vardex::join::fused
