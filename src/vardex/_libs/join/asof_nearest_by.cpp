// The grouped nearest join asof_join_nearest_on_X_by_Y in one merge, which
// asof.cpp takes in place of its calls of the grouped backward and forward
// joins (asof_by_scans.hpp) when nothing a caller could see tells them apart.
//
// Its roads (asof_by_scans.hpp says what a road is):
//   midpoint road  integer keys with exact matches and no tolerance: integer
//                  group keys over a short range slotted by their value,
//                  others numbered and linked; then one merge downward
//                  (asof_nearest_by_midpoints.hpp)
//   chains road    every other call: the group keys numbered, each group's
//                  right rows chained, one merge upward
//                  (asof_nearest_by_chains.hpp)
// A large call runs each pass over the rows in parts on the workers, cut by
// the data (asof_nearest_by_parts.hpp); on the midpoint road over many
// groups, the rows are dealt out by ranges of groups instead, each range
// merged on its own (asof_nearest_by_ranges.hpp). Both give the same
// results at any thread count. Either road declines, with nothing raised,
// when the keys cannot be numbered, are not contiguous and in order, a
// result shares memory with the keys, or memory is short: asof.cpp then
// makes the calls.
#include <array>
#include <cstdint>

#include "asof.hpp"
#include "asof_by.hpp"
#include "asof_by_numbering.hpp"
#include "asof_nearest_by_chains.hpp"
#include "asof_nearest_by_midpoints.hpp"
#include "asof_nearest_by_parts.hpp"
#include "asof_nearest_by_ranges.hpp"
#include "contract.hpp"
#include "direction_tests.hpp"
#include "families.hpp"
#include "scratch.hpp"
#include "workers.hpp"

namespace vardex::join::grouped {

namespace {

// The midpoint road over key slots, for packed integer group keys whose
// right keys span a short range: 1 when it wrote both results, 0 when it
// does not apply, -1 (nothing raised) when it must decline.
template <class Key, class By>
int slotted_midpoints(const scan_inputs<Key> &in, const asof_arguments &a, const typed_view &lout,
                      const typed_view &rout, uint32_t *room) noexcept {
    const Py_ssize_t left_size = in.left.length, right_size = in.right.length;
    key_slots<By> slots;
    if (!find_key_slots(a.left_by_values, a.right_by_values, left_size, right_size, slots) ||
        // every row has a slot: find_key_slots checked both lengths
        !merge_shapes_suit(in, a, lout, rout, left_size, right_size))
        return 0;
    // No more slots than right rows (find_key_slots), so every slot fits 32 bits.
    VARDEX_ASSERT(slots.range <= (uint64_t)right_size && slots.range <= most_key_slots);
    const auto of_right = [slots](Py_ssize_t j) { return slots.of_right(j); };
    // First over ranges of groups, when the call takes them: they test the
    // keys' order as they deal them, which spares a pass over the keys.
    const int ranged = ranged_midpoints(
        in, (Py_ssize_t)slots.range, [slots](Py_ssize_t i) { return slots.of_left(i); }, of_right,
        true);
    if (ranged != 0) return ranged;
    if (!merge_keys_in_order(in, a)) return 0;
    // The links and states hold slot `range` as a group of its own, which
    // no right row has unless another thread rewrote its key (key_slots):
    // the left rows of no group then find no row there, as in the missing
    // groups' state.
    group_links links;
    if (run_midpoints(
            in, (Py_ssize_t)slots.range + 1, links, room,
            [slots](Py_ssize_t i) { return slots.of_left_downward(i); },
            [slots](Py_ssize_t j) { return slots.of_right_downward(j); }, of_right) < 0) {
        PyErr_Clear();
        return -1;
    }
    return 1;
}

// The group numbers of both sides, the left rows of no right group given
// the number after the groups; on the midpoint road integer group keys are
// linked by the probe that numbers them. As number_str_groups answers.
template <class By>
int number_for_merge(const asof_arguments &a, bool midpoints, group_numbers &numbers,
                     group_links &links) noexcept {
    const Py_ssize_t left_size = a.left_values.length(), right_size = a.right_values.length();
    if constexpr (!By::is_object) {
        // A call that splits numbers apart (number_groups) and links in the
        // merge's parts.
        if (midpoints && split_parts(left_size + right_size, split_grain) <= 1)
            return number_and_link(strided<By>(a.left_by_values), strided<By>(a.right_by_values),
                                   left_size, right_size, numbers, links) < 0
                       ? -1
                       : 1;
    }
    const int numbered = number_groups<By>(a, left_size, right_size, numbers);
    if (numbered > 0) number_missing_groups(numbers);
    return numbered;
}

// The midpoint road after numbering: 1 when it wrote both results, 0
// (nothing raised) when memory is short.
template <class Key>
int numbered_midpoints(const scan_inputs<Key> &in, const group_numbers &numbers, group_links &links,
                       uint32_t *room) noexcept {
    const int32_t *lnumber = numbers.left.get(), *rnumber = numbers.right.get();
    // First over ranges of groups, when the call takes them (never one that
    // numbered and linked at once: that call stays on the calling thread),
    // whose keys' order merge_suits has tested.
    const int ranged = ranged_midpoints(
        in, numbers.groups, [lnumber](Py_ssize_t i) { return lnumber[i]; },
        [rnumber](Py_ssize_t j) { return rnumber[j]; }, false);
    if (ranged != 0) return ranged > 0;
    if (run_midpoints(in, numbers, links, room) < 0) {
        PyErr_Clear();
        return 0;
    }
    return 1;
}

// The chains road after numbering: 1 when it wrote both results, 0
// (nothing raised) when memory is short. A call that splits chains the right
// rows in the merge's parts, which it plans first.
template <class Key>
int chained_nearest(const scan_inputs<Key> &in, const group_numbers &numbers) noexcept {
    const Py_ssize_t groups = numbers.groups;
    const strided<Key, true> left(in.left), right(in.right);
    const int32_t *rnumber = numbers.right.get();
    // One slot per group, then one for the missing groups and a spare one.
    scratch<uint64_t> steps = new_scratch<uint64_t>((size_t)groups + 2, false);
    if (!steps) return 0;
    const Py_ssize_t parts = right.length ? grouped_parts(left.length, right.length, groups) : 1;
    nearest_parts plan;
    if (parts > 1 && plan_nearest_parts<Key, true>(
                         left, right, not_after<typename Key::type>{}, parts,
                         [rnumber](Py_ssize_t j) { return rnumber[j]; }, groups, plan) < 0) {
        PyErr_Clear();
        return 0;
    }
    nearest_parts *const split = parts > 1 ? &plan : nullptr;
    group_chains chains;
    if (build_chains(right, rnumber, groups, runs_needed(right, in.allow_exact_matches),
                     steps.get(), chains, split) < 0)
        return 0;
    const int32_t *lslot = numbers.left.get();
    const int merged =
        in.allow_exact_matches
            ? merge_chains<Key, true>(in, lslot, rnumber, groups, chains, steps.get(), split)
            : merge_chains<Key, false>(in, lslot, rnumber, groups, chains, steps.get(), split);
    return merged < 0 ? 0 : 1;
}

// The grouped nearest join in one merge: the group keys are numbered once
// (integer group keys over a short range are slotted by their value
// instead, on the midpoint road only), then integer keys with exact matches
// and no tolerance take the midpoint road, and every other call the chains
// road. Either writes both results. 1 when it wrote every row; 0, with
// nothing raised, when it declines and the calls must run.
template <class Key, class By>
int merge_in_one_pass(asof_arguments &a, typed_view &lout, typed_view &rout) noexcept {
    using T = typename Key::type;
    constexpr int by = index_in<By>(by_key_types{});
    const Py_ssize_t left_size = a.left_values.length(), right_size = a.right_values.length();
    // Every chain position, the spare slot among them, fits 32 bits.
    if (!group_table_for(by).native || right_size >= INT32_MAX / 2 ||
        !results_apart_from_group_keys(a, lout, rout))
        return 0;
    T tolerance{};
    if (tolerance_of<Key>(a, tolerance) < 0) {
        PyErr_Clear();  // the backward join, called, raises it
        return 0;
    }
    const scan_inputs<Key> in = scan_inputs_of<Key>(a, lout, rout, tolerance);
    const bool midpoints =
        key_math<Key>::exact && in.allow_exact_matches && !in.has_tolerance && right_size > 0;
    // The left indexer, written last, lends its memory to the halves of
    // the midpoint road when it has room for them (4 bytes a right row).
    uint32_t *const room = is_packed(lout) && right_size <= 2 * left_size
                               ? reinterpret_cast<uint32_t *>(lout.data)
                               : nullptr;
    if constexpr (key_math<Key>::exact && !By::is_object) {
        if (midpoints) {
            const int slotted = slotted_midpoints<Key, By>(in, a, lout, rout, room);
            if (slotted != 0) return slotted > 0;
        }
    }
    group_numbers numbers;
    group_links links;
    if (number_for_merge<By>(a, midpoints, numbers, links) <= 0 ||
        !merge_suits(in, a, lout, rout, numbers.left_rows, numbers.right_rows)) {
        PyErr_Clear();
        return 0;
    }
    if constexpr (key_math<Key>::exact)
        if (midpoints) return numbered_midpoints(in, numbers, links, room);
    return chained_nearest(in, numbers);
}

// The entry asof.cpp calls, which raises nothing whatever it answers.
template <class Key, class By>
int grouped_nearest_merge(asof_arguments &a, typed_view &lout, typed_view &rout) noexcept {
    const int wrote = merge_in_one_pass<Key, By>(a, lout, rout);
    VARDEX_ASSERT(!PyErr_Occurred());
    return wrote;
}

template <class Key, class By>
struct merge_pick {
    static constexpr grouped_nearest_implementation value = &grouped_nearest_merge<Key, By>;
};

constexpr auto nearest_merge_table =
    pair_table<grouped_nearest_implementation, merge_pick>(asof_key_types{}, by_key_types{});

}  // namespace

}  // namespace vardex::join::grouped

namespace vardex::join {

const grouped_nearest_implementation *const grouped_nearest_merges =
    grouped::nearest_merge_table.data();

}  // namespace vardex::join
