// The as-of join families, plain (asof_join_backward, asof_join_forward,
// asof_join_nearest) and grouped (the three *_on_X_by_Y): their argument
// entries with the defaults of the two optional parameters, their selection
// tables, the plain scans and both nearest joins. The grouped backward and
// forward joins run in asof_by.cpp.
//
// Rough map of the file: which scan runs when.
//   asof_join_backward, asof_join_forward (directional_impl), once both
//   results are allocated:
//     a result shares bytes with a key array or the other result (a rebound
//     np handed it back)      directional_scan over strided views, row by
//                             row in scan order, each key read before the
//                             row is written
//     results apart, keys and results contiguous, keys never decreasing,
//     results full length and the call large enough (sorted_scan::suits)
//                             sorted_scan: lanes side by side, the parts
//                             joined up by binary search; when they do not
//                             join up, the packed directional_scan rewrites
//                             every row
//     results apart, all contiguous otherwise
//                             directional_scan, packed
//     anything else           directional_scan over strided views
//   Large scans of results apart from the keys run in parts of consecutive
//   rows on the workers (run_split, run_all), each part from the state the
//   row before it leaves; the rows are those of one scan.
//   asof_join_nearest (nearest_impl) takes one of two roads:
//     one pass                nearest_in_one_pass and nearest_scan, only
//                             when no caller could tell it from the calls:
//                             the namespace holds the module's own backward
//                             and forward joins as published, np is NumPy as
//                             bound at load, the tolerance converts without
//                             Python code, keys and results are contiguous,
//                             results apart and full length, keys never
//                             decreasing
//     the calls               the backward and forward joins called through
//                             the namespace with view objects over the
//                             arrays, then combine_matches takes the nearer
//                             match of each row, every access checked
//   asof_join_nearest_on_X_by_Y (nearest_by_impl): the same two roads, the
//     one pass being asof_by.cpp's grouped nearest merge.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <type_traits>
#include <utility>

#include "arguments.hpp"
#include "asof.hpp"
#include "branchless.hpp"
#include "direction_tests.hpp"
#include "context.hpp"
#include "contract.hpp"
#include "entry.hpp"
#include "family.hpp"
#include "families.hpp"
#include "generic_function.hpp"
#include "key_order.hpp"
#include "lanes.hpp"
#include "module_frame.hpp"
#include "numpy_arrays.hpp"
#include "numpy_calls.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join {

namespace {

// ---- families -------------------------------------------------------------------

// The required parameters are the arrays, then come allow_exact_matches and
// tolerance; array parameter i stands on line `line() + i`,
// allow_exact_matches on `allow_line`. The name comes from the parameters,
// the first line from the selection.
struct asof_family {
    param_table &params;
    const selection_table &selection;
    int allow_line;
    const char *name() const noexcept { return params.public_name; }
    int line() const noexcept { return selection.line; }
    int arrays() const noexcept { return params.required; }
};

const char *const plain_parameters[] = {"left_values", "right_values", "allow_exact_matches",
                                        "tolerance"};
const char *const grouped_parameters[] = {"left_values",         "right_values",
                                          "left_by_values",      "right_by_values",
                                          "allow_exact_matches", "tolerance"};
PyObject *interned_plain[3][std::size(plain_parameters)];
PyObject *interned_grouped[3][std::size(grouped_parameters)];
param_table backward_params =
    parameters_of("asof_join_backward", plain_parameters, 2, interned_plain[0]);
param_table forward_params =
    parameters_of("asof_join_forward", plain_parameters, 2, interned_plain[1]);
param_table nearest_params =
    parameters_of("asof_join_nearest", plain_parameters, 2, interned_plain[2]);
param_table backward_by_params =
    parameters_of("asof_join_backward_on_X_by_Y", grouped_parameters, 4, interned_grouped[0]);
param_table forward_by_params =
    parameters_of("asof_join_forward_on_X_by_Y", grouped_parameters, 4, interned_grouped[1]);
param_table nearest_by_params =
    parameters_of("asof_join_nearest_on_X_by_Y", grouped_parameters, 4, interned_grouped[2]);

// The plain families select by the element type of `left_values`, the
// grouped ones by it and that of `left_by_values`.
const selection_place key_places[] = {place_over<asof_key_types>("left_values", 0, 1)};
const selection_place grouped_places[] = {key_places[0],
                                          place_over<by_key_types>("left_by_values", 2, 1)};
const selection_table backward_selection =
    selection_over(key_places, backward_params, line::asof_join_backward);
const selection_table forward_selection =
    selection_over(key_places, forward_params, line::asof_join_forward);
const selection_table nearest_selection =
    selection_over(key_places, nearest_params, line::asof_join_nearest);
const selection_table backward_by_selection =
    selection_over(grouped_places, backward_by_params, line::asof_join_backward_on_X_by_Y);
const selection_table forward_by_selection =
    selection_over(grouped_places, forward_by_params, line::asof_join_forward_on_X_by_Y);
const selection_table nearest_by_selection =
    selection_over(grouped_places, nearest_by_params, line::asof_join_nearest_on_X_by_Y);

namespace allow = trace_lines::allow_line;
const asof_family backward = {backward_params, backward_selection, allow::asof_join_backward};
const asof_family forward = {forward_params, forward_selection, allow::asof_join_forward};
const asof_family nearest = {nearest_params, nearest_selection, allow::asof_join_nearest};
const asof_family backward_by = {backward_by_params, backward_by_selection,
                                  allow::asof_join_backward_on_X_by_Y};
const asof_family forward_by = {forward_by_params, forward_by_selection,
                                 allow::asof_join_forward_on_X_by_Y};
const asof_family nearest_by = {nearest_by_params, nearest_by_selection,
                                 allow::asof_join_nearest_on_X_by_Y};

namespace at = trace_lines::asof_at;

// ---- backward and forward scans ---------------------------------------------------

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
// p), the state that sorted keys leave there, and a part that the one before
// it does not end where it started runs again, in order, from the true
// state. Each row is written as one run from `start` writes it, for any keys
// and any number of parts.
template <class Guess, class RunPart>
void run_confirmed_parts(Py_ssize_t rows, Py_ssize_t parts, Py_ssize_t start, const Guess &guess,
                         const RunPart &run_part) noexcept {
    Py_ssize_t from[max_parts + 1], state[max_parts], end[max_parts];
    for (Py_ssize_t p = 0; p <= parts; ++p) from[p] = part_start(rows, parts, p);
    for (Py_ssize_t p = 0; p < parts; ++p) state[p] = p == 0 ? start : guess(from[p]);
    run_tasks(parts, [&](Py_ssize_t p) noexcept { end[p] = run_part(from[p], from[p + 1], state[p]); });
    for (Py_ssize_t p = 1; p < parts; ++p)
        if (end[p - 1] != state[p]) end[p] = run_part(from[p], from[p + 1], end[p - 1]);
}

// Whether n contiguous keys never decrease (no NaN among them); large arrays
// in parts on the workers.
template <class T>
bool keys_never_decrease(const char *keys, Py_ssize_t n) noexcept {
    return in_order_in_parts(n, split_grain, [&](Py_ssize_t from, Py_ssize_t count) noexcept {
        return never_decreasing<T>(keys + from * (Py_ssize_t)sizeof(T), count);
    });
}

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
    return order_holds<T>(disorder, right + start * (Py_ssize_t)sizeof(T),
                          std::min(stop + 1, right_size) - start);
}

// The right keys from `end`, where the scan of the last row stopped, which
// no row's scan reads.
template <class T>
bool right_tail_in_order(const char *right, Py_ssize_t right_size, Py_ssize_t end) noexcept {
    return keys_never_decrease<T>(right + end * (Py_ssize_t)sizeof(T), right_size - end);
}

// Backward: each left row (ascending) resumes at the previous row's match and
// moves right while the right key is <= the left key (< without exact
// matches); the last right row that passed is the match. A NaN key ends a
// scan at its first test. Forward mirrors it from the last left row down,
// taking the first right row >= (>) the left key. The distance is left -
// right (backward) or right - left (forward); a match farther than the
// tolerance becomes -1 without moving the scan position.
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

    Py_ssize_t row(Py_ssize_t left_pos, Py_ssize_t right_pos) const noexcept {
        const T key = left[left_pos];
        int64_t match;
        if constexpr (Backward) {
            if (right_pos < 0) right_pos = 0;
            right_pos = scan_up(right, right_pos, right_size, key, test) - 1;
            match = right_pos;
        } else {
            if (right_pos == right_size) right_pos = right_size - 1;
            right_pos = scan_down(right, right_pos, key, test) + 1;
            match = right_pos != right_size ? right_pos : -1;
        }
        lidx.set(left_pos, left_pos);
        if (tolerance_applies) {
            // Branch-free: whether a match is dropped is as random as the data.
            const bool found = match != -1;
            const T other = right[found ? match : 0];
            const bool far = Backward ? M::difference(key, other) > limit
                                      : M::difference(other, key) > limit;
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
            return partition_point(0, right_size,
                                   [&](Py_ssize_t m) { return test(right[m], key); }) - 1;
        } else {  // last failing position, plus one: the first of a passing suffix
            return partition_point(0, right_size,
                                   [&](Py_ssize_t m) { return !test(right[m], key); });
        }
    }

    // The rows in scan order from row `first` (scan order index), state `pos`.
    Py_ssize_t run(Py_ssize_t first, Py_ssize_t last, Py_ssize_t pos) const noexcept {
        for (Py_ssize_t k = first; k < last; ++k) pos = row(Backward ? k : left.length - 1 - k, pos);
        return pos;
    }

    // The state before scan-order index k when the keys are sorted.
    Py_ssize_t state_before(Py_ssize_t k) const noexcept {
        return sorted_state(Backward ? k - 1 : left.length - k);
    }

    // The rows of scan-order indices [first, last) from state `start`, as
    // the one-by-one scan gives them, and the state they leave. A scan is a
    // chain of dependent loads; to overlap several chains, the rows are cut
    // into `lanes` parts whose starting states are guessed as sorted keys
    // would give them, and run side by side. A part whose guess turns out
    // wrong (keys out of order, NaN) is run again, with everything after it,
    // from the true state: the result is always that of the one-by-one scan.
    Py_ssize_t run_lanes(Py_ssize_t first, Py_ssize_t last, Py_ssize_t start) const noexcept {
        constexpr int lanes = 4;
        const Py_ssize_t rows = last - first;
        if (rows < lane_threshold || right_size == 0) return run(first, last, start);
        const Py_ssize_t part = rows / lanes;
        Py_ssize_t state[lanes], guess[lanes];
        for (int p = 0; p < lanes; ++p) {
            guess[p] = p == 0 ? start : state_before(first + p * part);
            state[p] = guess[p];
        }
        for (Py_ssize_t k = 0; k < part; ++k)
            for (int p = 0; p < lanes; ++p) {
                const Py_ssize_t index = first + p * part + k;
                state[p] = row(Backward ? index : left.length - 1 - index, state[p]);
            }
        // The last part also takes the rows left over by the division.
        state[lanes - 1] = run(first + lanes * part, last, state[lanes - 1]);
        for (int p = 1; p < lanes; ++p)
            if (state[p - 1] != guess[p]) return run(first + p * part, last, state[p - 1]);
        return state[lanes - 1];
    }

    // Every row (the first `rows` in scan order), as the one-by-one scan
    // gives them; large scans in parts on the workers.
    void run_all(Py_ssize_t rows, Py_ssize_t start) const noexcept {
        const Py_ssize_t parts = right_size == 0 ? 1 : split_parts(rows, split_grain);
        if (parts <= 1) {
            run_lanes(0, rows, start);
            return;
        }
        run_confirmed_parts(
            rows, parts, start, [&](Py_ssize_t k) noexcept { return state_before(k); },
            [&](Py_ssize_t first, Py_ssize_t last, Py_ssize_t state) noexcept {
                return run_lanes(first, last, state);
            });
    }
};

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
        // rewritten while the row goes on
        if constexpr (Nearer)
            ridx.set(s.i, nearer(l, s.j, other, r));
        else
            ridx.set(s.i, match(l, s.j, other));
        s.i += move ^ 1;
        s.j += move;
    }

    // The rest of a lane one by one; once the right keys are used up, every
    // row matches the last one (backward) or none (forward).
    void finish(lane &s) const noexcept {
        while (open(s)) step(s);
        for (; s.i < s.end; ++s.i) {
            if constexpr (Nearer)
                ridx.set(s.i, right_size - 1);  // no forward match
            else
                ridx.set(s.i, Backward ? match(left[s.i], right_size, right[right_size - 1]) : -1);
        }
    }

    bool open(const lane &s) const noexcept { return s.i < s.end && s.j < right_size; }
    // A step moves i or j by one.
    Py_ssize_t room(const lane &s) const noexcept {
        return std::min(s.end - s.i, right_size - s.j);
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
                lo = partition_point(start, right_size, [&](Py_ssize_t m) { return moves(m, key); });
            }
            s[p] = lane{from, p + 1 < lanes ? first + rows / lanes * (p + 1) : last, lo};
            guess[p] = lo;
        }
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

    // Left rows taken this many at a time while the keys are tested.
    static constexpr Py_ssize_t order_block = (Py_ssize_t)1 << 18;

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
        for (Py_ssize_t first = 0; first < left_size; first += order_block) {
            if (disorder->load(std::memory_order_relaxed)) return false;
            const Py_ssize_t last = std::min(left_size, first + order_block);
            const bool has_before = first_row + first > 0;  // in the whole array
            if (!left_block_in_order<T>(disorder, left.data, first, last - first, has_before))
                return false;
            const bool joined = lanes_over(first, last, start, stop);
            if (!passed_in_order<T>(disorder, right.data, right_size, start, stop)) return false;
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

template <class Tag, bool Backward>
PyObject *directional_impl(const asof_family &F, asof_arguments &a) noexcept {
    using T = typename Tag::type;
    T tolerance{};
    const bool has_tolerance = a.tolerance != Py_None;
    if (has_tolerance && convert_tolerance<Tag>(a.tolerance, tolerance) < 0)
        return fail_at(F.name(), F.line() + at::tolerance);
    const Py_ssize_t left_size = a.left_values.length(), right_size = a.right_values.length();
    ref left_indexer, right_indexer;
    typed_view lout, rout;
    if (allocate_int64(left_size, left_indexer, lout) < 0 ||
        allocate_int64(left_size, right_indexer, rout) < 0)
        return fail_at(F.name(), F.line() + at::allocate);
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
    const bool packed = is_packed(a.left_values) && is_packed(a.right_values) &&
                        is_packed(lout) && is_packed(rout);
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
            // Keys that never decrease take the lanes of sorted keys, which
            // test them as they go, after the allocations, the last code run.
            using sorted = sorted_scan<Tag, Backward, decltype(test)>;
            if (rows == left_size && lanes_suit(left_size, right_size)) {
                const sorted scan{strided<Tag, true>(a.left_values),
                                  strided<Tag, true>(a.right_values),
                                  strided<int64_tag, true>(lout),
                                  strided<int64_tag, true>(rout),
                                  left_size, right_size, test, tolerance_applies, tolerance};
                if (scan.run_split()) return;
            }
            directional_scan<Tag, Backward, decltype(test), true> scan{
                strided<Tag, true>(a.left_values), strided<Tag, true>(a.right_values),
                strided<int64_tag, true>(lout), strided<int64_tag, true>(rout),
                right_size, test, tolerance_applies, tolerance};
            scan.run_all(rows, start);
        } else {
            directional_scan<Tag, Backward, decltype(test), false> scan{
                left, right, lidx, ridx, right_size, test, tolerance_applies, tolerance};
            scan.run_all(rows, start);
        }
    };
    if constexpr (Backward) {
        if (a.allow_exact_matches) finish(not_after<T>{}); else finish(before<T>{});
    } else {
        if (a.allow_exact_matches) finish(not_before<T>{}); else finish(after<T>{});
    }
    if (rows < left_size) {
        raise_out_of_bounds(0);
        return fail_at(F.name(), F.line() + at::scan);
    }
    PyObject *result = PyTuple_Pack(2, left_indexer.get(), right_indexer.get());
    return result ? result : fail_at(F.name(), F.line() + at::scan);
}

// ---- nearest ----------------------------------------------------------------------

PyObject *backward_name, *forward_name;
global_site backward_site, forward_site;

// Calls the family bound to `name` in the namespace with view objects over
// the arrays that `callee` takes (their base is the caller's array), the
// truth value and the tolerance, and takes read-only int64 views of the two
// arrays it returns. `failed_view` tells which view object could not be made
// (-1 for any other failure).
int call_directional(const asof_family &callee, global_site &site, PyObject *name,
                     asof_arguments &a, ref &first, ref &second, typed_view &first_view,
                     typed_view &second_view, int &failed_view) noexcept {
    failed_view = -1;
    ref join = ref::steal(lookup_module_global(site, name));
    if (!join) return -1;
    const typed_view *views[4] = {&a.left_values, &a.right_values, &a.left_by_values,
                                  &a.right_by_values};
    const int arrays = callee.arrays();
    VARDEX_ASSERT(arrays <= int(std::size(views)));
    ref objects[std::size(views)];
    PyObject *args[std::size(views) + 2];
    for (int k = 0; k < arrays; ++k) {
        objects[k] = ref::steal(make_view_object(*views[k]));
        if (!objects[k]) {
            failed_view = k;
            return -1;
        }
        args[k] = objects[k].get();
    }
    args[arrays] = a.allow_exact_matches ? Py_True : Py_False;
    args[arrays + 1] = a.tolerance;
    PyObject *result = call_object(join.get(), args, (size_t)arrays + 2);
    if (!result || unpack_pair(result, first, second) < 0) return -1;
    if (check_array_value(first.get()) < 0 || check_array_value(second.get()) < 0) return -1;
    const element_info &int64_type = element_info_of<int64_tag>;
    if (take_array_view(first.get(), int64_type, false, first_view) < 0 ||
        take_array_view(second.get(), int64_type, false, second_view) < 0)
        return -1;
    return 0;
}

// A row number read from a result, checked against the length of the array
// it indexes (negative numbers count from the end).
bool checked_row(int64_t row, Py_ssize_t length, Py_ssize_t &out) noexcept {
    if (row < 0) row += length;
    if (row < 0 || row >= length) {
        raise_out_of_bounds(0);
        return false;
    }
    out = (Py_ssize_t)row;
    return true;
}

// ---- nearest in one pass -----------------------------------------------------------

// The families a nearest join calls, as published at load.
published_family backward_published, forward_published, backward_by_published,
    forward_by_published;
global_site numpy_site;

// Whether converting the tolerance runs no Python-level code and gives the
// same value at every conversion: None, an int, a bool, a float, or one of
// NumPy's own integer or floating scalars (types defined in C, which no
// caller can change).
bool quiet_tolerance(PyObject *tolerance) noexcept {
    if (tolerance == Py_None || PyLong_CheckExact(tolerance) || PyBool_Check(tolerance) ||
        PyFloat_CheckExact(tolerance))
        return true;
    const PyTypeObject *type = Py_TYPE(tolerance);
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
    static const char *const numpy_scalars[] = {
        "numpy.int8",  "numpy.int16",  "numpy.int32",    "numpy.int64",     "numpy.longlong",
        "numpy.uint8", "numpy.uint16", "numpy.uint32",   "numpy.uint64",    "numpy.ulonglong",
        "numpy.float16", "numpy.float32",   "numpy.float64"};
    for (const char *name : numpy_scalars)
        if (std::strcmp(type->tp_name, name) == 0) return true;
    return false;
}

// Whether calls `depth` deep from here stay within the recursion limit: the
// called joins would otherwise fail in their calls.
bool calls_fit(int depth) noexcept {
    if (depth == 0) return true;
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        PyErr_Clear();
        return false;
    }
    const bool fit = calls_fit(depth - 1);
    Py_LeaveRecursiveCall();
    return fit;
}

// Whether the call of the family under `name` would run the module's own
// specialization for the key types of the deciding views, with nothing a
// caller could see: the namespace still holds the family object published
// at load with its table unchanged, and its selection reads each key type
// from NumPy's own array type. `places`, `views` and `keys` go together.
bool calls_own_family(global_site &site, PyObject *name, published_family &family,
                      const selection_place *places, const typed_view *const *views,
                      const char *const *keys, int count) noexcept {
    ref value = ref::steal(lookup_module_global(site, name));
    if (!value) {
        PyErr_Clear();
        return false;
    }
    if (!still_published(value.get(), family)) return false;
    for (int k = 0; k < count; ++k) {
        const char *selected = quiet_selection_key(places[k], view_base(*views[k]));
        if (!selected || std::strcmp(selected, keys[k]) != 0) return false;
    }
    return true;
}

// Whether a nearest join may stand for its calls of the two joins under
// `names`: they are the module's own for these arguments, np is NumPy as
// bound at load (so their allocations run NumPy's code only), the tolerance
// converts without Python-level code, and the calls would not meet the
// recursion limit. Through the joins, calls reach three deep: the join,
// its np.empty, and the function NumPy runs there.
bool own_calls(global_site *const *sites, PyObject *const *names,
               published_family *const *families, const selection_place *places,
               const typed_view *const *views, const char *const *keys, int count,
               PyObject *tolerance) noexcept {
    return quiet_tolerance(tolerance) && numpy_as_loaded(numpy_site) &&
           calls_own_family(*sites[0], names[0], *families[0], places, views, keys, count) &&
           calls_own_family(*sites[1], names[1], *families[1], places, views, keys, count) &&
           calls_fit(3);
}

// Both matches of every row and the nearer of them, over keys in order.
// There the backward and forward scans stop where two bounds of the left key
// among the right keys put them: lo, the first right row whose key is not
// below it, and hi, the first whose key is above it. With exact matches the
// backward match is hi - 1 and the forward one lo; without them lo - 1 and
// hi; a bound at the end means no match. The rows go in blocks that stay in
// cache: the lanes of the backward scan with exact matches give hi for each
// row of a block (as hi - 1, in the right indexer), then one pass over the
// block writes the nearer match; lo is hi unless the key before hi equals
// the left key. With exact matches and no tolerance, the lanes choose as
// each row ends instead (run_part), and only rows with infinite keys take
// the blocks. In order, distances are those of ordered_distance: exact for
// integer keys, the rounded IEEE difference (which can overflow to inf) for
// floating ones.
template <class Tag, bool Exact>
struct nearest_scan {
    using T = typename Tag::type;
    static constexpr bool real = ordered_distance<Tag>::real;
    using D = typename ordered_distance<Tag>::D;
    static constexpr Py_ssize_t block = (Py_ssize_t)1 << 13;
    strided<Tag, true> left, right;
    strided<int64_tag, true> lidx, ridx;
    Py_ssize_t right_size;  // at least 1
    bool tolerance_applies;
    bool drops_all;  // a negative tolerance of integer keys
    D limit;
    // Set when the keys are not yet known to be in order: run() then tests
    // them as it goes, and is false when they are not.
    std::atomic<bool> *disorder = nullptr;

    static D distance(T later, T earlier) noexcept {
        return ordered_distance<Tag>::of(later, earlier);
    }

    // Whether a match at distance d is dropped (a NaN distance never is).
    bool far(D d) const noexcept {
        if constexpr (real)
            return d > limit;
        else
            return drops_all | (d > limit);
    }

    // hi - 1 of rows [first, last) into the right indexer, the scan starting
    // at right row `start`.
    void upper_bounds(Py_ssize_t first, Py_ssize_t last, Py_ssize_t start) const noexcept {
        const Py_ssize_t rows = last - first;
        if (rows >= 1024) {
            using lanes = sorted_scan<Tag, true, not_after<T>>;
            const lanes scan{left.part(first, rows), right,        lidx.part(first, rows),
                             ridx.part(first, rows), rows,         right_size,
                             not_after<T>{},         false,        {},
                             first,                  false};
            if (scan.run(start)) return;
        }
        for (Py_ssize_t i = first; i < last; ++i) {
            start = scan_up(right, start, right_size, left[i], not_after<T>{});
            ridx.set(i, start - 1);
        }
    }

    // The nearer match of a row from its bounds (any row).
    int64_t nearer(T key, Py_ssize_t lo, Py_ssize_t hi) const noexcept {
        const Py_ssize_t after_b = Exact ? hi : lo, at_f = Exact ? lo : hi;
        int64_t b = after_b - 1;
        int64_t f = pick_value<int64_t>(at_f < right_size, at_f, -1);
        // Read where a match exists; the distance of a missing one decides nothing.
        const D bd = distance(key, right[after_b - (after_b > 0)]);
        const D fd = distance(right[at_f - (at_f == right_size)], key);
        if (tolerance_applies) {
            b = pick_value<int64_t>(far(bd), -1, b);
            f = pick_value<int64_t>((f != -1) & far(fd), -1, f);
        }
        // The backward match when there is no forward one, or it is no
        // farther; a NaN distance compares false and gives the forward one.
        const long take_b = (b != -1) & ((f == -1) | (bd <= fd));
        return pick_value<int64_t>(take_b, b, f);
    }

    // lo where the key at hi - 1 equals the left key: the start of that run
    // of equal keys, found by steps that double, then a binary search.
    Py_ssize_t run_start(T key, Py_ssize_t hi) const noexcept {
        Py_ssize_t equal = hi - 1, step = 1;  // right[equal] == key
        while (equal - step >= 0 && !(right[equal - step] < key)) {
            equal -= step;
            step *= 2;
        }
        Py_ssize_t lo = std::max<Py_ssize_t>(equal - step + 1, 0);
        while (lo < equal) {
            const Py_ssize_t mid = lo + (equal - lo) / 2;
            if (right[mid] < key) lo = mid + 1; else equal = mid;
        }
        return lo;
    }

    // The common road of a row: right keys on both sides, at hi - 1 and hi,
    // the match at hi - 1 no farther than the key at lo, and no NaN
    // distance; the choice is then one comparison. With exact matches that
    // holds even where the key at hi - 1 equals the left key: the backward
    // match is at distance 0, which the forward one at lo only ties (NaN,
    // between equal infinities, leaves the road); without them, lo must be
    // found there. Sets `on` to whether the row is on the road.
    template <bool Tolerance>
    __attribute__((always_inline)) int64_t common(T key, Py_ssize_t hi, bool &on) const noexcept {
        const Py_ssize_t back = hi - (hi > 0), ahead = hi - (hi == right_size);
        const T before_key = right[back], after_key = right[ahead];
        const D bd = distance(key, before_key), fd = distance(after_key, key);
        on = (hi > 0) & (hi < right_size) & (Exact | (before_key < key));
        if constexpr (real) on &= bd == bd;
        if constexpr (Tolerance) {
            const bool b_far = far(bd), f_far = far(fd);
            return (!b_far && (f_far || bd <= fd)) ? hi - 1 : (f_far ? -1 : hi);
        } else {
            return hi - (bd <= fd);
        }
    }

    // The long way of a row that is off the common road.
    int64_t off_road(T key, Py_ssize_t hi) const noexcept {
        const Py_ssize_t lo = hi > 0 && !(right[hi - 1] < key) ? run_start(key, hi) : hi;
        return nearer(key, lo, hi);
    }

    // The nearer match of rows [first, last), whose hi - 1 is in the right
    // indexer, one by one.
    template <bool Tolerance>
    void choose(Py_ssize_t first, Py_ssize_t last) const noexcept {
        for (Py_ssize_t i = first; i < last; ++i) {
            const T key = left[i];
            const Py_ssize_t hi = ridx[i] + 1;
            bool on;
            const int64_t match = common<Tolerance>(key, hi, on);
            ridx.set(i, on ? match : off_road(key, hi));
        }
    }

#if defined(__x86_64__)
    // The same four rows at a time for 8-byte keys: the rows of a four that
    // are off the common road are kept (as hi - 1) and then go the long way.
    template <bool Tolerance>
    __attribute__((target("avx2"))) void choose_avx2(Py_ssize_t first,
                                                     Py_ssize_t last) const noexcept {
        static_assert(sizeof(T) == 8);
        const __m256i one = _mm256_set1_epi64x(1), zero = _mm256_setzero_si256();
        const __m256i size = _mm256_set1_epi64x(right_size);
        const __m256i sign = _mm256_set1_epi64x(INT64_MIN);
        // The keys at hi - 1 and hi of a row are neighbours: one 16-byte load
        // from hi - 1, kept inside the keys, reads both (a gather of each
        // would cost several times as much). Rows with hi at either end are
        // off the road, whatever pair they read.
        const Py_ssize_t last_pair = right_size - 2;
        auto pair = [&](Py_ssize_t row) {
            Py_ssize_t at = ridx[row];
            at = at < 0 ? 0 : at;
            at = at > last_pair ? last_pair : at;
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(right.at(at)));
        };
        Py_ssize_t i = first;
        for (; right_size >= 2 && i + 4 <= last; i += 4) {
            const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ridx.at(i)));
            const __m256i hi = _mm256_add_epi64(before, one);
            const __m256i has_before = _mm256_cmpgt_epi64(hi, zero);
            const __m256i has_after = _mm256_cmpgt_epi64(size, hi);
            const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(i)), pair(i + 1), 1);
            const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(i + 2)), pair(i + 3), 1);
            // [b0 b2 | b1 b3] and [f0 f2 | f1 f3], put in row order.
            const __m256i rb_bits = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(low, high), 0xD8);
            const __m256i rf_bits = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(low, high), 0xD8);
            __m256i on = _mm256_and_si256(has_before, has_after);
            __m256i choose_back, b_far, f_far;  // lanes of all ones or zeros
            if constexpr (real) {
                const __m256d key = _mm256_loadu_pd(reinterpret_cast<const double *>(left.at(i)));
                const __m256d rb = _mm256_castsi256_pd(rb_bits), rf = _mm256_castsi256_pd(rf_bits);
                const __m256d bd = _mm256_sub_pd(key, rb), fd = _mm256_sub_pd(rf, key);
                on = _mm256_and_si256(on, _mm256_castpd_si256(_mm256_cmp_pd(bd, bd, _CMP_EQ_OQ)));
                if constexpr (!Exact)
                    on = _mm256_and_si256(on, _mm256_castpd_si256(_mm256_cmp_pd(rb, key, _CMP_LT_OQ)));
                choose_back = _mm256_castpd_si256(_mm256_cmp_pd(bd, fd, _CMP_LE_OQ));
                if constexpr (Tolerance) {
                    const __m256d limit_v = _mm256_set1_pd((double)limit);
                    b_far = _mm256_castpd_si256(_mm256_cmp_pd(bd, limit_v, _CMP_GT_OQ));
                    f_far = _mm256_castpd_si256(_mm256_cmp_pd(fd, limit_v, _CMP_GT_OQ));
                }
            } else {
                const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(left.at(i)));
                const __m256i rb = rb_bits, rf = rf_bits;
                // Distances are unsigned: compared with the sign bits flipped.
                const __m256i bd = _mm256_xor_si256(_mm256_sub_epi64(key, rb), sign);
                const __m256i fd = _mm256_xor_si256(_mm256_sub_epi64(rf, key), sign);
                if constexpr (!Exact) on = _mm256_and_si256(on, _mm256_cmpgt_epi64(key, rb));
                choose_back = _mm256_andnot_si256(_mm256_cmpgt_epi64(bd, fd), _mm256_set1_epi64x(-1));
                if constexpr (Tolerance) {
                    const __m256i limit_v = _mm256_xor_si256(_mm256_set1_epi64x((long long)limit), sign);
                    const __m256i all = _mm256_set1_epi64x(drops_all ? -1 : 0);
                    b_far = _mm256_or_si256(all, _mm256_cmpgt_epi64(bd, limit_v));
                    f_far = _mm256_or_si256(all, _mm256_cmpgt_epi64(fd, limit_v));
                }
            }
            __m256i match;
            if constexpr (Tolerance) {
                // hi - 1 when it is near and no farther than a near hi; else hi when near; else -1
                const __m256i take_back = _mm256_andnot_si256(b_far, _mm256_or_si256(f_far, choose_back));
                const __m256i forward = _mm256_or_si256(hi, f_far);  // -1 where far
                match = _mm256_blendv_epi8(forward, before, take_back);
            } else {
                match = _mm256_blendv_epi8(hi, before, choose_back);
            }
            match = _mm256_blendv_epi8(before, match, on);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(ridx.at(i)), match);
            const int off = ~_mm256_movemask_pd(_mm256_castsi256_pd(on)) & 15;
            if (off) {
                for (int k = 0; k < 4; ++k)
                    if (off & (1 << k)) ridx.set(i + k, off_road(left[i + k], ridx[i + k] + 1));
            }
        }
        choose<Tolerance>(i, last);
    }
#endif

    template <bool Tolerance>
    void choose_any(Py_ssize_t first, Py_ssize_t last) const noexcept {
#if defined(__x86_64__)
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
            if (has_avx2()) return choose_avx2<Tolerance>(first, last);
        }
#endif
        choose<Tolerance>(first, last);
    }

    // Rows [from, to), the scan of the first starting at right row `start`
    // (at most its hi); returns hi of the last row. With `disorder`, each
    // block's left keys (and the key before them) and the right keys its
    // scan passed (and the one where it stopped) are tested while they are
    // in cache, before its matches are chosen; a fault, or a flag already
    // set by another part, ends the rows.
    Py_ssize_t run_rows(Py_ssize_t from, Py_ssize_t to, Py_ssize_t start) const noexcept {
        for (Py_ssize_t first = from; first < to; first += block) {
            const Py_ssize_t last = std::min(to, first + block);
            upper_bounds(first, last, start);
            const Py_ssize_t stop = ridx[last - 1] + 1;
            if (disorder &&
                (disorder->load(std::memory_order_relaxed) ||
                 !left_block_in_order<T>(disorder, left.data, first, last - first, first > 0) ||
                 !passed_in_order<T>(disorder, right.data, right_size, start, stop)))
                return stop;
            start = stop;  // the next block's scan starts where this one stopped
            if (tolerance_applies)
                choose_any<true>(first, last);
            else
                choose_any<false>(first, last);
        }
        // The left indexer in one stream after the blocks: written block by
        // block beside the right indexer, it cost twice as much.
        char *const out = lidx.data;
        for (Py_ssize_t k = from; k < to; ++k) std::memcpy(out + k * (Py_ssize_t)sizeof k, &k, sizeof k);
        return start;
    }

    // Rows [from, to) as run_rows gives them. With exact matches and no
    // tolerance, the lanes choose the nearer match as each row ends; rows
    // with an infinite key, which may be at a NaN distance, take the
    // blocks. In order, such keys can only open or close the rows. With
    // `disorder`, the keys these rows read are tested as they go (by the
    // lanes as in sorted_scan::run, or block by block), and a fault sets it.
    Py_ssize_t run_part(Py_ssize_t from, Py_ssize_t to, Py_ssize_t start) const noexcept {
        const Py_ssize_t rows = to - from;
        if (disorder && disorder->load(std::memory_order_relaxed)) return start;
        if constexpr (Exact) {
            bool finite = true;
            if constexpr (real)
                finite = rows > 0 && std::isfinite(left[from]) && std::isfinite(left[to - 1]);
            if (!tolerance_applies && rows >= 1024 && finite) {
                using lanes = sorted_scan<Tag, true, not_after<T>, true>;
                const lanes scan{left.part(from, rows), right,        lidx.part(from, rows),
                                 ridx.part(from, rows), rows,         right_size,
                                 not_after<T>{},        false,        {},
                                 from,                  true,         disorder};
                Py_ssize_t end = start;
                if (scan.run(start, &end)) return end;
                if (disorder && disorder->load(std::memory_order_relaxed)) return end;
            }
        }
        return run_rows(from, to, start);
    }

    // Every row; large inputs in parts of consecutive rows on the workers,
    // each from hi of the row before it (where one run would start it).
    // False when `disorder` is given and the keys are not in order.
    bool run(Py_ssize_t rows) const noexcept {
        const Py_ssize_t parts = split_parts(rows, split_grain);
        Py_ssize_t end = 0;
        if (parts <= 1) {
            end = run_part(0, rows, 0);
        } else {
            run_confirmed_parts(
                rows, parts, 0,
                [&](Py_ssize_t k) noexcept { return upper_bound(right, 0, right_size, left[k - 1]); },
                [&](Py_ssize_t first, Py_ssize_t last, Py_ssize_t start) noexcept {
                    const Py_ssize_t stop = run_part(first, last, start);
                    if (last == rows) end = stop;
                    return stop;
                });
        }
        if (!disorder) return true;
        return !disorder->load(std::memory_order_relaxed) &&
               right_tail_in_order<T>(right.data, right_size, end);
    }
};

// False when `tests_order` and the keys are not in order.
template <class Tag, bool Exact>
bool run_nearest_scan(const asof_arguments &a, const strided<int64_tag, true> &lidx,
                      const strided<int64_tag, true> &ridx, bool has_tolerance,
                      typename Tag::type tolerance, bool tests_order) noexcept {
    using scan = nearest_scan<Tag, Exact>;
    std::atomic<bool> out_of_order{false};
    scan s{strided<Tag, true>(a.left_values), strided<Tag, true>(a.right_values), lidx, ridx,
           a.right_values.length(), has_tolerance, false, {}};
    if (tests_order) s.disorder = &out_of_order;
    if constexpr (scan::real) {
        s.limit = tolerance;
    } else {
        s.drops_all = tolerance < 0;
        s.limit = (typename scan::D)tolerance;
    }
    return s.run(a.left_values.length());
}

// The nearest join in one pass, when no caller could tell it from the calls
// of the backward and forward joins: the namespace holds the module's own
// joins as published, its np is NumPy as bound at load (so the joins'
// allocations run NumPy's code only), the tolerance converts without
// Python-level code, and the keys are contiguous and in order. Fills the
// results and returns true; false (nothing raised) when the calls must be
// made, which then write every row of the results.
template <class Tag>
bool nearest_in_one_pass(const asof_arguments &a, typed_view &lout, typed_view &rout) noexcept {
    using T = typename Tag::type;
    const Py_ssize_t left_size = a.left_values.length(), right_size = a.right_values.length();
    if (!is_packed(a.left_values) || !is_packed(a.right_values) || !is_packed(lout) ||
        !is_packed(rout) || lout.length() != left_size || rout.length() != left_size ||
        views_overlap(lout, rout) || views_overlap(lout, a.left_values) ||
        views_overlap(lout, a.right_values) || views_overlap(rout, a.left_values) ||
        views_overlap(rout, a.right_values))
        return false;
    const bool has_tolerance = a.tolerance != Py_None;
    T tolerance{};
    if (!quiet_tolerance(a.tolerance)) return false;  // before it is converted
    if (has_tolerance && convert_tolerance<Tag>(a.tolerance, tolerance) < 0) {
        PyErr_Clear();  // the backward join, called, raises it
        return false;
    }
    global_site *const sites[2] = {&backward_site, &forward_site};
    PyObject *const names[2] = {backward_name, forward_name};
    published_family *const families[2] = {&backward_published, &forward_published};
    const typed_view *const views[1] = {&a.left_values};
    const char *const keys[1] = {Tag::key};
    if (!own_calls(sites, names, families, key_places, views, keys, 1, a.tolerance)) return false;
    // Keys that never decrease hold no NaN. With right keys, the scan tests
    // them as it goes; rows it wrote before it found them out of order are
    // written again by the calls.
    const bool tested_in_scan = right_size > 0;
    if (!tested_in_scan && (!keys_never_decrease<T>(a.left_values.data, left_size) ||
                            !keys_never_decrease<T>(a.right_values.data, right_size)))
        return false;
    const strided<int64_tag, true> lidx(lout), ridx(rout);
    if (right_size == 0) {
        for (Py_ssize_t i = 0; i < left_size; ++i) {
            lidx.set(i, i);
            ridx.set(i, -1);
        }
        return true;
    }
    if (a.allow_exact_matches)
        return run_nearest_scan<Tag, true>(a, lidx, ridx, has_tolerance, tolerance,
                                           tested_in_scan);
    return run_nearest_scan<Tag, false>(a, lidx, ridx, has_tolerance, tolerance,
                                        tested_in_scan);
}

using trace_lines::combine_lines;

// The nearer of the two called joins' matches for each row of bri, every
// access checked: a rebound join may return anything. The distances are
// exact for every key type (signed keys through a wider type), so keys far
// apart never wrap; a tie keeps the backward match and a NaN distance
// takes the forward one. Rows the called joins do not cover would be
// returned unwritten, so results shorter than the left keys are refused.
template <class Tag>
PyObject *combine_matches(const asof_family &F, asof_arguments &a, const combine_lines &at,
                          ref &left_indexer, ref &right_indexer, const typed_view &lout,
                          const typed_view &rout, const typed_view &bli_v, const ref &bri,
                          const typed_view &bri_v, const typed_view &fli_v,
                          const typed_view &fri_v) noexcept {
    using M = key_math<Tag>;
    const Py_ssize_t left_size = a.left_values.length();
    const Py_ssize_t n = PyObject_Length(bri.get());
    if (n < 0) return fail_at(F.name(), F.line() + at.length);
    if (n < left_size) {
        PyErr_Format(PyExc_ValueError, "%s: the backward join returned %zd rows for %zd left rows",
                     F.name(), n, left_size);
        return fail_at(F.name(), F.line() + at.length);
    }
    const strided<int64_tag> b_left(bli_v), b_right(bri_v), f_left(fli_v), f_right(fri_v);
    const strided<int64_tag> lidx(lout), ridx(rout);
    const strided<Tag> left(a.left_values), right(a.right_values);
    const Py_ssize_t nleft = a.left_values.length(), nright = a.right_values.length();
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t at_b, at_f, l, r;
        if (!checked_row(i, b_right.length, at_b)) return fail_at(F.name(), F.line() + at.test);
        const int64_t br = b_right[at_b];
        int64_t chosen;
        int64_t fr = -1;
        if (br != -1) {
            if (!checked_row(i, f_right.length, at_f)) return fail_at(F.name(), F.line() + at.test);
            fr = f_right[at_f];
        }
        if (br != -1 && fr != -1) {
            if (!checked_row(i, b_left.length, at_b) || !checked_row(b_left[at_b], nleft, l) ||
                !checked_row(br, nright, r))
                return fail_at(F.name(), F.line() + at.bdiff);
            const auto bdiff = M::difference(left[l], right[r]);
            if (!checked_row(fr, nright, r) || !checked_row(i, f_left.length, at_f) ||
                !checked_row(f_left[at_f], nleft, l))
                return fail_at(F.name(), F.line() + at.fdiff);
            const auto fdiff = M::difference(right[r], left[l]);
            chosen = bdiff <= fdiff ? br : fr;  // a tie keeps the backward match, NaN does not
            Py_ssize_t out;
            if (!checked_row(i, ridx.length, out)) return fail_at(F.name(), F.line() + at.write);
            ridx.set(out, chosen);
        } else {
            if (br == -1) {
                if (!checked_row(i, f_right.length, at_f))
                    return fail_at(F.name(), F.line() + at.other);
                fr = f_right[at_f];
            }
            chosen = br != -1 ? br : fr;
            Py_ssize_t out;
            if (!checked_row(i, ridx.length, out)) return fail_at(F.name(), F.line() + at.other);
            ridx.set(out, chosen);
        }
        Py_ssize_t out;
        if (!checked_row(i, b_left.length, at_b) || !checked_row(i, lidx.length, out))
            return fail_at(F.name(), F.line() + at.left);
        lidx.set(out, b_left[at_b]);
    }
    PyObject *result = PyTuple_Pack(2, left_indexer.get(), right_indexer.get());
    return result ? result : fail_at(F.name(), F.line() + at.result);
}

template <class Tag>
PyObject *nearest_impl(const asof_family &F, asof_arguments &a) noexcept {
    const Py_ssize_t left_size = a.left_values.length();
    ref left_indexer, right_indexer;
    typed_view lout, rout;
    if (allocate_int64(left_size, left_indexer, lout) < 0 ||
        allocate_int64(left_size, right_indexer, rout) < 0)
        return fail_at(F.name(), F.line() + at::allocate);
    if (nearest_in_one_pass<Tag>(a, lout, rout)) {
        PyObject *result = PyTuple_Pack(2, left_indexer.get(), right_indexer.get());
        return result ? result : fail_at(F.name(), F.line() + at::combine);
    }
    ref bli, bri, fli, fri;
    typed_view bli_v, bri_v, fli_v, fri_v;
    int failed_view;
    if (call_directional(backward, backward_site, backward_name, a, bli, bri, bli_v, bri_v,
                         failed_view) < 0)
        return fail_at(F.name(), F.line() + at::backward_call);
    if (call_directional(forward, forward_site, forward_name, a, fli, fri, fli_v, fri_v,
                         failed_view) < 0)
        return fail_at(F.name(), F.line() + at::forward_call);
    const combine_lines lines = {at::combine, at::combine, at::combine, at::combine,
                                 at::combine, at::combine, at::combine, at::combine};
    return combine_matches<Tag>(F, a, lines, left_indexer, right_indexer, lout, rout, bli_v, bri,
                                bri_v, fli_v, fri_v);
}

namespace by_near = trace_lines::nearest_by_at;

PyObject *backward_by_name, *forward_by_name;
global_site backward_by_site, forward_by_site;

// Whether the grouped nearest join may stand for its calls (own_calls), the
// selection deciding from `left_values` and `left_by_values`.
template <class Key, class By>
bool grouped_own_calls(const asof_arguments &a) noexcept {
    global_site *const sites[2] = {&backward_by_site, &forward_by_site};
    PyObject *const names[2] = {backward_by_name, forward_by_name};
    published_family *const families[2] = {&backward_by_published, &forward_by_published};
    const typed_view *const views[2] = {&a.left_values, &a.left_by_values};
    const char *const keys[2] = {Key::key, By::key};
    return own_calls(sites, names, families, grouped_places, views, keys, 2, a.tolerance);
}

template <class Key, class By>
PyObject *nearest_by_impl(const asof_family &F, asof_arguments &a) noexcept {
    const Py_ssize_t left_size = a.left_values.length();
    ref left_indexer, right_indexer;
    typed_view lout, rout;
    if (allocate_int64(left_size, left_indexer, lout) < 0)
        return fail_at(F.name(), F.line() + by_near::left_indexer);
    if (allocate_int64(left_size, right_indexer, rout) < 0)
        return fail_at(F.name(), F.line() + by_near::right_indexer);
    if (grouped_own_calls<Key, By>(a) &&
        grouped_nearest_merges[grouped_index<Key, By>()](a, lout, rout)) {
        PyObject *result = PyTuple_Pack(2, left_indexer.get(), right_indexer.get());
        return result ? result : fail_at(F.name(), F.line() + by_near::combine.result);
    }
    ref bli, bri, fli, fri;
    typed_view bli_v, bri_v, fli_v, fri_v;
    int failed_view;
    if (call_directional(backward_by, backward_by_site, backward_by_name, a, bli, bri, bli_v,
                         bri_v, failed_view) < 0)
        return fail_at(F.name(), F.line() + by_near::backward + std::max(failed_view, 0));
    if (call_directional(forward_by, forward_by_site, forward_by_name, a, fli, fri, fli_v,
                         fri_v, failed_view) < 0)
        return fail_at(F.name(), F.line() + by_near::forward + std::max(failed_view, 0));
    return combine_matches<Key>(F, a, by_near::combine, left_indexer, right_indexer, lout, rout,
                                bli_v, bri, bri_v, fli_v, fri_v);
}

template <const asof_family &F, class Key, class By>
PyObject *asof_impl(asof_arguments &a) noexcept {
    if constexpr (&F == &backward)
        return directional_impl<Key, true>(F, a);
    else if constexpr (&F == &forward)
        return directional_impl<Key, false>(F, a);
    else if constexpr (&F == &nearest)
        return nearest_impl<Key>(F, a);
    else if constexpr (&F == &backward_by)
        return grouped_backward_implementations[grouped_index<Key, By>()](a);
    else if constexpr (&F == &forward_by)
        return grouped_forward_implementations[grouped_index<Key, By>()](a);
    else
        return nearest_by_impl<Key, By>(F, a);
}

// The argument entry: omitted optional arguments come from the record of the
// object the entry is called on; the arrays become writable views in order.
template <const asof_family &F, class Key, class By>
PyObject *asof_entry(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *values[6];
    if (parse_arguments(F.params, args, kwargs, values) < 0) return fail_at(F.name(), F.line());
    asof_arguments a;
    typed_view *views[4] = {&a.left_values, &a.right_values, &a.left_by_values,
                            &a.right_by_values};
    const int arrays = F.arrays();
    for (int i = 0; i < arrays; ++i) {
        const element_info &type = i < 2 ? element_info_of<Key> : element_info_of<By>;
        if (take_view(values[i], type, 1, true, *views[i]) < 0)
            return fail_at(F.name(), F.line() + i);
    }
    const defaults_record *record = function_record(self);
    PyObject *allow = values[arrays];
    if (allow) {
        a.allow_exact_matches = convert_truth(allow);
        if (a.allow_exact_matches < 0) return fail_at(F.name(), F.allow_line);
    } else {
        a.allow_exact_matches = record ? record->allow_exact_matches : 1;
    }
    PyObject *tolerance = values[arrays + 1];
    a.tolerance = tolerance ? tolerance : record ? record->tolerance : Py_None;
    return asof_impl<F, Key, By>(a);
}

template <const asof_family &F>
struct plain_entry {
    template <class Key>
    struct of {
        static PyObject *call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
            return asof_entry<F, Key, Key>(self, args, kwargs);
        }
    };
};

template <const asof_family &F>
struct grouped_entry {
    template <class Key, class By>
    struct of {
        static PyObject *call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
            return asof_entry<F, Key, By>(self, args, kwargs);
        }
    };
};

const char *const plain_varnames[] = {"left_values",   "right_values",  "allow_exact_matches",
                                      "tolerance",     "left_pos",      "right_pos",
                                      "left_size",     "right_size",    "left_indexer",
                                      "right_indexer", "has_tolerance", "tolerance_",
                                      "diff"};
const char *const nearest_varnames[] = {"left_values", "right_values", "allow_exact_matches",
                                        "tolerance",   "left_size",    "right_size",
                                        "i",           "left_indexer", "right_indexer",
                                        "bli",         "bri",          "fli",
                                        "fri",         "bdiff",        "fdiff"};
const char *const grouped_varnames[] = {
    "left_values",   "right_values",    "left_by_values", "right_by_values", "allow_exact_matches",
    "tolerance",     "left_pos",        "right_pos",      "left_size",       "right_size",
    "found_right_pos", "left_indexer",  "right_indexer",  "has_tolerance",   "tolerance_",
    "diff",          "hash_table",      "by_value"};
const char *const grouped_nearest_varnames[] = {
    "left_values",    "right_values",  "left_by_values", "right_by_values", "allow_exact_matches",
    "tolerance",      "left_size",     "right_size",     "i",               "left_indexer",
    "right_indexer",  "bli",           "bri",            "fli",             "fri",
    "bdiff",          "fdiff"};

}  // namespace

void remember_asof_callees() noexcept {
    PyObject *ns = context.namespace_.get();
    remember_family(PyDict_GetItemWithError(ns, backward_name), backward_published);
    remember_family(PyDict_GetItemWithError(ns, forward_name), forward_published);
    remember_family(PyDict_GetItemWithError(ns, backward_by_name), backward_by_published);
    remember_family(PyDict_GetItemWithError(ns, forward_by_name), forward_by_published);
    PyErr_Clear();
}

int intern_asof_names() noexcept {
    for (param_table *t : {&backward_params, &forward_params, &nearest_params, &backward_by_params,
                           &forward_by_params, &nearest_by_params})
        if (intern_parameter_names(*t) < 0) return -1;
    if (intern_grouped_names() < 0) return -1;
    return intern_names({{backward_name, backward.name()},
                         {forward_name, forward.name()},
                         {backward_by_name, backward_by.name()},
                         {forward_by_name, forward_by.name()}});
}

const family_def &asof_join_backward_family() {
    return family_over<plain_entry<backward>::of, backward_selection, asof_key_types>(
        backward_params, nullptr, plain_varnames, asof_defaults_at{backward.allow_line});
}
const family_def &asof_join_forward_family() {
    return family_over<plain_entry<forward>::of, forward_selection, asof_key_types>(
        forward_params, nullptr, plain_varnames, asof_defaults_at{forward.allow_line});
}
const family_def &asof_join_nearest_family() {
    return family_over<plain_entry<nearest>::of, nearest_selection, asof_key_types>(
        nearest_params, nullptr, nearest_varnames, asof_defaults_at{nearest.allow_line});
}
const family_def &asof_join_backward_on_X_by_Y_family() {
    return pair_family_over<grouped_entry<backward_by>::of, backward_by_selection, asof_key_types,
                            by_key_types>(backward_by_params, nullptr, grouped_varnames,
                                          asof_defaults_at{backward_by.allow_line});
}
const family_def &asof_join_forward_on_X_by_Y_family() {
    return pair_family_over<grouped_entry<forward_by>::of, forward_by_selection, asof_key_types,
                            by_key_types>(forward_by_params, nullptr, grouped_varnames,
                                          asof_defaults_at{forward_by.allow_line});
}
const family_def &asof_join_nearest_on_X_by_Y_family() {
    return pair_family_over<grouped_entry<nearest_by>::of, nearest_by_selection, asof_key_types,
                            by_key_types>(nearest_by_params, nullptr, grouped_nearest_varnames,
                                          asof_defaults_at{nearest_by.allow_line});
}

}  // namespace vardex::join
