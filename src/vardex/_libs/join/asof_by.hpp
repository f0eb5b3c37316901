// What the grouped as-of joins' files share (asof_by_scans.hpp for the backward
// and forward joins, asof_nearest_by.cpp and its roads for the nearest join's
// merges): the inputs a scan or merge reads and writes, the conditions under
// which a merge over numbered groups may stand for a scan, what the nearest
// join's merges keep, and the slots of integer group keys over a short range.
// The tests of a direction, which the scans reach through it, are those of
// support/direction_tests.hpp.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "asof.hpp"
#include "direction_tests.hpp"
#include "key_order.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join::grouped {

// How far ahead of a row its hash-table slot or group state is fetched:
// enough to overlap the misses of a table that does not fit the cache.
constexpr Py_ssize_t lookahead = 16;

// What a grouped join's frame hands to its scan or merge: the keys, the
// two result indexers, and the exact-match and tolerance arguments.
template <class Tag>
struct scan_inputs {
    using T = typename Tag::type;
    strided<Tag> left, right;
    strided<int64_tag> lidx, ridx;
    bool allow_exact_matches;
    bool has_tolerance;
    typename key_math<Tag>::distance limit;
};

// The tolerance in the key type (left as is without one); -1 with the
// conversion's exception.
template <class Key>
int tolerance_of(const asof_arguments &a, typename Key::type &tolerance) noexcept {
    return a.tolerance == Py_None ? 0 : convert_tolerance<Key>(a.tolerance, tolerance);
}

// The inputs of a call whose indexers are `lout` and `rout`, with its
// tolerance converted by tolerance_of.
template <class Key>
scan_inputs<Key> scan_inputs_of(const asof_arguments &a, const typed_view &lout,
                                const typed_view &rout, typename Key::type tolerance) noexcept {
    return {strided<Key>(a.left_values),
            strided<Key>(a.right_values),
            strided<int64_tag>(lout),
            strided<int64_tag>(rout),
            a.allow_exact_matches != 0,
            a.tolerance != Py_None,
            tolerance};
}

// Whether a merge may stand for the scans' steps, but for the order of the
// keys (merge_keys_in_order): keys contiguous, every group key numbered (or
// slotted: `left_rows` and `right_rows` of them), results long enough and
// apart from the keys (a rebound np may hand back arrays it reads).
template <class Tag>
bool merge_shapes_suit(const scan_inputs<Tag> &in, const asof_arguments &a, const typed_view &lout,
                       const typed_view &rout, Py_ssize_t left_rows,
                       Py_ssize_t right_rows) noexcept {
    const Py_ssize_t left_size = in.left.length, right_size = in.right.length;
    return left_rows == left_size && right_rows == right_size && in.lidx.length >= left_size &&
           in.ridx.length >= left_size && is_packed(a.left_values) && is_packed(a.right_values) &&
           !views_overlap(lout, a.left_values) && !views_overlap(lout, a.right_values) &&
           !views_overlap(rout, a.left_values) && !views_overlap(rout, a.right_values) &&
           !views_overlap(lout, rout);
}

// Whether the keys of both sides, contiguous, never decrease. Large key
// arrays are tested in parts on the workers, both in one round: the left
// keys, then the right ones, as one run of keys whose pair across the seam
// is not tested.
template <class Tag>
bool merge_keys_in_order(const scan_inputs<Tag> &in, const asof_arguments &a) noexcept {
    using T = typename Tag::type;
    const Py_ssize_t left_size = in.left.length, right_size = in.right.length;
    const auto never_decrease = [](const char *keys, Py_ssize_t from, Py_ssize_t count) {
        return join::never_decreasing<T>(keys + from * (Py_ssize_t)sizeof(T), count);
    };
    // Keys [from, from + count) of the run: a piece of either side, or the
    // end of the left keys and the start of the right ones. A piece of one
    // key tests what a side of one key is tested for (not NaN), which any
    // longer side that holds it fails as well.
    const char *const lkeys = a.left_values.data, *const rkeys = a.right_values.data;
    const auto both_never_decrease = [&](Py_ssize_t from, Py_ssize_t count) noexcept {
        const Py_ssize_t to = from + count;
        bool ordered = true;
        if (from < left_size) ordered = never_decrease(lkeys, from, std::min(to, left_size) - from);
        if (to > left_size) {
            const Py_ssize_t start = std::max(from, left_size) - left_size;
            ordered = ordered && never_decrease(rkeys, start, to - left_size - start);
        }
        return ordered;
    };
    return in_order_in_parts(left_size + right_size, split_grain, both_never_decrease);
}

// Whether a merge may stand for the scans' steps: merge_shapes_suit, and the
// keys never decrease.
template <class Tag>
bool merge_suits(const scan_inputs<Tag> &in, const asof_arguments &a, const typed_view &lout,
                 const typed_view &rout, Py_ssize_t left_rows, Py_ssize_t right_rows) noexcept {
    return merge_shapes_suit(in, a, lout, rout, left_rows, right_rows) &&
           merge_keys_in_order(in, a);
}

// Whether neither result shares a byte with the group keys. Numbering reads
// every group key before the scan; the scan itself reads a row's group key
// only when it reaches the row, after writing the rows before it, so a
// result that a rebound np made over the group keys changes what later rows
// read.
inline bool results_apart_from_group_keys(const asof_arguments &a, const typed_view &lout,
                                          const typed_view &rout) noexcept {
    return !views_overlap(lout, a.left_by_values) && !views_overlap(lout, a.right_by_values) &&
           !views_overlap(rout, a.left_by_values) && !views_overlap(rout, a.right_by_values);
}

// Writes the left indexer of a merge at rows [from, to): every left row is
// its own. The view is a copy, which no write through it can alias.
inline void number_left_rows(const strided<int64_tag> lidx, Py_ssize_t from,
                             Py_ssize_t to) noexcept {
    for (Py_ssize_t i = from; i < to; ++i) lidx.set(i, i);
}
inline void number_left_rows(const strided<int64_tag> lidx, Py_ssize_t left_size) noexcept {
    number_left_rows(lidx, 0, left_size);
}

// ---- what both of the nearest join's merges keep --------------------------------

// A position of a group's right rows and the row after it, 32 bits each,
// as the nearest join's merges keep them per group and per left row.
inline uint64_t chain_step(int32_t at, int32_t after) noexcept {
    return (uint64_t)(uint32_t)at | (uint64_t)(uint32_t)after << 32;
}

// How many left rows the nearest join's merges run ahead of the choice:
// their candidates are still in the cache when the choice reads them.
constexpr Py_ssize_t nearest_block = 2048;

// Integer group keys whose right keys span a short range need no numbering
// on the merges: a key's distance above the least right key is its
// group's slot, and a left key outside the range takes slot `range`, that
// of no group. Equal keys, and only they, share a slot, as they share a
// number; the slots are read from the keys as the merges (and the nearest
// join's links) meet them, so no pass numbers the rows and no table is
// probed. The keys are the caller's, which another thread may rewrite after
// find_key_slots measured them: a right key then outside the range takes
// slot `range` too, which every array of the right rows' slots holds (the
// call's rows may then be any within both sides). Both sides' bound is one
// value, which the merges keep in a register: with a bound of its own, the
// backward merge on one thread spilled more of its values and took some
// 1.1x the time.
template <class By>
struct key_slots {
    using U = typename By::type;
    const U *left = nullptr, *right = nullptr;
    uint64_t low = 0, range = 0;

    int32_t of_right(Py_ssize_t j) const noexcept {
        return (int32_t)std::min((uint64_t)right[j] - low, range);
    }
    int32_t of_left(Py_ssize_t i) const noexcept {
        return (int32_t)std::min((uint64_t)left[i] - low, range);
    }
    // The same for a merge downward, with the group keys some rows below
    // fetched: read downward, the keys arrived late, and the merge's fetches
    // of the slots ahead waited on them (about a third of its time at 10**5
    // slots).
    int32_t of_left_downward(Py_ssize_t i) const noexcept {
        __builtin_prefetch(left + std::max<Py_ssize_t>(i - reach, 0));
        return of_left(i);
    }
    int32_t of_right_downward(Py_ssize_t j) const noexcept {
        __builtin_prefetch(right + std::max<Py_ssize_t>(j - reach, 0));
        return of_right(j);
    }
    static constexpr Py_ssize_t reach = 256;
};

// The most slots a range may take (with no more than a right row each, so
// that setting them up costs no more than reading the rows): 16 MiB of
// states at most.
constexpr uint64_t most_key_slots = (uint64_t)1 << 20;

// The slots of packed integer group keys, at most as many as the right rows,
// when the right keys' range is that short (key_slots); false otherwise.
// Signed keys are ordered as signed, unsigned as unsigned; their distances
// fit the unsigned 64 bits either way.
template <class By>
bool find_key_slots(const typed_view &left_by, const typed_view &right_by, Py_ssize_t left_size,
                    Py_ssize_t right_size, key_slots<By> &out) noexcept {
    using U = typename By::type;
    if (right_size == 0 || left_by.length() < left_size || right_by.length() < right_size ||
        !is_packed(left_by) || !is_packed(right_by))
        return false;
    const U *right = reinterpret_cast<const U *>(right_by.data);
    // The least and greatest of rows [from, to), at least one row, in
    // locals that no store aliases, so the loop vectorizes.
    const auto bounds = [right](Py_ssize_t from, Py_ssize_t to) {
        U low = right[from], high = right[from];
        for (Py_ssize_t j = from + 1; j < to; ++j) {
            low = std::min(low, right[j]);
            high = std::max(high, right[j]);
        }
        return std::pair<U, U>(low, high);
    };
    std::pair<U, U> range;
    const Py_ssize_t chunks = split_parts(right_size, split_grain);
    if (chunks <= 1) {
        range = bounds(0, right_size);
    } else {
        std::pair<U, U> ranges[max_parts];
        run_tasks(chunks, [&](std::ptrdiff_t p) noexcept {
            ranges[p] =
                bounds(part_start(right_size, chunks, p), part_start(right_size, chunks, p + 1));
        });
        range = ranges[0];
        for (Py_ssize_t p = 1; p < chunks; ++p)
            range = {std::min(range.first, ranges[p].first),
                     std::max(range.second, ranges[p].second)};
    }
    const U low = range.first, high = range.second;
    const uint64_t span = (uint64_t)high - (uint64_t)low;  // the range less one
    if (span >= most_key_slots || span >= (uint64_t)right_size) return false;
    out.left = reinterpret_cast<const U *>(left_by.data);
    out.right = right;
    out.low = (uint64_t)low;
    out.range = span + 1;
    return true;
}

}  // namespace vardex::join::grouped
