// The chains road of the grouped nearest join's merge (asof_nearest_by.cpp):
// every call the midpoint road does not take. Each group's right rows are
// chained in row order (build_chains), then one merge upward finds both
// matches of every left row and keeps the nearer (nearest_merge).
#pragma once

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "asof_by.hpp"
#include "asof_nearest_by_parts.hpp"
#include "branchless.hpp"
#include "contract.hpp"
#include "direction_tests.hpp"
#include "large_pages.hpp"
#include "scratch.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join::grouped {

// The right rows of each group as a chain in row order, for the one-pass
// nearest merge. Positions past the right rows stand before a chain:
// right_size + g before group g's first row, right_size + groups before
// the empty chain of a group no right row has. `next` gives the row after
// a position in its chain (-1 after the last); `run_before`, when kept,
// gives for each right row the row of its chain before the run of equal
// keys that holds it (the position before the chain when the run starts it).
struct group_chains {
    kept_scratch<int32_t> next, run_before;
};

// Whether right key `back_key` <= `key` is at least as near as right key
// `forward_key` >= `key`, as key_math's exact distances tell it: between
// such keys an integer distance fits the unsigned 64 bits.
template <class Key>
__attribute__((always_inline)) inline long nearer_back(typename Key::type key,
                                                       typename Key::type back_key,
                                                       typename Key::type forward_key) noexcept {
    using M = key_math<Key>;
    if constexpr (M::exact)
        return (uint64_t)key - (uint64_t)back_key <= (uint64_t)forward_key - (uint64_t)key;
    else
        return M::difference(key, back_key) <= M::difference(forward_key, key);
}

// How many rows ahead the choice asks for the keys of both candidates: with
// many groups, the backward one lies far behind the merge, the forward one
// ahead of it, where no row has been read yet.
constexpr Py_ssize_t lookahead_rows = 64;

// The merge of left rows [start, end), a block, from right row j on: a
// step without a branch, as the backward join's, either records right row j
// (its key <= the left key) as its group's step, state_of(j), or ends the
// left row with its group's step as its candidates. A step that records
// nothing writes the spare slot, and a row's candidates are rewritten until
// the row ends. Leaves j where the block's merge stopped.
template <class Key, class State, class StateOf>
__attribute__((always_inline)) inline void merge_block(
    const strided<Key, true> &left, const strided<Key, true> &right, const int32_t *lslot,
    const int32_t *rnumber, State *steps, int32_t spare, Py_ssize_t start, Py_ssize_t end,
    Py_ssize_t &j, State *candidates, const StateOf &state_of) noexcept {
    const Py_ssize_t left_size = left.length, right_size = right.length;
    Py_ssize_t i = start;
    while (i < end && j < right_size) {
        // With many groups the slots do not fit the cache, and the merge
        // meets them in row order: those of the rows ahead are fetched.
        __builtin_prefetch(steps + lslot[std::min(i + lookahead, left_size - 1)]);
        __builtin_prefetch(steps + rnumber[std::min(j + lookahead, right_size - 1)]);
        const typename Key::type key = left[i];
        const long move = right[j] <= key;
        steps[pick_value<int32_t>(move, rnumber[j], spare)] = state_of(j);
        candidates[i - start] = steps[lslot[i]];
        i += 1 - move;
        j += move;
    }
    for (; i < end; ++i) candidates[i - start] = steps[lslot[i]];
}

// Both matches of every left row and the nearer of them, over numbered
// groups and keys that never decrease. A merge upward without a branch, as
// the backward join's, records each right row whose key is <= the left key
// as its group's step (which starts before the group's chain), so when a
// left row ends, its group's step holds B, its last right row at or below
// the key, and the row after B in the chain, F, the first one above it.
// Without exact matches F is the forward match, and the backward one is B,
// or the row before B's run when B's key equals the left key. With exact
// matches B is the backward match, and F the forward one unless B's key
// equals the left key: the forward match then starts B's run, at B's
// distance, so B stands for it; only when that distance is NaN (infinite
// keys) is the run's first row the answer. A forward candidate that fails
// the forward test (a NaN key, possible only in a one-row array) is no
// match. `lslot` gives each left row its group's slot in `steps`, or one
// that stays before the empty chain. This merges left rows [from, to) from
// right row j on, `steps` holding what one merge from the first row holds
// where row `from` starts.
template <class Key, bool Exact>
void nearest_merge(const scan_inputs<Key> &in, const int32_t *lslot, const int32_t *rnumber,
                   const group_chains &chains, uint64_t *steps, int32_t spare, Py_ssize_t from,
                   Py_ssize_t to, Py_ssize_t j) noexcept {
    using M = key_math<Key>;
    using T = typename Key::type;
    const strided<Key, true> left(in.left), right(in.right);
    const strided<int64_tag> ridx = in.ridx, lidx = in.lidx;
    const Py_ssize_t right_size = right.length;
    if (right_size == 0) {  // no key to read, and no match
        for (Py_ssize_t i = from; i < to; ++i) {
            lidx.set(i, i);
            ridx.set(i, -1);
        }
        return;
    }
    const int32_t *next = chains.next.get(), *run_before = chains.run_before.get();
    const bool tolerance = in.has_tolerance;
    const auto limit = in.limit;
    const auto key_at = [right](int64_t at) { return right[at < 0 ? 0 : at]; };
    uint64_t candidates[nearest_block];
    for (Py_ssize_t start = from; start < to; start += nearest_block) {
        const Py_ssize_t end = std::min(start + nearest_block, to);
        merge_block(left, right, lslot, rnumber, steps, spare, start, end, j, candidates,
                    [next](Py_ssize_t at) { return chain_step((int32_t)at, next[at]); });
        for (Py_ssize_t i = start; i < end; ++i) {
            if (i + lookahead_rows < end) {
                const uint64_t ahead = candidates[i + lookahead_rows - start];
                const int32_t back = (int32_t)ahead, forward = (int32_t)(ahead >> 32);
                __builtin_prefetch(right.at(back < right_size ? back : 0));
                __builtin_prefetch(right.at(forward < 0 ? 0 : forward));
            }
            const T key = left[i];
            const int32_t at = (int32_t)candidates[i - start];
            int64_t back_row = at < right_size ? at : -1;
            int64_t forward_row = (int32_t)(candidates[i - start] >> 32);
            T back_key = key_at(back_row), forward_key = key_at(forward_row);
            if (back_row >= 0 && !(back_key < key)) {  // rare on most keys: a branch guessed right
                if constexpr (Exact) {
                    forward_row = back_row;
                    forward_key = back_key;
                    if constexpr (!M::exact) {
                        const auto distance = M::difference(key, back_key);
                        // A NaN distance (infinite keys) leaves the tie to the
                        // run's first row: its keys are all equal. Without
                        // the runs (neither end infinite when runs_needed
                        // read the keys: another thread wrote this one
                        // since), the row stands for its run.
                        if (distance != distance && run_before)
                            forward_row = next[run_before[back_row]];
                    }
                } else {
                    const int32_t before = run_before[back_row];
                    back_row = before < right_size ? before : -1;
                    back_key = key_at(back_row);
                }
            }
            if constexpr (!M::exact)
                forward_row =
                    pick_value<int64_t>((forward_row >= 0) & (forward_key >= key), forward_row, -1);
            if (tolerance) {
                back_row = pick_value<int64_t>(
                    (back_row >= 0) & (M::difference(key, back_key) > limit), -1, back_row);
                forward_row = pick_value<int64_t>(
                    (forward_row >= 0) & (M::difference(forward_key, key) > limit), -1,
                    forward_row);
            }
            const long back_nearer = nearer_back<Key>(key, back_key, forward_key);
            lidx.set(i, i);
            ridx.set(i, pick_value<int64_t>((back_row != -1) & ((forward_row == -1) | back_nearer),
                                            back_row, forward_row));
        }
    }
}

// Whether the chains must say where runs of equal keys start: without exact
// matches always; with them only for an infinite key (its distance to an
// equal key is NaN), which sorted keys hold at an end.
template <class Key>
bool runs_needed(const strided<Key, true> &right, bool exact) noexcept {
    using M = key_math<Key>;
    if (!exact) return true;
    if constexpr (M::exact) {
        return false;
    } else {
        const Py_ssize_t n = right.length;
        return n > 0 && (std::isinf(right[0]) || std::isinf(right[n - 1]));
    }
}

// The chains of numbered right rows, built in row order with `last` holding
// each group's latest position; -1 (nothing raised) when memory is short.
// `steps` (one more than the groups) leaves with every group's step before
// its chain, that of the missing groups before the empty chain. A call that
// splits (`plan`, asof_nearest_by_parts.hpp) chains each part of the right
// rows that the merge records on the workers, from its row of plan.held,
// the last rows of the groups before the part, which it leaves holding
// those up to the part's end. The merge's cuts fall between runs of equal
// keys (a right key <= the left key before the cut, the next one above
// it), so a row's run lies in its part, and no part reads what another
// writes.
template <class Key>
int build_chains(const strided<Key, true> &right, const int32_t *rnumber, Py_ssize_t groups,
                 bool runs, uint64_t *steps, group_chains &out, nearest_parts *plan) noexcept {
    const Py_ssize_t right_size = right.length;
    const size_t positions = (size_t)(right_size + groups + 1);
    // Every position, and the spare slot after the steps, fits 32 bits.
    VARDEX_ASSERT(positions < (size_t)INT32_MAX);
    out.next = take_scratch<int32_t>(positions, plan);
    if (runs) out.run_before = take_scratch<int32_t>(positions, plan);
    if (!out.next || (runs && !out.run_before)) return -1;
    int32_t *next = out.next.get(), *run_before = out.run_before.get();
    const auto before_chain = [right_size](Py_ssize_t group) {
        return (int32_t)(right_size + group);
    };
    if (runs)
        for (Py_ssize_t group = 0; group <= groups; ++group)
            run_before[before_chain(group)] = before_chain(group);
    // Rows [from, to), `last` holding each group's latest position before
    // them; a run's first row reads, in place of its run, a position no
    // part writes.
    const int32_t unwritten = before_chain(groups);
    const auto chain = [&](Py_ssize_t from, Py_ssize_t to, int32_t *last) {
        for (Py_ssize_t j = from; j < to; ++j) {
            const int32_t group = rnumber[j], tail = last[group];
            next[tail] = (int32_t)j;
            if (runs) {
                // A position before a chain compares row j with itself, and is
                // then no row of the run. On keys in order a run never
                // crosses the cuts; a row below the part (keys rewritten by
                // another thread since) starts a run too, so that no part
                // reads a link another part may not have written yet.
                const bool same = (tail >= from) & (tail < right_size) &
                                  (right[std::min<Py_ssize_t>(tail, j)] == right[j]);
                run_before[j] = pick_value<int32_t>(
                    same, run_before[pick_value<int32_t>(same, tail, unwritten)], tail);
            }
            last[group] = (int32_t)j;
        }
    };
    scratch<int32_t> latest;
    const int32_t *last;
    if (!plan) {
        latest = new_scratch<int32_t>((size_t)groups, false);
        if (!latest) return -1;
        for (Py_ssize_t group = 0; group < groups; ++group) latest[group] = before_chain(group);
        chain(0, right_size, latest.get());
        last = latest.get();
    } else {
        int32_t *const rows = plan->held.get();
        const right_cuts &cuts = plan->cuts;
        run_tasks(cuts.parts, [&](std::ptrdiff_t p) noexcept {
            int32_t *held = rows + p * groups;
            for (Py_ssize_t group = 0; group < groups; ++group)
                held[group] = held[group] < 0 ? before_chain(group) : held[group];
            chain(cuts.at[p], cuts.at[p + 1], held);
        });
        last = rows + (cuts.parts - 1) * groups;
    }
    for (Py_ssize_t group = 0; group < groups; ++group) {
        next[last[group]] = -1;
        steps[group] = chain_step(before_chain(group), next[before_chain(group)]);
    }
    next[before_chain(groups)] = -1;
    steps[groups] = chain_step(before_chain(groups), -1);
    return 0;
}

// The merge upward, in one pass for a small call and in parts on the
// workers for a call that splits (`plan`, its rows left by build_chains),
// each part with its own steps, spare one included: a group's step is its
// latest position before the part (the chained part below left it) and the
// row after it, which is the step before its chain where the group has no
// row below. `steps` holds the steps before the chains (build_chains) and
// room for the spare one. -1 (nothing raised) when memory is short.
template <class Key, bool Exact>
int merge_chains(const scan_inputs<Key> &in, const int32_t *lslot, const int32_t *rnumber,
                 Py_ssize_t groups, const group_chains &chains, uint64_t *steps,
                 const nearest_parts *plan) noexcept {
    const int32_t spare = (int32_t)groups + 1;
    if (!plan) {
        nearest_merge<Key, Exact>(in, lslot, rnumber, chains, steps, spare, 0, in.left.length, 0);
        return 0;
    }
    const Py_ssize_t parts = plan->count(), width = groups + 2;
    kept_scratch<uint64_t> kept = take_scratch<uint64_t>((size_t)(parts * width), true);
    if (!kept) return -1;
    prefer_large_pages(kept.get(), (size_t)(parts * width) * sizeof(uint64_t));
    const int32_t *next = chains.next.get();
    run_tasks(parts, [&](std::ptrdiff_t p) noexcept {
        uint64_t *own = kept.get() + p * width;
        if (p == 0) {
            std::copy(steps, steps + groups + 1, own);
        } else {
            const int32_t *latest = plan->held.get() + (p - 1) * groups;
            for (Py_ssize_t group = 0; group < groups; ++group) {
                // The positions lie anywhere: the links of those ahead are fetched.
                if (group + lookahead < groups)
                    __builtin_prefetch(next + latest[group + lookahead]);
                own[group] = chain_step(latest[group], next[latest[group]]);
            }
            own[groups] = steps[groups];
        }
        nearest_merge<Key, Exact>(in, lslot, rnumber, chains, own, spare, plan->left_at[p],
                                  plan->left_at[p + 1], plan->right_start(p, true));
    });
    return 0;
}

}  // namespace vardex::join::grouped
