// The second pass of a counting sort of many keys in cache-sized buckets:
// one bucket's rows, staged together, copied aside, counted by key and put
// back in key order.
#pragma once

#include <cstdint>
#include <cstring>

#include "contract.hpp"

namespace vardex {

// A counting sort over more keys than the caches hold counts for scatters
// at random over all of them. Sorted in two passes instead, the rows are
// first partitioned by bucket (the high bits of the key) into their own
// stretch of the result, in row order, each entry (row << bits) | key, the
// key being the low `bits` bits. This sorts one bucket:
//
//   held = into[from..to)                         copy aside
//   counts[k] = rows with key k, k < width        count
//   cursor[k] = from + rows of the keys before k  lay out (key_start sees each)
//   for e in held: into[cursor[e.key]++] = e.row  place back
//
// Invariant: the stretch ends sorted by key, each key's rows in their staged
// order (stable); cursor[k] ends at the first slot of key k + 1 and the last
// at `to`. The staged entries are the caller's own memory, which nothing else
// writes: their keys need no range check (asserted below width in the
// sanitize and debug builds). `held` holds to - from entries; `cursor` may be
// `counts` itself; key_start(k, rows, first_slot) runs for each key in order,
// before any row is placed.
template <class KeyStart>
inline void sort_staged_bucket(int64_t *into, int64_t from, int64_t to, int bits, int64_t width,
                               int64_t *counts, int64_t *cursor, int64_t *held,
                               KeyStart key_start) noexcept {
    const uint64_t mask = (uint64_t(1) << bits) - 1;
    const int64_t size = to - from;
    VARDEX_ASSERT(0 <= size && 0 <= width && width <= int64_t(mask) + 1);
    std::memset(counts, 0, sizeof(int64_t) * (size_t)width);
    std::memcpy(held, into + from, sizeof(int64_t) * (size_t)size);
    for (int64_t s = 0; s < size; ++s) {
        VARDEX_ASSERT(((uint64_t)held[s] & mask) < (uint64_t)width);
        ++counts[(uint64_t)held[s] & mask];
    }
    int64_t at = from;
    for (int64_t k = 0; k < width; ++k) {
        const int64_t rows = counts[k];
        key_start(k, rows, at);
        cursor[k] = at;
        at += rows;
    }
    VARDEX_ASSERT(at == to);
    for (int64_t s = 0; s < size; ++s)
        into[cursor[(uint64_t)held[s] & mask]++] = (int64_t)((uint64_t)held[s] >> bits);
    VARDEX_ASSERT(width == 0 || cursor[width - 1] == to);
}

// The same with nothing to see per key.
inline void sort_staged_bucket(int64_t *into, int64_t from, int64_t to, int bits, int64_t width,
                               int64_t *counts, int64_t *cursor, int64_t *held) noexcept {
    sort_staged_bucket(into, from, to, bits, width, counts, cursor, held,
                       [](int64_t, int64_t, int64_t) {});
}

}  // namespace vardex
