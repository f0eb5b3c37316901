// The midpoint road of the grouped nearest join's merge over many groups in a
// call that splits (asof_nearest_by_midpoints.hpp): the rows dealt out by
// ranges of groups, and each range merged on its own on the workers.
//
// Map of the file:
//   range_count, range_of_group, group_ranges
//                         the ranges, and where each chunk of rows deals to
//   dealt_rows            the rows dealt out, and what the merge keeps
//   count_chunks, place_chunks, deal_side, chunk_in_order, deal_chunks
//                         each side's rows dealt out range by range, in order
//   merge_range           one range's links and merge downward
//   gather_results        the results back in the left rows' order
//   ranged_midpoints      the road, which declines when a few groups hold
//                         most rows
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "asof_by.hpp"
#include "asof_nearest_by_midpoints.hpp"
#include "branchless.hpp"
#include "contract.hpp"
#include "key_order.hpp"
#include "large_pages.hpp"
#include "scratch.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join::grouped {

// With many groups, every part of the rows meets most of them: the road of
// parts sets up and carries a state per group for every part, and each
// part's merge reads states spread over megabytes, more than a core's cache
// holds while its other thread works too (at 10**5 groups on 8 threads the
// same part took twice as long on some cores as on others). Here the rows
// are dealt out by ranges of groups instead, each side in row order, as the
// first pass of a counting sort by range: a range then holds every row of
// its groups, and is merged on its own exactly as the one merge would merge
// them, from a state per group of the range, which the cache holds.

// Whether a call that splits takes this road: when the states that the
// road of parts sets up per group for each of its parts (about a part a
// thread) come to a third of the rows or more. The ranges copy every row
// once more, which pays while the rows stay in the last-level cache or the
// parts grow few beside the groups. Measured against the parts on 8 cores
// (their time over the parts'): at 2 * 10**6 rows, 1x at 2 * 10**4 groups,
// 0.8x at 5 * 10**4 and at 10**5, 0.2x at 10**6 (where the parts are few);
// at 4 * 10**6 rows, 1.25x at 10**5 groups; at 2 * 10**7 rows, 0.45x at
// 10**6 groups; on 2 threads, 1.25x at 10**5 groups and 2 * 10**6 rows.
inline bool takes_ranges(Py_ssize_t rows, Py_ssize_t groups) noexcept {
    return split_parts(rows, split_grain) > 1 && 3 * groups * worker_threads() >= rows;
}

// The most bytes of states a range's merge reads at random: about a third
// of a core's second-level cache. Each range adds two places a chunk deals
// its rows to, so fewer ranges deal faster; each is a task of the merge, and
// a count of ranges that is not a multiple of the threads leaves threads
// idle. So a range a thread, or a few when their states would outgrow this.
// Measured on 8 threads, against twice as many ranges: 0.94x at 10**5 groups
// (200 KiB of states a range), 0.96x at 3 * 10**5 (600 KiB), 1.06x at 4 *
// 10**5 (800 KiB) and 1.19x at 6 * 10**5; 10 ranges took 1.2x the time of 8
// at 3 * 10**5 groups.
constexpr size_t range_states_bytes = size_t(640) << 10;

// How many ranges the group numbers [0, groups] are cut into on `threads`
// threads, states of `state_bytes` each (range_states_bytes).
inline Py_ssize_t range_count(Py_ssize_t groups, Py_ssize_t threads, size_t state_bytes) noexcept {
    const Py_ssize_t per_range = std::max<Py_ssize_t>(1, range_states_bytes / state_bytes);
    const Py_ssize_t per_thread = (groups + 1 + threads * per_range - 1) / (threads * per_range);
    return std::min<Py_ssize_t>({threads * per_thread, max_parts, groups + 1});
}

// The rows a chunk deals (both sides): the rows of many chunks share out
// evenly, and chunk and range counts stay small.
constexpr Py_ssize_t chunk_rows = Py_ssize_t(1) << 13;

// A group number's range: its product with `factor`, shifted down 32 bits
// (no division), so the ranges follow the numbers' order. A value, which
// the loops keep in a register whatever their stores alias.
struct range_of_group {
    uint64_t factor;
    Py_ssize_t operator()(int32_t group) const noexcept {
        return (Py_ssize_t)(((uint64_t)group * factor) >> 32);
    }
};

// The ranges of the group numbers [0, groups], about as many numbers each
// (range_of_group); range r holds the
// numbers from first[r] on, at most `width` of them, and the number
// `groups` (of no right row) falls in the last. Both sides' rows are cut
// into `chunks` chunks, chunk c of a side holding its rows
// part_start(rows, chunks, c) on. Per side, at[c * count + r] is where
// chunk c deals its first row of range r (once placed), and start[r] where
// range r's rows begin, start[count] being every row.
struct group_ranges {
    range_of_group of;
    Py_ssize_t count = 1, width = 1, chunks = 1;
    int32_t first[max_parts + 1] = {};
    kept_scratch<Py_ssize_t> at;
    Py_ssize_t *left_at = nullptr, *right_at = nullptr;
    Py_ssize_t left_start[max_parts + 1] = {}, right_start[max_parts + 1] = {};

    // Into at most `ranges` ranges (no more than the numbers), at least one
    // number each.
    group_ranges(Py_ssize_t groups, Py_ssize_t ranges) noexcept
        : of{((uint64_t)ranges << 32) / (uint64_t)(groups + 1)} {
        VARDEX_ASSERT(1 <= ranges && ranges <= max_parts && ranges <= groups + 1);
        count = of((int32_t)groups) + 1;
        // The least number whose product reaches r << 32.
        for (Py_ssize_t r = 0; r <= count; ++r)
            first[r] = (int32_t)((((uint64_t)r << 32) + of.factor - 1) / of.factor);
        first[count] = (int32_t)groups + 1;
        width = 0;
        for (Py_ssize_t r = 0; r < count; ++r)
            width = std::max<Py_ssize_t>(width, first[r + 1] - first[r]);
    }
    // -1 (nothing raised) when memory is short.
    int allocate_at(Py_ssize_t chunk_count) noexcept {
        chunks = chunk_count;
        at = take_scratch<Py_ssize_t>(2 * (size_t)(chunks * count), false);
        if (!at) return -1;
        left_at = at.get();
        right_at = left_at + chunks * count;
        return 0;
    }
};

// A right row dealt out: its key, its group within its range and the row
// it was dealt from.
template <class T>
struct dealt_right {
    T key;
    int32_t group, row;
};

// The merge's view of a range's dealt rows (midpoint_sides says what it
// reads): the right keys as fields of the entries, the state that records
// each right row (its step and its midpoint), made as the rows are linked,
// and each left row's result (the right row it matched, -1 for none).
template <class T>
struct dealt_right_keys {
    const dealt_right<T> *entries;
    T operator[](Py_ssize_t j) const noexcept { return entries[j].key; }
};
struct dealt_results {
    int32_t *results;
    void set(Py_ssize_t i, int64_t row) const noexcept { results[i] = (int32_t)row; }
};
template <class Key>
struct dealt_sides {
    strided<Key, true> left;
    dealt_right_keys<typename Key::type> right;
    dealt_results ridx;
    const uint64_t *recorded_step;
    const typename Key::type *recorded_midpoint;

    void fetch_ahead(Py_ssize_t) const noexcept {}
    midpoint_state<Key> recorded(Py_ssize_t j, typename Key::type) const noexcept {
        return {recorded_step[j], recorded_midpoint[j]};
    }
};

// Both sides' rows dealt out: per right row a dealt_right, per left row its
// key and its group within its range. Then each left row's result; per
// right row the state that records it; per range a state per group and the
// spare one for the merge; and per left row its range, which the results
// are gathered by. The states that record the right rows are made once the
// keys are known to be in order, and lie in the memory of the indexers (8
// bytes a left row each) when it holds them: the block then stays small
// enough for the shelf of kept scratch (scratch.hpp) up to larger calls.
// The indexers' own values are written last, once every range is merged.
template <class Key>
struct dealt_rows {
    static_assert(max_parts <= 256, "a range fits a byte");
    using T = typename Key::type;
    using state = midpoint_state<Key>;
    kept_scratch<char> block;
    state *states = nullptr;
    dealt_right<T> *right = nullptr;
    T *left_key = nullptr;
    int32_t *left_group = nullptr, *result = nullptr;
    uint64_t *recorded_step = nullptr;
    T *recorded_midpoint = nullptr;
    uint8_t *left_range = nullptr;

    // -1 (nothing raised) when memory is short. One block, carved in
    // stretches of whole cache lines, widest items first.
    int allocate(const scan_inputs<Key> &in, const group_ranges &ranges) noexcept {
        static_assert(sizeof(T) <= sizeof(int64_t));
        const size_t left_size = (size_t)in.left.length, right_size = (size_t)in.right.length;
        const size_t width = (size_t)ranges.width, count = (size_t)ranges.count;
        const auto line = [](size_t bytes) { return (bytes + 63) / 64 * 64; };
        const bool in_indexers =
            right_size <= left_size && is_packed(in.ridx) && is_packed(in.lidx);
        const size_t bytes =
            line(count * (width + 1) * sizeof(state)) + line(right_size * sizeof(dealt_right<T>)) +
            line(left_size * sizeof(T)) + line(left_size * sizeof(int32_t)) +
            line(left_size * sizeof(int32_t)) +
            (in_indexers ? 0 : line(right_size * sizeof(uint64_t)) + line(right_size * sizeof(T))) +
            line(left_size);
        block = take_scratch<char>(bytes + 64, true);
        if (!block) return -1;
        prefer_large_pages(block.get(), bytes + 64);
        char *next = block.get() + (64 - reinterpret_cast<uintptr_t>(block.get()) % 64) % 64;
        const auto carve = [&](auto *&to, size_t items) {
            to = reinterpret_cast<std::remove_reference_t<decltype(to)>>(next);
            next += line(items * sizeof(*to));
        };
        carve(states, count * (width + 1));
        carve(right, right_size);
        carve(left_key, left_size);
        carve(left_group, left_size);
        carve(result, left_size);
        carve(left_range, left_size);
        if (in_indexers) {
            recorded_step = reinterpret_cast<uint64_t *>(in.ridx.data);
            recorded_midpoint = reinterpret_cast<T *>(in.lidx.data);
        } else {
            carve(recorded_step, right_size);
            carve(recorded_midpoint, right_size);
        }
        return 0;
    }
};

// Each chunk's rows of each range, per side.
template <class LeftSlot, class GroupOf>
void count_chunks(group_ranges &ranges, Py_ssize_t left_size, Py_ssize_t right_size, LeftSlot lslot,
                  GroupOf group_of) noexcept {
    const Py_ssize_t count = ranges.count, chunks = ranges.chunks;
    const range_of_group of = ranges.of;
    run_tasks(chunks, [&](std::ptrdiff_t c) noexcept {
        // Counted in locals, which no store can alias.
        Py_ssize_t left_rows[max_parts + 1] = {}, right_rows[max_parts + 1] = {};
        const Py_ssize_t right_to = part_start(right_size, chunks, c + 1);
        for (Py_ssize_t j = part_start(right_size, chunks, c); j < right_to; ++j)
            ++right_rows[of(group_of(j))];
        const Py_ssize_t left_to = part_start(left_size, chunks, c + 1);
        for (Py_ssize_t i = part_start(left_size, chunks, c); i < left_to; ++i)
            ++left_rows[of(lslot(i))];
        std::copy(left_rows, left_rows + count, ranges.left_at + c * count);
        std::copy(right_rows, right_rows + count, ranges.right_at + c * count);
    });
}

// Turns the counts of one side into where each chunk deals its rows: range
// by range, and within a range chunk by chunk, so each range keeps its rows
// in row order. Answers the most rows a range holds.
inline Py_ssize_t place_chunks(Py_ssize_t *at, Py_ssize_t *start, Py_ssize_t count,
                               Py_ssize_t chunks) noexcept {
    Py_ssize_t placed = 0, most = 0;
    for (Py_ssize_t r = 0; r < count; ++r) {
        start[r] = placed;
        for (Py_ssize_t c = 0; c < chunks; ++c) {
            const Py_ssize_t rows = at[c * count + r];
            at[c * count + r] = placed;
            placed += rows;
        }
        most = std::max(most, placed - start[r]);
    }
    start[count] = placed;
    return most;
}

// Deals the rows [from, to) of chunk c of one side, whose places per chunk
// and range are `at` and whose ranges start at `start` (place_chunks):
// place(p, row, group within its range, range) for each row, p its place.
// The group numbers are read again here, and slotted ones from the caller's
// memory, which another thread may have rewritten since count_chunks counted
// them: false, with the rest of the chunk's rows not dealt, at the first row
// whose range would outgrow the chunk's share of it. A chunk dealt whole
// thus placed exactly the rows counted: each of its places written once.
template <class GroupOf, class Place>
bool deal_side(const group_ranges &ranges, const Py_ssize_t *at_all, const Py_ssize_t *start,
               Py_ssize_t c, Py_ssize_t from, Py_ssize_t to, GroupOf group_of,
               Place place) noexcept {
    // What the loop reads, in locals: the stores it makes may alias anything.
    const Py_ssize_t count = ranges.count;
    const range_of_group of = ranges.of;
    int32_t first[max_parts + 1];
    Py_ssize_t at[max_parts + 1], end[max_parts + 1];
    std::copy(ranges.first, ranges.first + count, first);
    std::copy(at_all + c * count, at_all + (c + 1) * count, at);
    // A chunk's share of a range ends where the next chunk's begins, the
    // last chunk's where the next range begins.
    if (c + 1 < ranges.chunks)
        std::copy(at_all + (c + 1) * count, at_all + (c + 2) * count, end);
    else
        std::copy(start + 1, start + count + 1, end);
    for (Py_ssize_t row = from; row < to; ++row) {
        const int32_t group = group_of(row);
        const Py_ssize_t r = of(group);
        VARDEX_ASSERT(0 <= group && r < count);
        if (at[r] == end[r]) return false;
        place(at[r]++, row, group - first[r], r);
    }
    return true;
}

// Whether keys [from, to) of a side, and the one before them, never
// decrease: read just now, they are still in the cache.
template <class Key>
bool chunk_in_order(const strided<Key, true> &keys, Py_ssize_t from, Py_ssize_t to) noexcept {
    using T = typename Key::type;
    from = std::max<Py_ssize_t>(from - 1, 0);
    return to <= from ||
           never_decreasing<T>(reinterpret_cast<const char *>(keys.at(from)), to - from);
}

// Copies each chunk's rows to where place_chunks put them, and notes each left
// row's range. With `test_order`, tests the keys' order as merge_keys_in_order
// does, in the memory the chunks just read: false when they are out of order,
// or when a chunk's rows fell into other ranges than counted (deal_side).
// The keys tested are read again after the chunk copied them, so a rewrite
// in between may pass keys out of order to the ranges' merges: those read
// only the road's own memory and keep every row they write within both
// sides whatever the keys' order.
template <class Key, class LeftSlot, class GroupOf>
bool deal_chunks(const scan_inputs<Key> &in, const group_ranges &ranges, dealt_rows<Key> &rows,
                 LeftSlot lslot, GroupOf group_of, bool test_order) noexcept {
    using T = typename Key::type;
    const strided<Key, true> left(in.left), right(in.right);
    const Py_ssize_t chunks = ranges.chunks;
    dealt_right<T> *const right_rows = rows.right;
    T *const left_key = rows.left_key;
    int32_t *const left_group = rows.left_group;
    uint8_t *const left_range = rows.left_range;
    std::atomic<bool> ordered{true};
    run_tasks(chunks, [&](std::ptrdiff_t c) noexcept {
        const Py_ssize_t right_from = part_start(right.length, chunks, c),
                         right_to = part_start(right.length, chunks, c + 1);
        const Py_ssize_t left_from = part_start(left.length, chunks, c),
                         left_to = part_start(left.length, chunks, c + 1);
        const bool dealt =
            deal_side(ranges, ranges.right_at, ranges.right_start, c, right_from, right_to,
                      group_of,
                      [right, right_rows](Py_ssize_t p, Py_ssize_t j, int32_t group, Py_ssize_t) {
                          right_rows[p] = {right[j], group, (int32_t)j};
                      }) &&
            deal_side(ranges, ranges.left_at, ranges.left_start, c, left_from, left_to, lslot,
                      [left, left_key, left_group, left_range](Py_ssize_t p, Py_ssize_t i,
                                                               int32_t group, Py_ssize_t r) {
                          left_key[p] = left[i];
                          left_group[p] = group;
                          left_range[i] = (uint8_t)r;
                      });
        if (!dealt || (test_order && !(chunk_in_order(right, right_from, right_to) &&
                                       chunk_in_order(left, left_from, left_to))))
            ordered.store(false, std::memory_order_relaxed);
    });
    return ordered.load(std::memory_order_relaxed);
}

// Range r on its own: its right rows linked in order, each recording its
// group's state (B the right row before it in its group, F its own, their
// midpoint, all as the rows they were dealt from), then the merge downward
// over its rows. While the rows are linked, a group's state holds its last
// row so far as B and no F, and that row's key in place of a midpoint: so it
// ends as the state the merge starts from, whose midpoint is never read. A
// group of no right row (the number `groups` among them) keeps a state of
// no row.
template <class Key>
void merge_range(const group_ranges &ranges, dealt_rows<Key> &rows, Py_ssize_t r) noexcept {
    using T = typename Key::type;
    const Py_ssize_t width = ranges.width;
    const Py_ssize_t right_from = ranges.right_start[r],
                     right_size = ranges.right_start[r + 1] - right_from;
    const Py_ssize_t left_from = ranges.left_start[r],
                     left_size = ranges.left_start[r + 1] - left_from;
    const dealt_right<T> *const right = rows.right + right_from;
    const int32_t *const left_group = rows.left_group + left_from;
    uint64_t *const recorded_step = rows.recorded_step + right_from;
    T *const recorded_midpoint = rows.recorded_midpoint + right_from;
    midpoint_state<Key> *const states = rows.states + r * (width + 1);
    std::fill(states, states + width, midpoint_state<Key>{chain_step(-1, -1), {}});
    for (Py_ssize_t j = 0; j < right_size; ++j) {
        const dealt_right<T> row = right[j];
        midpoint_state<Key> &held = states[row.group];
        recorded_step[j] = chain_step((int32_t)held.step, row.row);
        // The midpoint of no row before is never read.
        recorded_midpoint[j] = midpoint_between<Key>(held.midpoint, row.key);
        held = {chain_step(row.row, -1), row.key};
    }
    const dealt_sides<Key> sides{strided<Key, true>(rows.left_key + left_from, left_size),
                                 {right},
                                 {rows.result + left_from},
                                 recorded_step,
                                 recorded_midpoint};
    nearest_merge_midpoints<Key, false>(
        sides, [left_group](Py_ssize_t i) { return left_group[i]; },
        [right](Py_ssize_t j) { return right[j].group; }, states, (int32_t)width, 0, left_size,
        right_size - 1);
}

// Each left row's result back from where it was dealt, and the left
// indexer.
template <class Key>
void gather_results(const scan_inputs<Key> &in, const group_ranges &ranges,
                    const dealt_rows<Key> &rows) noexcept {
    const Py_ssize_t count = ranges.count, chunks = ranges.chunks, left_size = in.left.length;
    const uint8_t *const left_range = rows.left_range;
    const strided<int64_tag> lidx = in.lidx, ridx = in.ridx;
    run_tasks(chunks, [&](std::ptrdiff_t c) noexcept {
        const int32_t *const result = rows.result;
        Py_ssize_t at[max_parts + 1];
        std::copy(ranges.left_at + c * count, ranges.left_at + (c + 1) * count, at);
        const Py_ssize_t from = part_start(left_size, chunks, c),
                         to = part_start(left_size, chunks, c + 1);
        for (Py_ssize_t i = from; i < to; ++i) ridx.set(i, result[at[left_range[i]]++]);
        number_left_rows(lidx, from, to);
    });
}

// The midpoint road over ranges of groups, for a call with `groups` groups,
// lslot(i) and group_of(j) in [0, groups] (group_of(j) is `groups` only for
// a slotted right row whose key another thread rewrote), whose keys are in
// order unless `test_order` asks to test them (merge_keys_in_order). 1 when
// it wrote both results; 0 when the call does not take it (takes_ranges) or
// the most left rows of a range and the most right rows of a range come to
// more than twice a thread's share of the rows (a few groups hold most rows:
// the road of parts cuts those); -1 when memory is short, the keys are out
// of order or the group keys changed between its passes (deal_chunks).
// Whatever it answers but 1, it wrote no result and raised nothing.
template <class Key, class LeftSlot, class GroupOf>
int ranged_midpoints(const scan_inputs<Key> &in, Py_ssize_t groups, LeftSlot lslot,
                     GroupOf group_of, bool test_order) noexcept {
    const Py_ssize_t left_size = in.left.length, right_size = in.right.length;
    // Asked first: a call too small to split starts no pool.
    if (!takes_ranges(left_size + right_size, groups)) return 0;
    const Py_ssize_t threads = worker_threads();
    group_ranges ranges(groups, range_count(groups, threads, sizeof(midpoint_state<Key>)));
    if (ranges.allocate_at(
            std::clamp<Py_ssize_t>((left_size + right_size) / chunk_rows, 1, max_parts)) < 0)
        return -1;
    count_chunks(ranges, left_size, right_size, lslot, group_of);
    const Py_ssize_t most_rows =
        place_chunks(ranges.left_at, ranges.left_start, ranges.count, ranges.chunks) +
        place_chunks(ranges.right_at, ranges.right_start, ranges.count, ranges.chunks);
    if (most_rows * threads > 2 * (left_size + right_size)) return 0;
    // Taken once the road is sure: a road that declined would keep the
    // block from the parts' road's scratch.
    dealt_rows<Key> rows;
    if (rows.allocate(in, ranges) < 0) return -1;
    if (!deal_chunks(in, ranges, rows, lslot, group_of, test_order)) return -1;
    run_tasks(ranges.count, [&](std::ptrdiff_t r) noexcept { merge_range(ranges, rows, r); });
    gather_results(in, ranges, rows);
    return 1;
}

}  // namespace vardex::join::grouped
