// The grouped as-of joins asof_join_backward_on_X_by_Y and
// asof_join_forward_on_X_by_Y: one frame (tolerance, result indexers, group
// table) around one scan per direction, written once for every pair of key
// type and group-key type. Each direction's table of them is built in a
// unit of its own (asof_by_backward.cpp, asof_by_forward.cpp), so that the
// two compile side by side.
//
// The frame (grouped_impl) picks the road of a call (support/load_bindings.hpp
// says what a road is):
//   table road       the bound table type is not keldra's own: the checked
//                    scan (grouped_scan) keeps the positions through the
//                    table's Python methods (table_groups)
//   numbered road    keldra's own type, and group keys whose comparison runs
//                    no Python code, numbered up front: the merge of both key
//                    arrays (merged_scan) when the keys are in order, else
//                    the checked scan over a position per number
//   native map road  keldra's own type, group keys not numbered: the checked
//                    scan over a native map (native_int_groups,
//                    native_object_groups)
//
// Where the grouped joins live:
//   asof_by_scans.hpp       this file: the backward and forward joins
//   asof_by_backward.cpp,   their tables
//   asof_by_forward.cpp
//   asof_by_groups.hpp      the group table of each road of the checked scan
//   asof_by_numbering.hpp   the group numbering
//   asof_by.hpp             what the scans and the nearest join's merges share
//   asof_nearest_by.cpp     asof_join_nearest_on_X_by_Y in one merge, which
//                           asof.cpp takes in place of calling the two joins
//                           here; its roads in asof_nearest_by_midpoints.hpp
//                           and asof_nearest_by_chains.hpp
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "asof.hpp"
#include "asof_by.hpp"
#include "asof_by_groups.hpp"
#include "asof_by_numbering.hpp"
#include "asof_by_parts.hpp"
#include "branchless.hpp"
#include "contract.hpp"
#include "entry.hpp"
#include "families.hpp"
#include "module_frame.hpp"
#include "numpy_arrays.hpp"
#include "read_ahead.hpp"
#include "scratch.hpp"

namespace vardex::join::grouped {

namespace {

// Writes x at row i of a result, whose length comes from what np returned.
inline bool checked_set(const strided<int64_tag> &out, Py_ssize_t i, int64_t x) noexcept {
    if (i >= out.length) {
        raise_out_of_bounds(0);
        return false;
    }
    out.set(i, x);
    return true;
}

// Backward: left rows ascending; each one's right scan starts one row below
// where the previous one stopped (at row 0 at first) and records every right
// row whose key is <= the left key (< without exact matches) under its group
// key, then the left row takes what its group holds. Forward mirrors it:
// left rows descending, right rows downward while the right key is >= (>)
// the left key. The table holds, per group, the latest recording, so with
// sorted keys the match is the group's last (first) qualifying right row. A
// match farther than the tolerance becomes -1; neither the table nor the
// scan position changes for it. Keys are read at every test, as the table's
// Python code may write to the arrays between two tests.
template <class Tag, bool Backward, class Groups, class Test>
int grouped_scan(const scan_inputs<Tag> &in, Groups &groups, Test test, int &line) noexcept {
    using M = key_math<Tag>;
    const Py_ssize_t left_size = in.left.length, right_size = in.right.length;
    const int record_line = by_at::record + (in.allow_exact_matches ? 0 : by_at::exclusive);
    Py_ssize_t right_pos = Backward ? 0 : right_size - 1;
    for (Py_ssize_t k = 0; k < left_size; ++k) {
        const Py_ssize_t left_pos = Backward ? k : left_size - 1 - k;
        if constexpr (Backward) {
            if (right_pos < 0) right_pos = 0;
            while (right_pos < right_size && test(in.right[right_pos], in.left[left_pos])) {
                if (groups.record(right_pos) < 0) {
                    line = record_line;
                    return -1;
                }
                ++right_pos;
            }
            --right_pos;
        } else {
            if (right_pos == right_size) right_pos = right_size - 1;
            while (right_pos >= 0 && test(in.right[right_pos], in.left[left_pos])) {
                if (groups.record(right_pos) < 0) {
                    line = record_line;
                    return -1;
                }
                --right_pos;
            }
            ++right_pos;
        }
        int64_t found;
        if (groups.find(left_pos, found, line) < 0) return -1;
        if (!checked_set(in.lidx, left_pos, left_pos)) {
            line = by_at::write_left;
            return -1;
        }
        if (!checked_set(in.ridx, left_pos, found)) {
            line = by_at::write_right;
            return -1;
        }
        if (in.has_tolerance && found != -1) {
            // A position from a table of another kind may be anything: a
            // negative one counts from the end, as every index does.
            int64_t at = found < 0 ? found + right_size : found;
            if (at < 0 || at >= right_size) {
                raise_out_of_bounds(0);
                line = by_at::diff;
                return -1;
            }
            const auto distance = Backward ? M::difference(in.left[left_pos], in.right[at])
                                           : M::difference(in.right[at], in.left[left_pos]);
            if (distance > in.limit && !checked_set(in.ridx, left_pos, -1)) {
                line = by_at::drop;
                return -1;
            }
        }
    }
    return 0;
}

// The checked scan with the test of its direction and exact-match rule.
template <class Tag, bool Backward, class Groups>
int run_scan(const scan_inputs<Tag> &in, Groups &groups, int &line) noexcept {
    return with_direction_test<typename Tag::type, Backward>(
        in.allow_exact_matches,
        [&](auto test) { return grouped_scan<Tag, Backward>(in, groups, test, line); });
}

// Both scans over numbered groups and keys that never decrease (so hold no
// NaN among two or more). Every test is then monotone along the right keys,
// and the scans' steps come down to a merge of the two key arrays: a step at
// (i, j) either records right row j (its group's last position becomes j)
// or ends left row i with its group's last position; the row a scan resumes
// on is recorded again with the position it already holds. Backward merges
// upward, forward downward. A step does both without a branch: a step that
// records nothing writes a spare slot, and the row's result is rewritten
// until the row ends. `rows` gives each left row its group's slot in
// `last`, or a slot that stays -1 for a group no right row has, and each
// right row its group's (numbered_rows, slotted_rows). With a
// tolerance (`Limited`, and some right row), a result farther than it is
// -1; without, the loop keeps no limit, and all it keeps fits the registers.
//
// This merges left rows [left_from, left_to) with right rows [right_from,
// right_to), from the end its direction starts at, `last` holding what the
// merge holds there: the whole merge, or one of its parts (merge_in_parts).
// Once the part's right rows are all recorded, its remaining left rows end
// with what their groups hold. A position is held as a `State`: 64 bits in
// the whole merge, 32 in a part's row of the carry, which the part merges
// in place. Always inlined: the whole merge's copy then runs over constant
// bounds, as the loop did before it had parts.
template <class Tag, bool Backward, bool Limited, class State, class Rows, class Test>
__attribute__((always_inline)) inline void merge_rows(const scan_inputs<Tag> &in, const Rows rows,
                                                      State *last, int32_t spare, Test test,
                                                      Py_ssize_t left_from, Py_ssize_t left_to,
                                                      Py_ssize_t right_from,
                                                      Py_ssize_t right_to) noexcept {
    using M = key_math<Tag>;
    using T = typename Tag::type;
    // Locals, not the views' fields: a write through a result could alias
    // any of those, and the loop would read them again at every step. The
    // keys are packed (merge_suits): an index then costs no multiplication,
    // which would lie on the chain from one step's test to the next one's.
    const strided<Tag, true> left(in.left), right(in.right);
    const strided<int64_tag> ridx = in.ridx;
    const auto limit = in.limit;
    const auto result = [right, limit, last, rows](Py_ssize_t i, T key) {
        const int64_t found = last[rows.left(i)];
        if constexpr (Limited) {
            const T other = right[found < 0 ? 0 : found];
            const bool far =
                Backward ? M::difference(key, other) > limit : M::difference(other, key) > limit;
            return pick_value<int64_t>((found >= 0) & far, -1, found);
        } else {
            (void)key;
            return found;
        }
    };
    // The look-ahead stops at the part's upper ends (downward, at row 0):
    // bounds the loop holds anyway, where the arrays' lengths would cost it
    // two more registers.
    constexpr Py_ssize_t step = Backward ? 1 : -1;
    Py_ssize_t i = Backward ? left_from : left_to - 1, j = Backward ? right_from : right_to - 1;
    while (Backward ? i < left_to && j < right_to : i >= left_from && j >= right_from) {
        read_ahead(left, i, i + step * read_ahead_rows, left_to);
        rows.ahead_left(i, i + step * read_ahead_rows, left_to);
        read_ahead(right, j, j + step * read_ahead_rows, right_to);
        rows.ahead_right(j, j + step * read_ahead_rows, right_to);
        const T key = left[i];
        const long move = test(right[j], key);
        last[pick_value<int32_t>(move, rows.right(j), spare)] = (State)j;
        ridx.set(i, result(i, key));
        i += step * (1 - move);
        j += step * move;
    }
    for (; Backward ? i < left_to : i >= left_from; i += step) ridx.set(i, result(i, left[i]));
    number_left_rows(in.lidx, left_from, left_to);
}

// The merge in `parts` parts on the workers: the left rows cut into equal
// parts and each part's right rows found by binary search (cut_merge); each
// part merges from its own state, per group the last right row recorded
// before it starts (last_rows_before), and merges in that row of the carry
// itself (groups, the missing groups' slot, its spare), which no other part
// reads: a part sets up no state of its own. Each part writes its own rows
// of both results, so a result is the one merge's at any thread count. -1
// with MemoryError, before any row is written.
template <class Tag, bool Backward, bool Limited, class Rows, class Test>
int merge_in_parts(const scan_inputs<Tag> &in, const Rows &rows, Py_ssize_t groups, Test test,
                   Py_ssize_t parts) noexcept {
    const strided<Tag, true> left(in.left), right(in.right);
    Py_ssize_t left_at[max_parts + 1];
    right_cuts cuts;
    cut_merge<Tag, Backward>(left, right, test, parts, left_at, cuts);
    kept_scratch<int32_t> before;
    const auto group_of = [rows](Py_ssize_t j) { return rows.right(j); };
    const Py_ssize_t width = groups + 2;
    // The missing groups' slot is carried with the groups: a slotted right
    // row whose key another thread rewrote out of the range takes it
    // (key_slots); no other right row does.
    if (last_rows_before(cuts, group_of, groups + 1, Backward, before, 1) < 0) return -1;
    // The parts fault fresh results as they first write them: a pass of its
    // own, each thread faulting whole 2 MiB blocks of its share first, cost
    // as much CPU at 8 threads when the results were fresh, and a round on
    // the workers more.
    run_tasks(parts, [&](std::ptrdiff_t p) noexcept {
        // The row was written by whichever threads carried its groups: asked
        // for in order first, it arrives as a stream, where the merge's reads
        // at random would each wait for a line from another core (at 10**5
        // groups some 5% of the parts' time).
        int32_t *const row = before.get() + p * width;
        for (Py_ssize_t g = 0; g < width; g += 64 / (Py_ssize_t)sizeof(int32_t))
            __builtin_prefetch(row + g, 1);
        merge_rows<Tag, Backward, Limited>(in, rows, row, (int32_t)groups + 1, test, left_at[p],
                                           left_at[p + 1], cuts.at[p], cuts.at[p + 1]);
    });
    return 0;
}

// A state per group, then one that stays -1 (the missing groups') and the
// merge's spare one, all -1; null (nothing raised) without the memory.
inline scratch<int64_t> merge_states(Py_ssize_t groups) noexcept {
    scratch<int64_t> last = new_scratch<int64_t>((size_t)groups + 2, false);
    if (last) std::fill(last.get(), last.get() + groups + 2, (int64_t)-1);
    return last;
}

// The merge of a call over `groups` groups, `rows` giving each row its
// group: in parts on the workers when the call is large (grouped_parts),
// else, or when the parts' state cannot be allocated, on the calling thread
// over states of its own, which a call in parts never takes: set up on the
// calling thread, they cost a large call as much as a round on the workers.
// -1 (nothing raised, no row written) when memory is short.
template <class Tag, bool Backward, bool Limited, class Rows, class Test>
int merged_scan(const scan_inputs<Tag> &in, const Rows &rows, Py_ssize_t groups,
                Test test) noexcept {
    const Py_ssize_t left_size = in.left.length, right_size = in.right.length;
    const Py_ssize_t parts = grouped_parts(left_size, right_size, groups, scan_parts_per_thread);
    if (parts > 1) {
        if (merge_in_parts<Tag, Backward, Limited>(in, rows, groups, test, parts) == 0) return 0;
        PyErr_Clear();
    }
    scratch<int64_t> last = merge_states(groups);
    if (!last) return -1;
    merge_rows<Tag, Backward, Limited>(in, rows, last.get(), (int32_t)groups + 1, test, 0,
                                       left_size, 0, right_size);
    return 0;
}

// Both merges over `groups` groups: with and without the tolerance, in the
// direction's test. -1 (nothing raised, no row written) when memory is short.
template <class Tag, bool Backward, class Rows>
int run_merge(const scan_inputs<Tag> &in, const Rows &rows, Py_ssize_t groups) noexcept {
    const bool limited = in.has_tolerance && in.right.length > 0;
    int status = 0;
    with_direction_test<typename Tag::type, Backward>(in.allow_exact_matches, [&](auto test) {
        status = limited ? merged_scan<Tag, Backward, true>(in, rows, groups, test)
                         : merged_scan<Tag, Backward, false>(in, rows, groups, test);
    });
    return status;
}

// Group slots for the merge's `last`, read from the rows' numbers.
struct numbered_rows {
    const int32_t *lslot, *rnumber;

    int32_t left(Py_ssize_t i) const noexcept { return lslot[i]; }
    int32_t right(Py_ssize_t j) const noexcept { return rnumber[j]; }
    __attribute__((always_inline)) void ahead_left(Py_ssize_t i, Py_ssize_t ahead,
                                                   Py_ssize_t size) const noexcept {
        read_ahead(lslot, i, ahead, size);
    }
    __attribute__((always_inline)) void ahead_right(Py_ssize_t j, Py_ssize_t ahead,
                                                    Py_ssize_t size) const noexcept {
        read_ahead(rnumber, j, ahead, size);
    }
};

// Group slots read from integer group keys over a short range (key_slots):
// the missing groups' slot is `range`, which a right row takes only when
// another thread rewrote its key.
template <class By>
struct slotted_rows {
    key_slots<By> slots;

    int32_t left(Py_ssize_t i) const noexcept { return slots.of_left(i); }
    int32_t right(Py_ssize_t j) const noexcept { return slots.of_right(j); }
    __attribute__((always_inline)) void ahead_left(Py_ssize_t i, Py_ssize_t ahead,
                                                   Py_ssize_t size) const noexcept {
        read_ahead(slots.left, i, ahead, size);
    }
    __attribute__((always_inline)) void ahead_right(Py_ssize_t j, Py_ssize_t ahead,
                                                    Py_ssize_t size) const noexcept {
        read_ahead(slots.right, j, ahead, size);
    }
};

// The scan over numbered groups: 1 when it ran (`status` and `line` as
// run_scan gives them), 0 when the keys could not be numbered and the scan
// must keep a map.
template <class Tag, bool Backward, class By>
int run_numbered(const scan_inputs<Tag> &in, const asof_arguments &a, const typed_view &lout,
                 const typed_view &rout, int &status, int &line) noexcept {
    const Py_ssize_t left_size = in.left.length, right_size = in.right.length;
    if (right_size >= INT32_MAX || !results_apart_from_group_keys(a, lout, rout)) return 0;
    // Integer group keys over a short range merge over their slots, with no
    // numbering (every row has a slot: find_key_slots checked both lengths).
    if constexpr (!By::is_object) {
        key_slots<By> slots;
        if (find_key_slots(a.left_by_values, a.right_by_values, left_size, right_size, slots) &&
            merge_suits(in, a, lout, rout, left_size, right_size)) {
            // No more slots than right rows (find_key_slots): each fits 32 bits.
            if (run_merge<Tag, Backward>(in, slotted_rows<By>{slots}, (Py_ssize_t)slots.range) ==
                0) {
                status = 0;
                return 1;
            }
        }
    }
    group_numbers numbers;
    if (number_groups<By>(a, left_size, right_size, numbers) <= 0) {
        // A failure here (no memory) is left to the map, which meets it, or
        // not, at the row where it happens.
        PyErr_Clear();
        return 0;
    }
    VARDEX_ASSERT(numbers.groups <= right_size);
    if (merge_suits(in, a, lout, rout, numbers.left_rows, numbers.right_rows)) {
        number_missing_groups(numbers);
        if (run_merge<Tag, Backward>(in, numbered_rows{numbers.left.get(), numbers.right.get()},
                                     numbers.groups) < 0)
            return 0;
        status = 0;
        return 1;
    }
    scratch<int64_t> last = merge_states(numbers.groups);
    if (!last) return 0;
    numbered_groups groups{numbers, last.get()};
    status = run_scan<Tag, Backward>(in, groups, line);
    VARDEX_ASSERT((status < 0) == (PyErr_Occurred() != nullptr));
    return 1;
}

// The frame: converts the tolerance (before anything is allocated),
// allocates both indexers through np, makes the group table of the call's
// road and runs the scan. Every failure adds one traceback entry at the
// failing statement's line; the views, arrays and table are released on
// every exit.
template <class Key, class By, bool Backward>
PyObject *grouped_impl(asof_arguments &a) noexcept {
    using T = typename Key::type;
    const char *const name =
        Backward ? "asof_join_backward_on_X_by_Y" : "asof_join_forward_on_X_by_Y";
    const int first =
        Backward ? line::asof_join_backward_on_X_by_Y : line::asof_join_forward_on_X_by_Y;
    T tolerance{};
    if (tolerance_of<Key>(a, tolerance) < 0) return fail_at(name, first + by_at::tolerance);
    const Py_ssize_t left_size = a.left_values.length(), right_size = a.right_values.length();
    ref left_indexer, right_indexer;
    typed_view lout, rout;
    if (allocate_int64(left_size, left_indexer, lout) < 0)
        return fail_at(name, first + by_at::left_indexer);
    if (allocate_int64(left_size, right_indexer, rout) < 0)
        return fail_at(name, first + by_at::right_indexer);
    constexpr int by = index_in<By>(by_key_types{});
    const int table_line = first + by_at::table + 2 * by;
    const scan_inputs<Key> in = scan_inputs_of<Key>(a, lout, rout, tolerance);
    const group_table_type table_type = group_table_for(by);
    int line = 0, status;
    if (table_type.native) {
        if (!run_numbered<Key, Backward, By>(in, a, lout, rout, status, line)) {
            VARDEX_ASSERT(!PyErr_Occurred());
            using native = typename native_groups_of<By>::type;
            native groups{a.left_by_values, a.right_by_values};
            if constexpr (By::is_object)
                if (groups.setup() < 0) return fail_at(name, table_line);
            status = run_scan<Key, Backward>(in, groups, line);
        }
        if (status < 0) return fail_at(name, first + line);
    } else {
        ref size = ref::steal(PyLong_FromSsize_t(right_size));
        if (!size) return fail_at(name, table_line);
        PyObject *args[1] = {size.get()};
        ref table = ref::steal(call_object(table_type.type, args, 1));
        if (!table) return fail_at(name, table_line);
        size.reset();
        table_groups<By> groups{table.get(), strided<By>(a.left_by_values),
                                strided<By>(a.right_by_values), ref()};
        status = run_scan<Key, Backward>(in, groups, line);
        if (status < 0) return fail_at(name, first + line);
    }
    PyObject *result = PyTuple_Pack(2, left_indexer.get(), right_indexer.get());
    return result ? result : fail_at(name, first + by_at::result);
}

template <bool Backward>
struct direction_of {
    template <class Key, class By>
    struct pick {
        static constexpr grouped_implementation value = &grouped_impl<Key, By, Backward>;
    };
};

}  // namespace

}  // namespace vardex::join::grouped
