// The pieces that the plain as-of scans (asof_directional.cpp,
// asof_sorted_scan.hpp, asof_nearest_scan.cpp) are built from: the steps of a
// one-by-one scan four tests at a time, the split of a scan into parts that
// confirm one another, the tests of key order made as the rows go, and the
// distance of keys in order. Header templates, so that each inlines into its scan.
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "contract.hpp"
#include "key_order.hpp"
#include "workers.hpp"

namespace vardex::join {

// Internal to each scan's file, as when the scans shared one: every file
// compiles its own copy, and inlines it as it would its own code.
namespace {

// While pos < size and test(right[pos], key): ++pos. The tests are made four
// at a time (keys have no side effects): the count of leading passes moves
// the position, so the scan of a typical row ends without a mispredicted
// branch, and it stops at the same first failing test as a one-by-one loop.
template <class Keys, class Test>
Py_ssize_t scan_up(const Keys &right, Py_ssize_t pos, Py_ssize_t size,
                   typename Keys::value_type key, Test test) noexcept {
    while (pos + 4 <= size) {
        const unsigned t0 = test(right[pos], key), t1 = test(right[pos + 1], key);
        const unsigned t2 = test(right[pos + 2], key), t3 = test(right[pos + 3], key);
        const unsigned passes = t0 + (t0 & t1) + (t0 & t1 & t2) + (t0 & t1 & t2 & t3);
        pos += passes;
        if (passes < 4) return pos;
    }
    while (pos < size && test(right[pos], key)) ++pos;
    return pos;
}

// While pos >= 0 and test(right[pos], key): --pos, four tests at a time.
template <class Keys, class Test>
Py_ssize_t scan_down(const Keys &right, Py_ssize_t pos, typename Keys::value_type key,
                     Test test) noexcept {
    while (pos >= 3) {
        const unsigned t0 = test(right[pos], key), t1 = test(right[pos - 1], key);
        const unsigned t2 = test(right[pos - 2], key), t3 = test(right[pos - 3], key);
        const unsigned passes = t0 + (t0 & t1) + (t0 & t1 & t2) + (t0 & t1 & t2 & t3);
        pos -= passes;
        if (passes < 4) return pos;
    }
    while (pos >= 0 && test(right[pos], key)) --pos;
    return pos;
}

// Rows [0, rows) of a scan whose state between two rows is one right
// position, cut into `parts` parts of consecutive rows that run on the
// workers. run_part(first, last, state) runs rows [first, last) from `state`
// and returns the state after them; part p starts from guess(first row of
// p), the state that sorted keys leave there. A part that the one before it
// does not end where it started runs again, in order, on the calling thread:
// resume(first, last, state, earlier) runs its rows from the true `state`,
// `earlier` being the end its first run reached, and returns the true end.
// Each row is written as one run from `start` writes it, for any keys and
// any number of parts; a part runs again at most once.
template <class Guess, class RunPart, class Resume>
void run_confirmed_parts(Py_ssize_t rows, Py_ssize_t parts, Py_ssize_t start, const Guess &guess,
                         const RunPart &run_part, const Resume &resume) noexcept {
    VARDEX_ASSERT(1 <= parts && parts <= max_parts);
    Py_ssize_t from[max_parts + 1], state[max_parts], end[max_parts];
    for (Py_ssize_t p = 0; p <= parts; ++p) from[p] = part_start(rows, parts, p);
    // The parts cover the rows, in order, each of them once.
    VARDEX_ASSERT(from[0] == 0 && from[parts] == rows);
    for (Py_ssize_t p = 0; p < parts; ++p) {
        VARDEX_ASSERT(from[p] <= from[p + 1]);
        state[p] = p == 0 ? start : guess(from[p]);
    }
    run_tasks(parts,
              [&](Py_ssize_t p) noexcept { end[p] = run_part(from[p], from[p + 1], state[p]); });
    for (Py_ssize_t p = 1; p < parts; ++p)
        if (end[p - 1] != state[p]) end[p] = resume(from[p], from[p + 1], end[p - 1], end[p]);
}

// The same, a part that runs again running as it did the first time.
template <class Guess, class RunPart>
void run_confirmed_parts(Py_ssize_t rows, Py_ssize_t parts, Py_ssize_t start, const Guess &guess,
                         const RunPart &run_part) noexcept {
    run_confirmed_parts(rows, parts, start, guess, run_part,
                        [&](Py_ssize_t first, Py_ssize_t last, Py_ssize_t state,
                            Py_ssize_t) noexcept { return run_part(first, last, state); });
}

// Whether n contiguous keys never decrease (no NaN among them); large arrays
// in parts on the workers.
template <class T>
bool keys_never_decrease(const char *keys, Py_ssize_t n) noexcept {
    return in_order_in_parts(n, split_grain, [&](Py_ssize_t from, Py_ssize_t count) noexcept {
        return never_decreasing<T>(keys + from * (Py_ssize_t)sizeof(T), count);
    });
}

// ---- tests of order as the rows go ------------------------------------------------
//
// The tests of order that the sorted scans make as they go, in the memory
// their rows just read. `disorder` is shared by the parts of one call: the
// first to find keys out of order sets it.

// Whether `count` keys from `keys` never decrease; else *disorder is set.
template <class T>
bool order_holds(std::atomic<bool> *disorder, const char *keys, Py_ssize_t count) noexcept {
    if (never_decreasing<T>(keys, count)) return true;
    disorder->store(true, std::memory_order_relaxed);
    return false;
}

// Left keys [first, first + count), and the key before them when there is
// one in the whole array (`has_before`): a fault between two blocks or two
// parts lies between a block's first key and that one.
template <class T>
bool left_block_in_order(std::atomic<bool> *disorder, const char *left, Py_ssize_t first,
                         Py_ssize_t count, bool has_before) noexcept {
    const Py_ssize_t before = has_before;
    return order_holds<T>(disorder, left + (first - before) * (Py_ssize_t)sizeof(T),
                          count + before);
}

// The right keys that scans from `start` passed over before stopping at
// `stop`, and the key at `stop` if there is one.
template <class T>
bool passed_in_order(std::atomic<bool> *disorder, const char *right, Py_ssize_t right_size,
                     Py_ssize_t start, Py_ssize_t stop) noexcept {
    VARDEX_ASSERT(0 <= start && start <= stop && stop <= right_size);
    return order_holds<T>(disorder, right + start * (Py_ssize_t)sizeof(T),
                          std::min(stop + 1, right_size) - start);
}

// The right keys from `end`, where the scan of the last row stopped, which
// no row's scan reads.
template <class T>
bool right_tail_in_order(const char *right, Py_ssize_t right_size, Py_ssize_t end) noexcept {
    VARDEX_ASSERT(0 <= end && end <= right_size);
    return keys_never_decrease<T>(right + end * (Py_ssize_t)sizeof(T), right_size - end);
}

// ---- distances of keys in order -------------------------------------------------------

// The distance from key `earlier` to key `later` of keys in order: exact
// and unsigned in the keys' own width for integers, where it always fits,
// and the IEEE difference for floating keys.
template <class Tag>
struct ordered_distance {
    using T = typename Tag::type;
    static constexpr bool real = Tag::group == 'R';
    using D = typename std::conditional_t<real, std::common_type<T>, std::make_unsigned<T>>::type;
    static D of(T later, T earlier) noexcept {
        if constexpr (real)
            return (T)(later - earlier);
        else
            return (D)((D)later - (D)earlier);
    }
};

}  // namespace

}  // namespace vardex::join
