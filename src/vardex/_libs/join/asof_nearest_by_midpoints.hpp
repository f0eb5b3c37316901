// The midpoint road of the grouped nearest join's merge (asof_nearest_by.cpp):
// integer keys with exact matches and no tolerance, the common call.
//
// Map of the file:
//   key_slots, find_key_slots   integer group keys over a short range: the
//                         key's distance above the least is its slot, and
//                         no numbering runs (link_slots links the rows)
//   group_links           per right row the row before it in its group
//   number_and_link       integer group keys numbered and linked in one probe
//   link_rows             the links of rows numbered otherwise (str keys, a
//                         call that splits) or slotted
//   nearest_merge_midpoints  the merge downward, which reads no right key
//                         to choose (group_links::halve, with many groups)
//   start_midpoint_states, merge_midpoints  the states the merge or each of
//                         its parts starts from, then the merge
//   run_midpoints         the halves when they pay, then the merge
// A large call runs the passes over the rows in parts on the workers
// (asof_nearest_by_parts.hpp).
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "asof_by.hpp"
#include "asof_by_numbering.hpp"
#include "asof_nearest_by_parts.hpp"
#include "branchless.hpp"
#include "contract.hpp"
#include "direction_tests.hpp"
#include "int_map.hpp"
#include "scratch.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join::grouped {

// Integer group keys whose right keys span a short range need no numbering
// on the midpoint road: a key's distance above the least right key is its
// group's slot, and a left key outside the range takes slot `range`, that
// of no group. Equal keys, and only they, share a slot, as they share a
// number; the slots are read from the keys as the linking and the merge
// meet them, so no pass numbers the rows and no table is probed.
template <class By>
struct key_slots {
    using U = typename By::type;
    const U *left = nullptr, *right = nullptr;
    uint64_t low = 0, range = 0;

    int32_t of_right(Py_ssize_t j) const noexcept { return (int32_t)((uint64_t)right[j] - low); }
    int32_t of_left(Py_ssize_t i) const noexcept {
        const uint64_t distance = (uint64_t)left[i] - low;
        return (int32_t)(distance < range ? distance : range);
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

// Integer keys with exact matches and no tolerance, the common call: the
// nearer match of a left row between right keys rb < rf of its group
// (rb <= key < rf) is the backward one exactly when key <= rb + (rf - rb) / 2
// (halved down). A key equal to rb lies at or below that midpoint, as the
// tie with the forward match (the start of rb's run, at distance 0) keeps
// the backward one. The numbering links each right row to the row before
// it in its group, and a merge downward, as the forward join's, records
// each right row whose key is above the left key as its group's state: F,
// the row before it, B, and their midpoint. When a left row ends, its
// group's state thus holds F, the group's first right row above the key,
// and B, its last one at or below it, the backward match: the choice reads
// no right key. Before the merge records a row of a group, the group's
// state holds its last row as B and no F.
template <class Key>
struct alignas(16) midpoint_state {
    uint64_t step;  // chain_step(B, F), -1 for no row
    typename Key::type midpoint;
};

template <class Key>
typename Key::type midpoint_between(typename Key::type back_key,
                                    typename Key::type forward_key) noexcept {
    using T = typename Key::type;
    // The distance fits the unsigned 64 bits, and the midpoint T.
    return (T)((uint64_t)back_key + ((uint64_t)forward_key - (uint64_t)back_key) / 2);
}

// The group links of the midpoint road: per right row the row before it in
// its group (-1 for none), per group its last row; and, once halved, when
// every gap between a right key and the one before it in its group fits
// 32 bits, per right row half that gap rounded up (`half`, else null), so
// that the midpoint below a key is the key less its half.
struct group_links {
    scratch<int32_t> before, last;
    const uint32_t *half = nullptr;

    // Each -1 with MemoryError.
    int allocate_before(Py_ssize_t right_size) noexcept {
        before = new_scratch<int32_t>((size_t)right_size, false);
        return before ? 0 : (PyErr_NoMemory(), -1);
    }
    int allocate_last(Py_ssize_t groups) noexcept {
        last = new_scratch<int32_t>((size_t)groups, false);
        return last ? 0 : (PyErr_NoMemory(), -1);
    }

    // Halves the gaps into `room` (a value per right row) in a pass of its
    // own, upward, each earlier key fetched a few rows ahead. With many
    // groups the merge would read that key far below it, and even fetched
    // ahead the read held up each of its steps; here nothing waits on it.
    // A large call halves chunks of rows on the workers.
    template <class Key>
    void halve(const strided<Key, true> &right, uint32_t *room) noexcept {
        const Py_ssize_t right_size = right.length;
        const int32_t *row_before = before.get();
        // Rows [from, to) halved; the bits of any of their gaps.
        const auto halve_rows = [&](Py_ssize_t from, Py_ssize_t to) {
            uint64_t wide = 0;
            for (Py_ssize_t j = from; j < to; ++j) {
                const int32_t ahead = row_before[std::min(j + lookahead, right_size - 1)];
                __builtin_prefetch(right.at(ahead < 0 ? 0 : ahead));
                const uint64_t gap =
                    (uint64_t)right[j] - (uint64_t)right[row_before[j] < 0 ? j : row_before[j]];
                room[j] = (uint32_t)(gap - gap / 2);
                wide |= gap;
            }
            return wide;
        };
        uint64_t wide = 0;
        const Py_ssize_t chunks = split_parts(right_size, split_grain);
        if (chunks <= 1) {
            wide = halve_rows(0, right_size);
        } else {
            uint64_t wides[max_parts];
            run_tasks(chunks, [&](std::ptrdiff_t p) noexcept {
                wides[p] = halve_rows(part_start(right_size, chunks, p),
                                      part_start(right_size, chunks, p + 1));
            });
            for (Py_ssize_t p = 0; p < chunks; ++p) wide |= wides[p];
        }
        half = (wide >> 32) == 0 ? room : nullptr;
    }
};

// What number_and_link keeps per integer group key: the group's number and
// its latest right row.
struct group_link {
    int32_t number;
    int32_t last;
};

// Integer group keys numbered as number_int_groups numbers them, in a map
// whose value keeps the group's last right row beside its number, so the
// probe that numbers a right row also links it. A left key of no right
// group takes the number after the groups. -1 with MemoryError.
template <class By>
int number_and_link(const strided<By> &left_by, const strided<By> &right_by, Py_ssize_t left_size,
                    Py_ssize_t right_size, group_numbers &out, group_links &links) noexcept {
    const Py_ssize_t nleft = std::min(left_size, left_by.length);
    const Py_ssize_t nright = std::min(right_size, right_by.length);
    if (out.allocate(nleft, nright) < 0 || links.allocate_before(nright) < 0) return -1;
    int_map<group_link> groups;
    int32_t *rnumber = out.right.get(), *lnumber = out.left.get(), *before = links.before.get();
    for (Py_ssize_t j = 0; j < nright; ++j) {
        if (j + lookahead < nright) groups.prefetch((uint64_t)right_by[j + lookahead]);
        const uint64_t key = (uint64_t)right_by[j];
        group_link *link = groups.find(key);
        if (!link) {
            link = groups.insert_new(key, group_link{(int32_t)out.groups, -1});
            if (!link) return -1;
            ++out.groups;
        }
        rnumber[j] = link->number;
        before[j] = link->last;
        link->last = (int32_t)j;
    }
    const Py_ssize_t count = out.groups;
    if (links.allocate_last(count) < 0) return -1;
    int32_t *last = links.last.get();
    groups.for_each([last](uint64_t, const group_link &link) { last[link.number] = link.last; });
    for (Py_ssize_t i = 0; i < nleft; ++i) {
        if (i + lookahead < nleft) groups.prefetch((uint64_t)left_by[i + lookahead]);
        const group_link *link = groups.find((uint64_t)left_by[i]);
        lnumber[i] = link ? link->number : (int32_t)count;
    }
    return 0;
}

// The links of the right rows in row order, `group_of(j)` giving row j's
// group (below `groups`), with a last row per group (-1 for a group of no
// right row). A large call links chunks of rows on the workers, each from
// the last rows of the groups before it. -1 with MemoryError.
template <class GroupOf>
int link_rows(GroupOf group_of, Py_ssize_t right_size, Py_ssize_t groups,
              group_links &links) noexcept {
    if (links.allocate_before(right_size) < 0 || links.allocate_last(groups) < 0) return -1;
    int32_t *before = links.before.get(), *last = links.last.get();
    // Rows [from, to), `held` holding each group's last row before them.
    const auto link = [group_of, before](Py_ssize_t from, Py_ssize_t to, int32_t *held) {
        for (Py_ssize_t j = from; j < to; ++j) {
            const int32_t group = group_of(j);
            before[j] = held[group];
            held[group] = (int32_t)j;
        }
    };
    const Py_ssize_t chunks = link_chunks(right_size, groups);
    if (chunks <= 1) {
        std::fill(last, last + groups, -1);
        link(0, right_size, last);
        return 0;
    }
    const right_cuts cuts = chunk_right_rows(right_size, chunks);
    scratch<int32_t> held;
    const int32_t *ends = link_in_chunks(cuts, group_of, groups, held, link);
    if (!ends) return -1;
    std::copy(ends, ends + groups, last);
    return 0;
}

// The links of right rows numbered otherwise; -1 with MemoryError.
inline int link_numbered(const group_numbers &numbers, group_links &links) noexcept {
    const int32_t *rnumber = numbers.right.get();
    return link_rows([rnumber](Py_ssize_t j) { return rnumber[j]; }, numbers.right_rows,
                     numbers.groups, links);
}

// The links of right rows by their key slots: one last row per slot (-1
// for a slot of no right row); -1 with MemoryError.
template <class By>
int link_slots(const key_slots<By> &slots, Py_ssize_t right_size, group_links &links) noexcept {
    // No more slots than right rows (find_key_slots), so every slot fits 32 bits.
    VARDEX_ASSERT(slots.range <= (uint64_t)right_size && slots.range <= most_key_slots);
    return link_rows([slots](Py_ssize_t j) { return slots.of_right(j); }, right_size,
                     (Py_ssize_t)slots.range, links);
}

// The merge downward of the midpoint road over left rows [from, to), from
// right row j down, in blocks from the top: a step without a branch, as the
// forward join's, either records right row j (its key above the left key)
// as its group's state, or ends the left row with its group's state as its
// candidates. A step that records nothing writes the spare state, and a
// row's candidates are rewritten until the row ends. `states` holds one
// state per group, then that of the missing groups (no row) and the spare
// one, as one merge from the top holds them where left row to - 1 starts.
// With many groups (`Far`) the states do not fit the cache and the key of
// the row before j lies far below it: the states of the rows ahead are
// fetched, and so are those keys, unless the links hold the halves of the
// gaps (`Halves`), which give the midpoint from row j's own key. It writes
// the right indexer only.
template <class Key, bool Far, bool Halves, class LeftSlot, class RightSlot>
void nearest_merge_midpoints(const scan_inputs<Key> &in, LeftSlot lslot, RightSlot rnumber,
                             const group_links &links, midpoint_state<Key> *states, int32_t spare,
                             Py_ssize_t from, Py_ssize_t to, Py_ssize_t j) noexcept {
    using T = typename Key::type;
    const strided<Key, true> left(in.left), right(in.right);
    const strided<int64_tag> ridx = in.ridx;
    const int32_t *before = links.before.get();
    const uint32_t *half = links.half;
    midpoint_state<Key> candidates[nearest_block];
    for (Py_ssize_t end = to; end > from; end -= nearest_block) {
        const Py_ssize_t start = std::max<Py_ssize_t>(end - nearest_block, from);
        Py_ssize_t i = end - 1;
        while (i >= start && j >= 0) {
            if constexpr (Far) {
                __builtin_prefetch(states + lslot(std::max<Py_ssize_t>(i - lookahead, 0)));
                __builtin_prefetch(states + rnumber(std::max<Py_ssize_t>(j - lookahead, 0)));
            }
            if constexpr (!Halves) {
                const int32_t below = before[std::max<Py_ssize_t>(j - 2 * lookahead, 0)];
                __builtin_prefetch(right.at(below < 0 ? 0 : below));
            }
            const T key = left[i];
            const T forward_key = right[j];
            const long move = forward_key > key;
            const int32_t back_row = before[j];
            T midpoint;  // unused without a row before
            if constexpr (Halves)
                midpoint = (T)((uint64_t)forward_key - half[j]);
            else
                midpoint = midpoint_between<Key>(right[back_row < 0 ? 0 : back_row], forward_key);
            states[pick_value<int32_t>(move, rnumber(j), spare)] = {
                chain_step(back_row, (int32_t)j), midpoint};
            candidates[i - start] = states[lslot(i)];
            i -= 1 - move;
            j -= move;
        }
        for (; i >= start; --i) candidates[i - start] = states[lslot(i)];
        for (i = start; i < end; ++i) {
            const midpoint_state<Key> candidate = candidates[i - start];
            const int32_t back_row = (int32_t)candidate.step;
            const int32_t forward_row = (int32_t)(candidate.step >> 32);
            const bool back =
                (back_row >= 0) & ((forward_row < 0) | (left[i] <= candidate.midpoint));
            ridx.set(i, pick_value<int64_t>(back, back_row, forward_row));
        }
    }
}

// The states a merge downward starts from: per group its last row as B
// and no F, where `held` (a row per group, the least recorded before, or
// null) has no row; otherwise that row as F and the row before it as B,
// with their midpoint (from F's half of the gap with `Halves`). Then the
// missing groups' state.
template <class Key, bool Halves>
void start_midpoint_states(const strided<Key, true> &right, const group_links &links,
                           Py_ssize_t groups, const int32_t *held,
                           midpoint_state<Key> *states) noexcept {
    using T = typename Key::type;
    const int32_t *last = links.last.get(), *before = links.before.get();
    const uint32_t *half = links.half;
    states[groups] = {chain_step(-1, -1), {}};
    if (!held) {
        for (Py_ssize_t group = 0; group < groups; ++group)
            states[group] = {chain_step(last[group], -1), {}};
        return;
    }
    for (Py_ssize_t group = 0; group < groups; ++group) {
        // The rows held lie anywhere: those of the groups ahead are
        // fetched, and, without the halves, the keys of the rows before
        // them once their links have come.
        if (group + 2 * lookahead < groups) {
            const int32_t ahead = held[group + 2 * lookahead];
            if (ahead >= 0) {
                __builtin_prefetch(before + ahead);
                __builtin_prefetch(right.at(ahead));
                if constexpr (Halves) __builtin_prefetch(half + ahead);
            }
        }
        if constexpr (!Halves) {
            if (group + lookahead < groups) {
                const int32_t ahead = held[group + lookahead];
                if (ahead >= 0) __builtin_prefetch(right.at(std::max(before[ahead], 0)));
            }
        }
        const int32_t forward = held[group];
        if (forward < 0) {
            states[group] = {chain_step(last[group], -1), {}};
            continue;
        }
        const int32_t back = before[forward];
        T midpoint;
        if constexpr (Halves)
            midpoint = (T)((uint64_t)right[forward] - half[forward]);
        else
            midpoint = midpoint_between<Key>(right[back < 0 ? 0 : back], right[forward]);
        states[group] = {chain_step(back, forward), midpoint};
    }
}

// The merge downward, in one pass for a small call and in parts on the
// workers for a large one (asof_nearest_by_parts.hpp), each part with its
// own states, spare one included. It writes both indexers, the left one
// last (the halves may lie in its memory). -1 (nothing raised), having
// written nothing, when memory is short.
template <class Key, bool Far, bool Halves, class LeftSlot, class RightSlot>
int merge_midpoints(const scan_inputs<Key> &in, Py_ssize_t groups, const group_links &links,
                    LeftSlot lslot, RightSlot rnumber) noexcept {
    using state = midpoint_state<Key>;
    const strided<Key, true> left(in.left), right(in.right);
    const Py_ssize_t left_size = left.length, right_size = right.length;
    const Py_ssize_t parts = nearest_merge_parts(left_size, right_size, groups);
    const Py_ssize_t width = groups + 2;
    const int32_t spare = (int32_t)groups + 1;
    scratch<state> kept = new_scratch<state>((size_t)(parts * width), false);
    if (!kept) return -1;
    state *states = kept.get();
    if (parts <= 1) {
        start_midpoint_states<Key, Halves>(right, links, groups, nullptr, states);
        nearest_merge_midpoints<Key, Far, Halves>(in, lslot, rnumber, links, states, spare, 0,
                                                  left_size, right_size - 1);
        number_left_rows(in.lidx, left_size);
        return 0;
    }
    nearest_parts plan;
    if (plan_nearest_parts<Key, false>(left, right, after<typename Key::type>{}, parts, rnumber,
                                       groups, plan) < 0) {
        PyErr_Clear();
        return -1;
    }
    run_tasks(parts, [&](std::ptrdiff_t p) noexcept {
        state *own = states + p * width;
        start_midpoint_states<Key, Halves>(right, links, groups, plan.held.get() + p * groups, own);
        nearest_merge_midpoints<Key, Far, Halves>(in, lslot, rnumber, links, own, spare,
                                                  plan.left_at[p], plan.left_at[p + 1],
                                                  plan.right_start(p, false));
    });
    // Only once every part has merged: the halves may lie in its memory.
    const strided<int64_tag> lidx = in.lidx;
    run_tasks(parts, [&](std::ptrdiff_t p) noexcept {
        for (Py_ssize_t i = plan.left_at[p]; i < plan.left_at[p + 1]; ++i) lidx.set(i, i);
    });
    return 0;
}

// The midpoint road after numbering (or slotting) and linking: the states
// before the merge, then the merge; -1 (nothing raised) when memory is
// short. `groups` counts the slots that `links.last` holds, `lslot(i)`
// gives `groups` for a left row of no right group. `room`, when not null,
// is 4 bytes a right row that the halves may take.
template <class Key, class LeftSlot, class RightSlot>
int run_midpoints(const scan_inputs<Key> &in, Py_ssize_t groups, group_links &links, uint32_t *room,
                  LeftSlot lslot, RightSlot rnumber) noexcept {
    // A state per group, the missing groups' and the spare one: numbered
    // by 32 bits.
    VARDEX_ASSERT(groups < INT32_MAX - 1);
    // Past some 16K groups (256 KB of states) the fetches ahead pay, and so
    // does the pass that halves the gaps; with fewer groups the key of the
    // row before lies near, and the merge reads it itself.
    if (groups > (1 << 14)) {
        if (room) links.halve(strided<Key, true>(in.right), room);
        if (links.half) return merge_midpoints<Key, true, true>(in, groups, links, lslot, rnumber);
        return merge_midpoints<Key, true, false>(in, groups, links, lslot, rnumber);
    }
    return merge_midpoints<Key, false, false>(in, groups, links, lslot, rnumber);
}

template <class Key>
int run_midpoints(const scan_inputs<Key> &in, const group_numbers &numbers, group_links &links,
                  uint32_t *room) noexcept {
    const int32_t *lslot = numbers.left.get(), *rnumber = numbers.right.get();
    return run_midpoints(
        in, numbers.groups, links, room, [lslot](Py_ssize_t i) { return lslot[i]; },
        [rnumber](Py_ssize_t j) { return rnumber[j]; });
}

}  // namespace vardex::join::grouped
