// The backward and forward scans over keys that never decrease (sorted_scan):
// branch-free lanes side by side, which test the keys' order as they go. The
// plain directional joins take it for sorted keys, and the nearest scan for
// the upper bounds of its rows and, with exact matches and no tolerance, for
// its nearer matches too.
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "asof.hpp"
#include "asof_scan_steps.hpp"
#include "branchless.hpp"
#include "contract.hpp"
#include "lanes.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join {

// Internal to each scan's file, as when the scans shared one: every file
// compiles its own copy, and inlines it as it would its own code.
namespace {

// Both scans over keys that never decrease (and so hold no NaN), in
// branch-free lanes side by side. There every test is monotone along the
// right keys, so each row's match is where a merge of the two key arrays
// puts it, and the rows of both directions can be taken in ascending order:
// a step at (i, j) either moves j past a right key (one the backward test
// passes, or the forward test fails) or ends row i, whose match is j - 1
// (backward) or j (forward), unless it is farther than the tolerance. The
// rows are cut into parts; a part starts at the state that the row before
// it leaves, found by a binary search. The keys are tested as the rows go
// (run_split), with no code run in between, and the results are kept apart
// from the keys; run() is false if the keys are not in order or the lanes
// do not join up all the same (the one-by-one scan then rewrites every row).
//
// With Nearer (backward, exact matches, no tolerance), each row gets the
// nearer of its backward match j - 1 and its forward one j where the row
// ends: the keys on both sides of j are at hand in the step. The caller
// keeps infinite left keys away: a distance between equal infinities is
// NaN, which takes the forward match at the start of that run of equal
// keys.
template <class Tag, bool Backward, class Test, bool Nearer = false>
struct sorted_scan {
    using T = typename Tag::type;
    using M = key_math<Tag>;
    static_assert(!Nearer || Backward);
    static constexpr int lanes = 5;
    strided<Tag, true> left, right;
    strided<int64_tag, true> lidx, ridx;
    Py_ssize_t left_size, right_size;
    Test test;
    bool tolerance_applies;
    typename M::distance limit;
    Py_ssize_t first_row = 0;  // the row number of left row 0 (these rows are part of more)
    bool fills_left = true;    // whether run() writes the left indexer
    // Set when the keys are not yet known to be in order: run() then tests
    // them as it goes (see run), and sets the flag when they are not.
    std::atomic<bool> *disorder = nullptr;

    struct lane {
        Py_ssize_t i, end, j;
    };

    // The nearer of the matches j - 1 (key `before`, none at j == 0) and j
    // (key `after`) of left key l, the backward one on a tie.
    __attribute__((always_inline)) int64_t nearer(T l, Py_ssize_t j, T before,
                                                  T after) const noexcept {
        using distance = ordered_distance<Tag>;
        const auto bd = distance::of(l, before), fd = distance::of(after, l);
        return j - (long)((j > 0) & (bd <= fd));
    }

    // Whether the scan moves past right row m for this left key.
    bool moves(Py_ssize_t m, T key) const noexcept {
        return Backward ? test(right[m], key) : !test(right[m], key);
    }

    // The match of left key l with the scan at j, r being the key it would
    // match (backward: j - 1, which at j == 0 is -1 whatever the distance).
    __attribute__((always_inline)) int64_t match(T l, Py_ssize_t j, T r) const noexcept {
        const int64_t at = Backward ? j - 1 : j;
        if (!tolerance_applies) return at;
        const bool far = Backward ? M::difference(l, r) > limit : M::difference(r, l) > limit;
        return pick_value<int64_t>(far, -1, at);
    }

    __attribute__((always_inline)) void step(lane &s) const noexcept {
        const T l = left[s.i], r = right[s.j];
        const long move = Backward ? test(r, l) : !test(r, l);
        // Backward, the match is the right key before j: at j == 0 there is
        // none, and -1 is what j - 1 gives (the key read there decides nothing).
        const T other = Backward ? right[s.j - (s.j > 0)] : r;
        // Written at every step of the row: the step that ends it writes last.
        if constexpr (Nearer)
            ridx.set(s.i, nearer(l, s.j, other, r));
        else
            ridx.set(s.i, match(l, s.j, other));
        s.i += move ^ 1;
        s.j += move;
    }

    // The rest of a lane one by one; once the right keys are used up, every
    // row matches the last one (backward) or none (forward). A lane stopped
    // by keys out of order leaves its rows, which are all rewritten.
    void finish(lane &s) const noexcept {
        while (open(s))
            for (Py_ssize_t k = room(s); k > 0; --k) step(s);
        if (s.j < right_size) return;
        for (; s.i < s.end; ++s.i) {
            if constexpr (Nearer)
                ridx.set(s.i, right_size - 1);  // no forward match
            else
                ridx.set(s.i, Backward ? match(left[s.i], right_size, right[right_size - 1]) : -1);
        }
    }

    // Testing the keys, a lane reads the flag between bursts: another part
    // that finds keys out of order makes this one's rows useless, and a
    // block, read before it starts, runs up to 2**18 rows.
    bool open(const lane &s) const noexcept {
        return s.i < s.end && s.j < right_size &&
               !(disorder && disorder->load(std::memory_order_relaxed));
    }
    // A step moves i or j by one.
    Py_ssize_t room(const lane &s) const noexcept {
        const Py_ssize_t r = std::min(s.end - s.i, right_size - s.j);
        return disorder ? std::min(r, stop_check_steps) : r;
    }

    // Rows [first, last) in lanes from right row `start`; `end` is set to
    // where the scan of the last row stopped. False if the lanes do not join up.
    bool lanes_over(Py_ssize_t first, Py_ssize_t last, Py_ssize_t start,
                    Py_ssize_t &end) const noexcept {
        const Py_ssize_t rows = last - first;
        lane s[lanes];
        Py_ssize_t guess[lanes];
        for (int p = 0; p < lanes; ++p) {
            const Py_ssize_t from = first + rows / lanes * p;
            Py_ssize_t lo = start;
            if (p > 0) {
                const T key = left[from - 1];
                lo =
                    partition_point(start, right_size, [&](Py_ssize_t m) { return moves(m, key); });
            }
            s[p] = lane{from, p + 1 < lanes ? first + rows / lanes * (p + 1) : last, lo};
            guess[p] = lo;
        }
        // The lanes cover the rows, in order, each of them once.
        VARDEX_ASSERT(s[0].i == first && s[lanes - 1].end == last);
        for (int p = 1; p < lanes; ++p) VARDEX_ASSERT(s[p - 1].end == s[p].i);
        run_lanes<lanes>(*this, s);
        end = s[lanes - 1].j;
        for (int p = 1; p < lanes; ++p)
            if (s[p - 1].j != guess[p]) return false;
        if (!fills_left) return true;
        // Through locals: a store through lidx could otherwise change lidx
        // itself, as far as the compiler knows, and the loop would not vectorize.
        char *const out = lidx.data;
        const Py_ssize_t base = first_row;
        for (Py_ssize_t k = first; k < last; ++k) {
            const int64_t row = base + k;
            std::memcpy(out + k * (Py_ssize_t)sizeof row, &row, sizeof row);
        }
        return true;
    }

    // Left rows taken this many at a time while the keys are tested; the
    // first block of each run is shorter: the right keys its lanes passed
    // over are tested only once it ends, and until some part finds them out
    // of order, every part runs on (over shuffled right keys, each of 32
    // parts ran a whole block first).
    static constexpr Py_ssize_t order_block = (Py_ssize_t)1 << 18;
    static constexpr Py_ssize_t first_order_block = (Py_ssize_t)1 << 14;

    // `start`: a right row that no row's scan stops before (0, or where the
    // scan of the rows before these stopped). `end`, if given, is set to
    // where the scan of the last row stopped.
    //
    // With `disorder`, the keys are tested as the rows go, so that they are
    // read from memory once: the rows run in blocks, the left keys of a
    // block (and the key before them) tested just before its lanes read
    // them, and the right keys its lanes passed over (and the one where
    // they stopped) just after, while both are in cache. Run after run,
    // these tests cover every neighbouring pair of keys up to where the
    // scan of the last row stopped; the caller tests the right keys after
    // that. A fault, or a flag already set by another part, ends the run:
    // false, and the rows are then rewritten.
    bool run(Py_ssize_t start = 0, Py_ssize_t *end = nullptr) const noexcept {
        Py_ssize_t stop = start;
        if (!disorder) {
            const bool joined = lanes_over(0, left_size, start, stop);
            if (end) *end = stop;
            return joined;
        }
        for (Py_ssize_t first = 0, last = 0; first < left_size; first = last) {
            if (disorder->load(std::memory_order_relaxed)) return false;
            last = std::min(left_size, first + (first == 0 ? first_order_block : order_block));
            const bool has_before = first_row + first > 0;  // in the whole array
            if (!left_block_in_order<T>(disorder, left.data, first, last - first, has_before))
                return false;
            const bool joined = lanes_over(first, last, start, stop);
            if (!passed_in_order<T>(disorder, right.data, right_size, start, stop)) return false;
            // Lanes stopped by another part's finding can seem to join up
            // with rows left unwritten.
            if (disorder->load(std::memory_order_relaxed)) return false;
            if (!joined) {  // keys in order always join up: some are not
                disorder->store(true, std::memory_order_relaxed);
                return false;
            }
            start = stop;
        }
        if (end) *end = start;
        return true;
    }

    // Where the scan of left key `key` stops when it starts at right row 0.
    Py_ssize_t bound(T key) const noexcept {
        return partition_point(0, right_size, [&](Py_ssize_t m) { return moves(m, key); });
    }

    // These rows as run() gives them, testing that the keys never decrease
    // as they go; large inputs in parts of consecutive rows on the workers,
    // each part's lanes from the bound of the row before it. False when the
    // keys are not in order or a part's lanes do not join up; whichever part
    // finds it, every row is then rewritten.
    bool run_split() const noexcept {
        std::atomic<bool> out_of_order{false};
        sorted_scan scan = *this;
        scan.disorder = &out_of_order;
        const Py_ssize_t parts = split_parts(left_size, split_grain);
        Py_ssize_t end = 0;
        if (parts <= 1) {
            if (!scan.run(0, &end)) return false;
        } else {
            std::atomic<bool> joined{true};
            run_confirmed_parts(
                left_size, parts, 0, [&](Py_ssize_t k) noexcept { return bound(left[k - 1]); },
                [&](Py_ssize_t first, Py_ssize_t last, Py_ssize_t start) noexcept {
                    sorted_scan part = scan;
                    part.left = left.part(first, last - first);
                    part.lidx = lidx.part(first, last - first);
                    part.ridx = ridx.part(first, last - first);
                    part.left_size = last - first;
                    part.first_row = first_row + first;
                    Py_ssize_t stop = start;
                    if (!part.run(start, &stop)) joined.store(false, std::memory_order_relaxed);
                    if (last == left_size) end = stop;
                    return stop;
                });
            if (!joined.load(std::memory_order_relaxed)) return false;
        }
        return right_tail_in_order<T>(right.data, right_size, end);
    }
};

}  // namespace

}  // namespace vardex::join
