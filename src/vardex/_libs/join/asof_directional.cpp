// The plain backward and forward as-of joins (asof_join_backward,
// asof_join_forward): their implementation frame and the one-by-one scan of
// each direction, over any views.
//
// Map of the file:
//   directional_scan    the one-by-one scan of a direction, row by row in
//                       scan order; its rows in four lanes (lanes_over) and,
//                       when large, in parts on the workers (run_all): from
//                       guessed states on keys in order, from true ones over
//                       right keys in order (run_over_floors), else not
//   directional_impl    the frame: tolerance, the two results, then the road
//                       (asof.cpp's map says which), the result tuple
//   the tables          one implementation per key type, for asof.cpp's entries
#include <algorithm>
#include <array>

#include "asof.hpp"
#include "asof_families.hpp"
#include "asof_scan_steps.hpp"
#include "asof_sorted_scan.hpp"
#include "direction_tests.hpp"
#include "entry.hpp"
#include "key_order.hpp"
#include "lanes.hpp"
#include "numpy_arrays.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join {

namespace {

namespace at = trace_lines::asof_at;

// Backward: each left row (ascending) resumes at the previous row's match and
// moves right while the right key is <= the left key (< without exact
// matches); the last right row that passed is the match. A NaN key ends a
// scan at its first test. Forward mirrors it from the last left row down,
// taking the first right row >= (>) the left key. The distance is left -
// right (backward) or right - left (forward); a match farther than the
// tolerance becomes -1 without moving the scan position.
//
// One direction's scan over the rows. row() takes the scan position left by
// the previous row (in scan order) and returns this row's unfiltered match,
// which is the next row's starting state.
template <class Tag, bool Backward, class Test, bool Packed>
struct directional_scan {
    using T = typename Tag::type;
    using M = key_math<Tag>;
    strided<Tag, Packed> left, right;
    strided<int64_tag, Packed> lidx, ridx;
    Py_ssize_t right_size;
    Test test;
    bool tolerance_applies;  // a tolerance was given and there are right rows
    typename M::distance limit;

    // The scan position a row of key `key` leaves, from the one left by the
    // row before it: the row's match before the tolerance (forward: right_size
    // for none).
    __attribute__((always_inline)) Py_ssize_t next_state(T key,
                                                         Py_ssize_t right_pos) const noexcept {
        if constexpr (Backward) {
            if (right_pos < 0) right_pos = 0;
            return scan_up(right, right_pos, right_size, key, test) - 1;
        } else {
            if (right_pos == right_size) right_pos = right_size - 1;
            return scan_down(right, right_pos, key, test) + 1;
        }
    }

    // Inlined into each lane's step, as into the one-by-one loop (run).
    __attribute__((always_inline)) Py_ssize_t row(Py_ssize_t left_pos,
                                                  Py_ssize_t right_pos) const noexcept {
        const T key = left[left_pos];
        right_pos = next_state(key, right_pos);
        int64_t match = Backward || right_pos != right_size ? right_pos : -1;
        lidx.set(left_pos, left_pos);
        if (tolerance_applies) {
            // Branch-free: whether a match is dropped is as random as the data.
            const bool found = match != -1;
            const T other = right[found ? match : 0];
            const bool far =
                Backward ? M::difference(key, other) > limit : M::difference(other, key) > limit;
            match = found && far ? -1 : match;
        }
        ridx.set(left_pos, match);
        return right_pos;
    }

    // The state a row leaves when the keys are sorted: the position that the
    // one-by-one scan from the start would stop at (a binary search).
    Py_ssize_t sorted_state(Py_ssize_t left_pos) const noexcept {
        const T key = left[left_pos];
        if constexpr (Backward) {  // first failing position, minus one
            auto passes = [&](Py_ssize_t m) { return test(right[m], key); };
            return partition_point(0, right_size, passes) - 1;
        } else {  // last failing position, plus one: the first of a passing suffix
            return partition_point(0, right_size,
                                   [&](Py_ssize_t m) { return !test(right[m], key); });
        }
    }

    // The rows in scan order from row `first` (scan order index), state `pos`.
    Py_ssize_t run(Py_ssize_t first, Py_ssize_t last, Py_ssize_t pos) const noexcept {
        for (Py_ssize_t k = first; k < last; ++k)
            pos = row(Backward ? k : left.length - 1 - k, pos);
        return pos;
    }

    // The state that rows [first, last) in scan order leave from state
    // `pos`, found by the scan alone: nothing is written.
    Py_ssize_t state_after(Py_ssize_t first, Py_ssize_t last, Py_ssize_t pos) const noexcept {
        for (Py_ssize_t k = first; k < last; ++k)
            pos = next_state(left[Backward ? k : left.length - 1 - k], pos);
        return pos;
    }

    // Whether the keys of a view never decrease (no NaN among them); large
    // arrays in parts on the workers.
    template <class Keys>
    static bool never_decrease(const Keys &keys) noexcept {
        return in_order_in_parts(
            keys.length, split_grain, [&](Py_ssize_t from, Py_ssize_t count) noexcept {
                return keys_in_order<false>([&](Py_ssize_t m) { return keys[from + m]; }, count);
            });
    }

    // Over right keys in order, whatever the order of the left keys, a row
    // leaves state max(P - 1, b) backward and min(P + 1, b) forward, P being
    // the state before it and b its sorted_state: the scan either moves to b
    // or, already past it, stops where it stands, one row before (backward)
    // or after (forward) its match. So rows [first, last), n of them, leave
    // max(P - n, D) backward and min(P + n, D) forward, D (their floor)
    // being theirs alone: any start at most n past D (above it backward,
    // below it forward) leaves D. The last row's own b lies short of D or
    // on it, so a start n past that b finds D.
    Py_ssize_t part_floor(Py_ssize_t first, Py_ssize_t last) const noexcept {
        const Py_ssize_t n = last - first, own = state_before(last);
        const Py_ssize_t far = Backward ? right_size - 1 : 0;
        return state_after(first, last, Backward ? std::min(far, own + n) : std::max(far, own - n));
    }

    // The state n rows of floor D leave from state P (see part_floor).
    static Py_ssize_t past_part(Py_ssize_t state, Py_ssize_t n, Py_ssize_t floor) noexcept {
        return Backward ? std::max(state - n, floor) : std::min(state + n, floor);
    }

    // Whether rows [first, last) leave their floor D from the far end (the
    // last right row backward, the first forward), from which no row scans
    // farther than from any other start: they do when D lies less than n
    // from there, which a few binary searches can tell, as each of the last
    // rows bounds D by its own b less (forward: plus) the rows after it. On
    // shuffled keys they do, as one of the last rows lies near the far end;
    // the rows written from there are then those of the true states from
    // where the two runs meet, which is soon.
    bool floor_from_far(Py_ssize_t first, Py_ssize_t last) const noexcept {
        constexpr Py_ssize_t probes = 256;
        const Py_ssize_t n = last - first, far = Backward ? right_size - 1 : 0;
        for (Py_ssize_t j = 0; j < std::min(probes, n); ++j) {
            const Py_ssize_t own = state_before(last - j);
            if (Backward ? own - j > far - n : own + j < far + n) return true;
        }
        return false;
    }

    // Every row in `parts` parts on the workers, over right keys in order:
    // the first part from the start and each other part's floor, by running
    // its rows from the far end where that finds it (floor_from_far), else
    // by part_floor's scan alone; then each part but the first from its true
    // state, which the parts before it give: resumed over the rows written
    // from the far end, or run.
    void run_over_floors(Py_ssize_t rows, Py_ssize_t parts, Py_ssize_t start) const noexcept {
        VARDEX_ASSERT(2 <= parts && parts <= max_parts);
        Py_ssize_t from[max_parts + 1], floor[max_parts], state[max_parts];
        bool written[max_parts];
        for (Py_ssize_t p = 0; p <= parts; ++p) from[p] = part_start(rows, parts, p);
        // Every part holds rows: a part of none would leave its start, not its floor.
        for (Py_ssize_t p = 0; p < parts; ++p) VARDEX_ASSERT(from[p] < from[p + 1]);
        const Py_ssize_t far = Backward ? right_size - 1 : 0;
        run_tasks(parts, [&](Py_ssize_t p) noexcept {
            const Py_ssize_t first = from[p], last = from[p + 1];
            written[p] = p == 0 || floor_from_far(first, last);
            if (written[p])
                floor[p] = run(first, last, p == 0 ? start : far);
            else if (p + 1 < parts)
                floor[p] = part_floor(first, last);
        });
        state[1] = floor[0];  // the end of the first part, run from the start
        for (Py_ssize_t p = 2; p < parts; ++p)
            state[p] = past_part(state[p - 1], from[p] - from[p - 1], floor[p - 1]);
        run_tasks(parts - 1, [&](Py_ssize_t t) noexcept {
            const Py_ssize_t p = t + 1;
            if (written[p])
                resume(from[p], from[p + 1], state[p], floor[p]);
            else
                run(from[p], from[p + 1], state[p]);
        });
    }

    // The state before scan-order index k when the keys are sorted.
    Py_ssize_t state_before(Py_ssize_t k) const noexcept {
        return sorted_state(Backward ? k - 1 : left.length - k);
    }

    // The rows in four lanes side by side (lanes.hpp): each lane runs its
    // rows in scan order from its own state.
    struct lane {
        Py_ssize_t k, end;  // scan-order index of its next row, and of its end
        Py_ssize_t pos;     // the scan position its last row left
    };
    bool open(const lane &s) const noexcept { return s.k < s.end; }
    Py_ssize_t room(const lane &s) const noexcept { return s.end - s.k; }
    __attribute__((always_inline)) void step(lane &s) const noexcept {
        s.pos = row(Backward ? s.k : left.length - 1 - s.k, s.pos);
        ++s.k;
    }
    void finish(lane &) const noexcept {}

    // The state that the run which wrote left row `left_pos` left after it,
    // read back from the row's match: false when the match does not tell
    // (-1 where a tolerance could have dropped it).
    bool written_state(Py_ssize_t left_pos, Py_ssize_t &state) const noexcept {
        const int64_t match = ridx[left_pos];
        if (match != -1) {
            state = (Py_ssize_t)match;
            return true;
        }
        state = Backward ? -1 : right_size;
        return !tolerance_applies;
    }

    // Rows of scan-order indices [first, last) again, one by one from their
    // true state `pos`, over rows that a run from a wrong guess wrote and
    // left in state `earlier_end`. A row's match and the state it leaves
    // follow from the state before it and its own key alone, so once this run
    // leaves a row in the state the earlier run left there, the earlier
    // run's rows after it stand as they are, and so does its end. Keys out
    // of order make every guess wrong, but the two runs meet within a few
    // rows on most of them: the rows are read again only up to there.
    Py_ssize_t resume(Py_ssize_t first, Py_ssize_t last, Py_ssize_t pos,
                      Py_ssize_t earlier_end) const noexcept {
        for (Py_ssize_t k = first; k < last; ++k) {
            const Py_ssize_t left_pos = Backward ? k : left.length - 1 - k;
            Py_ssize_t earlier;
            const bool told = written_state(left_pos, earlier);
            pos = row(left_pos, pos);
            if (told && earlier == pos) return earlier_end;
        }
        return pos;
    }

    // The rows of scan-order indices [first, last) from state `start`, as
    // the one-by-one scan gives them, and the state they leave. A scan is a
    // chain of dependent loads; to overlap several chains, the rows are cut
    // into `lanes` parts whose starting states are guessed as sorted keys
    // would give them, and run side by side. A lane whose guess turns out
    // wrong (keys out of order, NaN) is resumed from the true state, with
    // no guess: the result is always that of the one-by-one scan.
    Py_ssize_t lanes_over(Py_ssize_t first, Py_ssize_t last, Py_ssize_t start) const noexcept {
        constexpr int lanes = 4;
        const Py_ssize_t rows = last - first;
        if (rows < lane_threshold || right_size == 0) return run(first, last, start);
        const Py_ssize_t part = rows / lanes;
        lane s[lanes];
        Py_ssize_t guess[lanes];
        for (int p = 0; p < lanes; ++p) {
            const Py_ssize_t from = first + p * part;
            guess[p] = p == 0 ? start : state_before(from);
            // The last lane also takes the rows left over by the division.
            s[p] = lane{from, p + 1 < lanes ? from + part : last, guess[p]};
        }
        VARDEX_ASSERT(s[0].k == first && s[lanes - 1].end == last);
        for (int p = 1; p < lanes; ++p) VARDEX_ASSERT(s[p - 1].end == s[p].k);
        run_lanes<lanes>(*this, s);
        for (int p = 1; p < lanes; ++p)
            if (s[p - 1].pos != guess[p])
                s[p].pos = resume(first + p * part, s[p].end, s[p - 1].pos, s[p].pos);
        return s[lanes - 1].pos;
    }

    // Every row (the first `rows` in scan order), as the one-by-one scan
    // gives them; large scans take one of three roads by the order of the
    // keys:
    //   both in order       parts on the workers, each (and each of its
    //                       lanes) from a guess, which holds there
    //                       (run_confirmed_parts)
    //   right keys in order parts on the workers, each from its true state,
    //                       found through the floors of the parts
    //                       (run_over_floors)
    //   otherwise           one part, on the calling thread
    // On left keys out of order a guess almost never holds, and a part run
    // from one scans up to all the right keys before it meets the true
    // states: the parts of the second road run from true states, without
    // lanes. Over right keys out of order no floor bounds a part's state,
    // and finding the true states takes a scan of every row alone, which
    // with the parts after it can cost more than the one part (one right
    // key out of place among 10**7: 1.2x on 8 threads, 1.4x on 2).
    // `maybe_in_order` false says the keys are known out of order. One part
    // takes the lanes whatever the order: a lane whose guess fails is
    // resumed only until it meets its rows, and in runs of keys in order
    // most of its rows stand.
    void run_all(Py_ssize_t rows, Py_ssize_t start, bool maybe_in_order) const noexcept {
        const Py_ssize_t parts = right_size == 0 ? 1 : split_parts(rows, split_grain);
        if (parts <= 1 || !never_decrease(right)) {
            lanes_over(0, rows, start);
        } else if (maybe_in_order && never_decrease(left)) {
            run_confirmed_parts(
                rows, parts, start, [&](Py_ssize_t k) noexcept { return state_before(k); },
                [&](Py_ssize_t first, Py_ssize_t last, Py_ssize_t state) noexcept {
                    return lanes_over(first, last, state);
                },
                [&](Py_ssize_t first, Py_ssize_t last, Py_ssize_t state,
                    Py_ssize_t earlier_end) noexcept {
                    return resume(first, last, state, earlier_end);
                });
        } else {
            run_over_floors(rows, parts, start);
        }
    }
};

// The frame of a plain backward or forward join: the tolerance, the two
// results, the scan, the result tuple. asof.cpp's map says which road the
// scan takes.
template <class Tag, bool Backward>
PyObject *directional_impl(asof_arguments &a) noexcept {
    const family_row &F = Backward ? asof_rows::backward : asof_rows::forward;
    using T = typename Tag::type;
    T tolerance{};
    const bool has_tolerance = a.tolerance != Py_None;
    if (has_tolerance && convert_tolerance<Tag>(a.tolerance, tolerance) < 0)
        return fail_at(F.name, F.line + at::tolerance);
    const Py_ssize_t left_size = a.left_values.length(), right_size = a.right_values.length();
    ref left_indexer, right_indexer;
    typed_view lout, rout;
    if (allocate_int64(left_size, left_indexer, lout) < 0 ||
        allocate_int64(left_size, right_indexer, rout) < 0)
        return fail_at(F.name, F.line + at::allocate);
    const strided<Tag> left(a.left_values), right(a.right_values);
    const strided<int64_tag> lidx(lout), ridx(rout);
    const bool tolerance_applies = has_tolerance && right_size > 0;
    const Py_ssize_t start = Backward ? 0 : right_size - 1;
    // np may have been rebound to something that hands back short arrays: the
    // rows that fit are written, in scan order, and the first one that does
    // not raises.
    const Py_ssize_t fit = std::min({left_size, lidx.length, ridx.length});
    const Py_ssize_t rows = Backward ? fit : (fit == left_size ? left_size : 0);
    // Contiguous keys and results are read without a multiplication per index.
    const bool packed =
        is_packed(a.left_values) && is_packed(a.right_values) && is_packed(lout) && is_packed(rout);
    // A rebound np may hand back arrays that are the keys, or one another:
    // the rows are then scanned one by one, as the scan reads each key
    // before it writes the row.
    const bool apart = !views_overlap(lout, a.left_values) &&
                       !views_overlap(lout, a.right_values) &&
                       !views_overlap(rout, a.left_values) &&
                       !views_overlap(rout, a.right_values) && !views_overlap(lout, rout);
    auto finish = [&](auto test) {
        if (!apart) {
            directional_scan<Tag, Backward, decltype(test), false>{
                left, right, lidx, ridx, right_size, test, tolerance_applies, tolerance}
                .run(0, rows, start);
        } else if (packed) {
            bool maybe_in_order = true;
            // Keys that never decrease take the lanes of sorted keys, which
            // test them as they go, after the allocations, the last code run.
            using sorted = sorted_scan<Tag, Backward, decltype(test)>;
            if (rows == left_size && lanes_suit(left_size, right_size)) {
                const sorted scan{strided<Tag, true>(a.left_values),
                                  strided<Tag, true>(a.right_values),
                                  strided<int64_tag, true>(lout),
                                  strided<int64_tag, true>(rout),
                                  left_size,
                                  right_size,
                                  test,
                                  tolerance_applies,
                                  tolerance};
                if (scan.run_split()) return;
                maybe_in_order = false;  // else the lanes would have joined up
            }
            directional_scan<Tag, Backward, decltype(test), true> scan{
                strided<Tag, true>(a.left_values),
                strided<Tag, true>(a.right_values),
                strided<int64_tag, true>(lout),
                strided<int64_tag, true>(rout),
                right_size,
                test,
                tolerance_applies,
                tolerance};
            scan.run_all(rows, start, maybe_in_order);
        } else {
            directional_scan<Tag, Backward, decltype(test), false> scan{
                left, right, lidx, ridx, right_size, test, tolerance_applies, tolerance};
            scan.run_all(rows, start, true);
        }
    };
    with_direction_test<T, Backward>(a.allow_exact_matches, finish);
    if (rows < left_size) {
        raise_out_of_bounds(0);
        return fail_at(F.name, F.line + at::scan);
    }
    PyObject *result = PyTuple_Pack(2, left_indexer.get(), right_indexer.get());
    return result ? result : fail_at(F.name, F.line + at::scan);
}

template <bool Backward, class... Keys>
constexpr std::array<plain_implementation, sizeof...(Keys)> directional_table(
    type_list<Keys...>) noexcept {
    return {&directional_impl<Keys, Backward>...};
}

constexpr auto backward_table = directional_table<true>(asof_key_types{});
constexpr auto forward_table = directional_table<false>(asof_key_types{});

}  // namespace

const plain_implementation *const asof_join_backward_implementations = backward_table.data();
const plain_implementation *const asof_join_forward_implementations = forward_table.data();

}  // namespace vardex::join
