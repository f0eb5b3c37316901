// The midpoint road of the grouped nearest join's merge (asof_nearest_by.cpp):
// integer keys with exact matches and no tolerance, the common call.
//
// Map of the file:
//   group_links           per right row the row before it in its group
//   number_and_link       integer group keys numbered and linked in one probe
//   link_rows             the links of rows numbered otherwise, or slotted
//   nearest_merge_midpoints  the merge downward, which reads no right key
//                         to choose (group_links::halve_rows, with many groups)
//   link_in_parts, start_part_states, merge_parts_midpoints, split_midpoints
//                         the road of a call that splits: every pass in
//                         parts on the workers (asof_nearest_by_parts.hpp);
//                         over many groups, unless a few hold most rows,
//                         asof_nearest_by_ranges.hpp takes it instead
//   merge_midpoints       the merge in one pass, from the states it starts with
//   run_midpoints         the links, the halves when they pay (on one
//                         thread), the merge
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
#include "large_pages.hpp"
#include "scratch.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join::grouped {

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
    kept_scratch<int32_t> before, last;
    const uint32_t *half = nullptr;

    // Each -1 with MemoryError; `split` for a call that splits, whose
    // blocks come from the shelf (take_scratch).
    int allocate_before(Py_ssize_t right_size, bool split) noexcept {
        before = take_scratch<int32_t>((size_t)right_size, split);
        if (!before) return PyErr_NoMemory(), -1;
        prefer_large_pages(before.get(), (size_t)right_size * sizeof(int32_t));
        return 0;
    }
    int allocate_last(Py_ssize_t groups, bool split) noexcept {
        last = take_scratch<int32_t>((size_t)groups, split);
        return last ? 0 : (PyErr_NoMemory(), -1);
    }

    // Halves the gaps of the right rows into `room` (a value per right row)
    // in a pass of its own, upward, each earlier key fetched a few rows
    // ahead; answers the bits of any gap. With many groups the merge would
    // read that key far below it, and even fetched ahead the read held up
    // each of its steps; here nothing waits on it.
    template <class Key>
    uint64_t halve_rows(const strided<Key, true> &right, uint32_t *room) const noexcept {
        const int32_t *row_before = before.get();
        const Py_ssize_t rows = right.length;
        uint64_t wide = 0;
        for (Py_ssize_t j = 0; j < rows; ++j) {
            const int32_t ahead = row_before[std::min(j + lookahead, rows - 1)];
            __builtin_prefetch(right.at(ahead < 0 ? 0 : ahead));
            const uint64_t gap =
                (uint64_t)right[j] - (uint64_t)right[row_before[j] < 0 ? j : row_before[j]];
            room[j] = (uint32_t)(gap - gap / 2);
            wide |= gap;
        }
        return wide;
    }
    // The halves are kept when every gap fits 32 bits.
    void keep_halves(uint64_t wide, const uint32_t *room) noexcept {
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
    if (out.allocate(nleft, nright) < 0 || links.allocate_before(nright, false) < 0) return -1;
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
    if (links.allocate_last(count, false) < 0) return -1;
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
// right row); -1 with MemoryError.
template <class GroupOf>
int link_rows(GroupOf group_of, Py_ssize_t right_size, Py_ssize_t groups,
              group_links &links) noexcept {
    if (links.allocate_before(right_size, false) < 0 || links.allocate_last(groups, false) < 0)
        return -1;
    int32_t *before = links.before.get(), *last = links.last.get();
    std::fill(last, last + groups, -1);
    for (Py_ssize_t j = 0; j < right_size; ++j) {
        const int32_t group = group_of(j);
        before[j] = last[group];
        last[group] = (int32_t)j;
    }
    return 0;
}

// What the merge downward reads and writes over a call's own rows: both
// sides' keys (read by [], a right key's place by at()), per right row the
// row before it in its group (-1 for none) and, with `Halves`, half the gap
// up to its key (group_links), and the right indexer (written by set()).
// Right row j, recorded, is its group's state: B the row before it, F row
// j, and their midpoint, from the halves or from the key of the row before,
// which lies far below with many groups and is fetched ahead.
template <class Key, bool Halves>
struct midpoint_sides {
    using T = typename Key::type;
    strided<Key, true> left, right;
    strided<int64_tag> ridx;
    const int32_t *before;
    const uint32_t *half;

    void fetch_ahead(Py_ssize_t j) const noexcept {
        if constexpr (!Halves) {
            const int32_t below = before[std::max<Py_ssize_t>(j - 2 * lookahead, 0)];
            __builtin_prefetch(right.at(below < 0 ? 0 : below));
        }
    }
    midpoint_state<Key> recorded(Py_ssize_t j, T forward_key) const noexcept {
        const int32_t back_row = before[j];
        T midpoint;  // unused without a row before
        if constexpr (Halves)
            midpoint = (T)((uint64_t)forward_key - half[j]);
        else
            midpoint = midpoint_between<Key>(right[back_row < 0 ? 0 : back_row], forward_key);
        return {chain_step(back_row, (int32_t)j), midpoint};
    }
};

// The merge downward of the midpoint road over left rows [from, to), from
// right row j down, in blocks from the top: a step without a branch, as the
// forward join's, either records right row j (its key above the left key)
// as its group's state, or ends the left row with its group's state as its
// candidates. A step that records nothing writes the spare state, and a
// row's candidates are rewritten until the row ends. `states` holds one
// state per group, then that of the missing groups (no row) and the spare
// one, as one merge from the top holds them where left row to - 1 starts.
// With many groups (`Far`) the states do not fit the cache: the states of
// the rows ahead are fetched. `sides` holds what it reads and writes, and
// the state that records a right row (a midpoint_sides, or a range's dealt
// rows: asof_nearest_by_ranges.hpp). It writes the right indexer only.
template <class Key, bool Far, class Sides, class LeftSlot, class RightSlot>
void nearest_merge_midpoints(const Sides &sides, LeftSlot lslot, RightSlot rnumber,
                             midpoint_state<Key> *states, int32_t spare, Py_ssize_t from,
                             Py_ssize_t to, Py_ssize_t j) noexcept {
    using T = typename Key::type;
    // A copy, which no store of the merge can alias: its fields stay in
    // registers.
    const Sides own = sides;
    const auto left = own.left, right = own.right;
    const auto ridx = own.ridx;
    midpoint_state<Key> candidates[nearest_block];
    for (Py_ssize_t end = to; end > from; end -= nearest_block) {
        const Py_ssize_t start = std::max<Py_ssize_t>(end - nearest_block, from);
        Py_ssize_t i = end - 1;
        while (i >= start && j >= 0) {
            if constexpr (Far) {
                __builtin_prefetch(states + lslot(std::max<Py_ssize_t>(i - lookahead, 0)));
                __builtin_prefetch(states + rnumber(std::max<Py_ssize_t>(j - lookahead, 0)));
            }
            own.fetch_ahead(j);
            const T key = left[i];
            const T forward_key = right[j];
            const long move = forward_key > key;
            states[pick_value<int32_t>(move, rnumber(j), spare)] = own.recorded(j, forward_key);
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

// The merge downward over a call's own rows and links.
template <class Key, bool Far, bool Halves, class LeftSlot, class RightSlot>
void nearest_merge_midpoints(const scan_inputs<Key> &in, LeftSlot lslot, RightSlot rnumber,
                             const group_links &links, midpoint_state<Key> *states, int32_t spare,
                             Py_ssize_t from, Py_ssize_t to, Py_ssize_t j) noexcept {
    const midpoint_sides<Key, Halves> sides{strided<Key, true>(in.left),
                                            strided<Key, true>(in.right), in.ridx,
                                            links.before.get(), links.half};
    nearest_merge_midpoints<Key, Far>(sides, lslot, rnumber, states, spare, from, to, j);
}

// The midpoint road of a call that splits, each pass over the rows in
// parts on the workers. The merge's parts (cut_merge) cut the right rows
// too: each part of them is linked on its own, every group's first row in
// it left unlinked, and keeps its own first and last row of each group.
// Carried across the parts, in row order for the last rows and against it
// for the first ones, those give per part and group the last row below its
// right rows, which links the part's first row of the group, and the first
// row above them, where the merge downward, having ended the rows above
// the part, holds the group's state (-1: the state it starts with). Then
// the parts are merged. A round of work on the workers, and fresh memory,
// cost about as much as a pass on a loaded machine: none is taken that a
// pass can share, and the blocks come from the shelf of kept scratch when
// it has them. So the gaps are not halved here: on all cores the bandwidth,
// not the wait for a key, bounds the merge, whose fetches ahead hide the
// keys below, and a pass that halved them read 28 bytes a right row more
// in a round of its own (at 10**5 groups on 8 threads the road took some
// 0.9x the time without it).

// How many groups ahead the passes over every group of a part fetch the
// rows they read or write at random: a group's step there is short, and
// 16 groups ahead did not cover a miss.
constexpr Py_ssize_t far_lookahead = 64;

// Per part and group, its own first and last right row (-1 for none); once
// carried, the first row above the part's right rows and the last below.
struct part_rows {
    int32_t first, last;
};

// The group links and, in `edges`, each part's rows of every group carried
// into the rows around it; the carry links the parts' first rows. -1 with
// MemoryError.
template <class GroupOf>
int link_in_parts(const right_cuts &cuts, GroupOf group_of, Py_ssize_t groups, group_links &links,
                  kept_scratch<part_rows> &edges) noexcept {
    const Py_ssize_t parts = cuts.parts, right_size = cuts.at[parts];
    edges = take_scratch<part_rows>((size_t)(parts * groups), true);
    if (!edges) {
        PyErr_NoMemory();
        return -1;
    }
    // Unless the shelf had it, fresh and faulted in by every worker at
    // once: 2 MiB at a time, not 4 KiB.
    prefer_large_pages(edges.get(), (size_t)(parts * groups) * sizeof(part_rows));
    if (links.allocate_before(right_size, true) < 0 || links.allocate_last(groups, true) < 0)
        return -1;
    int32_t *before = links.before.get(), *last = links.last.get();
    part_rows *const all = edges.get();
    run_tasks(parts, [&](std::ptrdiff_t p) noexcept {
        part_rows *rows = all + p * groups;
        std::fill(rows, rows + groups, part_rows{-1, -1});
        for (Py_ssize_t j = cuts.at[p]; j < cuts.at[p + 1]; ++j) {
            part_rows &row = rows[group_of(j)];
            before[j] = row.last;
            row.first = pick_value<int32_t>(row.last < 0, (int32_t)j, row.first);
            row.last = (int32_t)j;
        }
    });
    // By ranges of groups: walking the parts up, the last row below a part
    // takes the place of its last row of the group, and links its first one;
    // then, walking them down, the first row above the part takes the place
    // of its first.
    carry_over_groups(groups, parts, [&](Py_ssize_t start, Py_ssize_t count, int32_t *held) {
        std::fill(held, held + count, -1);
        for (Py_ssize_t p = 0; p < parts; ++p) {
            part_rows *rows = all + p * groups + start;
            for (Py_ssize_t g = 0; g < count; ++g) {
                if (g + far_lookahead < count)
                    __builtin_prefetch(before + std::max(rows[g + far_lookahead].first, 0), 1);
                const part_rows own = rows[g];
                if (own.first >= 0) before[own.first] = held[g];
                rows[g].last = held[g];
                held[g] = own.last < 0 ? held[g] : own.last;
            }
        }
        std::copy(held, held + count, last + start);
        std::fill(held, held + count, -1);
        for (Py_ssize_t p = parts - 1; p >= 0; --p) {
            part_rows *rows = all + p * groups + start;
            for (Py_ssize_t g = 0; g < count; ++g) {
                const int32_t own = rows[g].first;
                rows[g].first = held[g];
                held[g] = own < 0 ? held[g] : own;
            }
        }
    });
    return 0;
}

// Each part's states where the merge starts it: a group's first row above
// the part as F and the last row below that one as B (the last row below
// the part above), with their midpoint; the group's last row as B and no F
// when no row lies above. Then the missing groups' state.
template <class Key>
void start_part_states(const strided<Key, true> &right, const group_links &links, Py_ssize_t groups,
                       const part_rows *edges, const part_rows *edges_above,
                       midpoint_state<Key> *states) noexcept {
    const int32_t *last = links.last.get();
    for (Py_ssize_t group = 0; group < groups; ++group) {
        // The rows lie anywhere: those of the groups ahead are fetched.
        if (group + far_lookahead < groups && edges[group + far_lookahead].first >= 0) {
            __builtin_prefetch(right.at(edges[group + far_lookahead].first));
            __builtin_prefetch(right.at(std::max(edges_above[group + far_lookahead].last, 0)));
        }
        const int32_t forward = edges[group].first;
        if (forward < 0) {
            states[group] = {chain_step(last[group], -1), {}};
            continue;
        }
        const int32_t back = edges_above[group].last;
        states[group] = {chain_step(back, forward),
                         midpoint_between<Key>(right[back < 0 ? 0 : back], right[forward])};
    }
    states[groups] = {chain_step(-1, -1), {}};
}

// The merge of the parts, each from its own states, spare one included. It
// writes both indexers. -1 (nothing raised) when memory is short.
template <class Key, bool Far, class LeftSlot, class RightSlot>
int merge_parts_midpoints(const scan_inputs<Key> &in, Py_ssize_t groups, const group_links &links,
                          const nearest_parts &plan, const part_rows *edges, LeftSlot lslot,
                          RightSlot rnumber) noexcept {
    using state = midpoint_state<Key>;
    const Py_ssize_t parts = plan.count(), width = groups + 2;
    const int32_t spare = (int32_t)groups + 1;
    kept_scratch<state> kept = take_scratch<state>((size_t)(parts * width), true);
    if (!kept) return -1;
    prefer_large_pages(kept.get(), (size_t)(parts * width) * sizeof(state));
    const strided<Key, true> right(in.right);
    const strided<int64_tag> lidx = in.lidx;
    run_tasks(parts, [&](std::ptrdiff_t p) noexcept {
        state *own = kept.get() + p * width;
        // The top part has no row above it; its edges above are never read.
        const part_rows *above = p + 1 < parts ? edges + (p + 1) * groups : edges;
        start_part_states(right, links, groups, edges + p * groups, above, own);
        const Py_ssize_t from = plan.left_at[p], to = plan.left_at[p + 1];
        nearest_merge_midpoints<Key, Far, false>(in, lslot, rnumber, links, own, spare, from, to,
                                                 plan.right_start(p, false));
        for (Py_ssize_t i = from; i < to; ++i) lidx.set(i, i);
    });
    return 0;
}

// The midpoint road of a call cut into `parts` parts: linked, then merged.
// -1 (nothing raised) when memory is short.
template <class Key, class LeftSlot, class RightSlot, class GroupOf>
int split_midpoints(const scan_inputs<Key> &in, Py_ssize_t groups, group_links &links,
                    LeftSlot lslot, RightSlot rnumber, GroupOf group_of,
                    Py_ssize_t parts) noexcept {
    const strided<Key, true> left(in.left), right(in.right);
    nearest_parts plan;
    cut_merge<Key, false>(left, right, after<typename Key::type>{}, parts, plan.left_at, plan.cuts);
    kept_scratch<part_rows> edges;
    if (link_in_parts(plan.cuts, group_of, groups, links, edges) < 0) {
        PyErr_Clear();
        return -1;
    }
    // Past some 16K groups (256 KB of states) the merge fetches ahead
    // (run_midpoints).
    if (groups <= (1 << 14))
        return merge_parts_midpoints<Key, false>(in, groups, links, plan, edges.get(), lslot,
                                                 rnumber);
    return merge_parts_midpoints<Key, true>(in, groups, links, plan, edges.get(), lslot, rnumber);
}

// The merge downward in one pass, from the states it starts with: per group
// its last row as B and no F, then the missing groups' state. It writes
// both indexers, the left one last (the halves may lie in its memory). -1
// (nothing raised) when memory is short.
template <class Key, bool Far, bool Halves, class LeftSlot, class RightSlot>
int merge_midpoints(const scan_inputs<Key> &in, Py_ssize_t groups, const group_links &links,
                    LeftSlot lslot, RightSlot rnumber) noexcept {
    using state = midpoint_state<Key>;
    scratch<state> kept = new_scratch<state>((size_t)groups + 2, false);
    if (!kept) return -1;
    state *states = kept.get();
    const int32_t *last = links.last.get();
    for (Py_ssize_t group = 0; group < groups; ++group)
        states[group] = {chain_step(last[group], -1), {}};
    states[groups] = {chain_step(-1, -1), {}};
    const Py_ssize_t left_size = in.left.length;
    nearest_merge_midpoints<Key, Far, Halves>(
        in, lslot, rnumber, links, states, (int32_t)groups + 1, 0, left_size, in.right.length - 1);
    number_left_rows(in.lidx, left_size);
    return 0;
}

// The midpoint road after numbering (or slotting): the links (unless the
// numbering made them), the halves when they pay, the merge; a call that
// splits takes split_midpoints, which halves nothing. -1 (nothing raised) when memory is short.
// `groups` counts the slots that `links.last` holds, and `group_of(j)`,
// which is `rnumber(j)` without the merge's fetches, lies below it. A left
// row of no right group takes a slot no right row holds: `lslot(i)` gives
// `groups` for numbered keys, `groups` - 1 for slotted ones (whose last
// slot only a right key rewritten mid-call takes). `room`, when not null, is 4 bytes a right
// row that the halves may take.
template <class Key, class LeftSlot, class RightSlot, class GroupOf>
int run_midpoints(const scan_inputs<Key> &in, Py_ssize_t groups, group_links &links, uint32_t *room,
                  LeftSlot lslot, RightSlot rnumber, GroupOf group_of) noexcept {
    // A state per group, the missing groups' and the spare one: numbered
    // by 32 bits.
    VARDEX_ASSERT(groups < INT32_MAX - 1);
    const Py_ssize_t left_size = in.left.length, right_size = in.right.length;
    const Py_ssize_t parts = links.before ? 1 : grouped_parts(left_size, right_size, groups);
    if (parts > 1) return split_midpoints(in, groups, links, lslot, rnumber, group_of, parts);
    if (!links.before && link_rows(group_of, right_size, groups, links) < 0) {
        PyErr_Clear();
        return -1;
    }
    // Past some 16K groups (256 KB of states) the fetches ahead pay, and so
    // does, on one thread, the pass that halves the gaps (split_midpoints
    // says why not on all cores); with fewer groups the key of the row
    // before lies near, and the merge reads it itself.
    if (groups > (1 << 14)) {
        const strided<Key, true> right(in.right);
        if (room) links.keep_halves(links.halve_rows(right, room), room);
        if (links.half) return merge_midpoints<Key, true, true>(in, groups, links, lslot, rnumber);
        return merge_midpoints<Key, true, false>(in, groups, links, lslot, rnumber);
    }
    return merge_midpoints<Key, false, false>(in, groups, links, lslot, rnumber);
}

template <class Key>
int run_midpoints(const scan_inputs<Key> &in, const group_numbers &numbers, group_links &links,
                  uint32_t *room) noexcept {
    const int32_t *lslot = numbers.left.get(), *rnumber = numbers.right.get();
    const auto number = [rnumber](Py_ssize_t j) { return rnumber[j]; };
    return run_midpoints(
        in, numbers.groups, links, room, [lslot](Py_ssize_t i) { return lslot[i]; }, number,
        number);
}

}  // namespace vardex::join::grouped
