// The group numbering of large calls on the workers: 64-bit keys (integer
// group keys, or str objects by address) numbered densely, equal keys alike,
// in a few passes that each split by the data.
//
// The numbers follow no order of the rows: the merges ask only which rows
// share a group. The passes:
//   number_right   each chunk of right rows numbers its own keys (a local
//                  map, local numbers in order of first sight) and buckets
//                  its distinct keys by partition (the high bits of a mix of
//                  the key); each partition's task numbers the keys of its
//                  buckets across all chunks in a map of its own, giving
//                  each chunk its local -> group table; each chunk then
//                  rewrites its rows through its table (group = the
//                  partition's first number + the key's number in it)
//   number_by_partition  the same numbers when a chunk meets more keys than
//                  its local map takes: every chunk would hold most of the
//                  keys, so the rows themselves are staged by partition,
//                  each partition's task numbers its rows' keys, and each
//                  chunk reads its rows' numbers back (with a pool of fewer
//                  than three threads the caller numbers them in one map)
//   find           a key's group: read only, from any thread (few groups
//                  are also gathered in one map of all keys for it)
// The caller's look-ups run in the last round, beside the rows' rewrite.
// Workers never allocate: every table and array is taken on the calling
// thread, and a partition's map that fills up stops its task until the
// calling thread has taken it more memory (run_in_rounds); the worker then
// moves it in.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "asof_by.hpp"
#include "contract.hpp"
#include "int_map.hpp"
#include "large_pages.hpp"
#include "read_ahead.hpp"
#include "scratch.hpp"
#include "workers.hpp"

namespace vardex::join::grouped {

// Parts of a row pass in a split call: finer than the pool's split size, so
// that threads slowed by other work hand theirs over; the call as a whole
// was found large enough to split.
inline Py_ssize_t pass_parts(Py_ssize_t rows) noexcept {
    return split_parts(rows, split_grain / 16);
}

// Runs pass(from, to) over `rows` rows in pass_parts parts on the workers.
template <class Pass>
void rows_in_parts(Py_ssize_t rows, const Pass &pass) noexcept {
    const Py_ssize_t parts = pass_parts(rows);
    run_tasks(parts, [&](std::ptrdiff_t p) noexcept {
        pass(part_start(rows, parts, p), part_start(rows, parts, p + 1));
    });
}

// Runs step(k) on the workers for every task k in [0, tasks), tasks <= 64,
// in rounds until each is done: a step returns true when done, false when
// its table needs room, which a worker may not take; room(k) then gives it
// on the calling thread (-1 with MemoryError) before the next round, where
// the step resumes. 0, or -1 from room.
template <class Step, class Room>
int run_in_rounds(Py_ssize_t tasks, const Step &step, const Room &room) noexcept {
    constexpr Py_ssize_t most = 64;
    VARDEX_ASSERT(tasks <= most);
    Py_ssize_t pending[most];
    bool done[most];
    for (Py_ssize_t k = 0; k < tasks; ++k) pending[k] = k;
    while (tasks > 0) {
        run_tasks(tasks, [&](std::ptrdiff_t k) noexcept { done[k] = step(pending[k]); });
        Py_ssize_t still = 0;
        for (Py_ssize_t k = 0; k < tasks; ++k) {
            if (done[k]) continue;
            if (room(pending[k]) < 0) return -1;
            pending[still++] = pending[k];
        }
        tasks = still;
    }
    return 0;
}

// The passes of number_right and the partitions' maps that find() reads
// after them; the state of every task lives here, on the calling thread's
// stack, and every block it points to was taken there.
class split_numbering {
  public:
    static constexpr int partition_bits = 6;
    static constexpr Py_ssize_t partitions = Py_ssize_t(1) << partition_bits;
    static constexpr Py_ssize_t max_chunks = 64;

    // The partition of a key: the high bits of a full mix of its bits (two
    // rounds of multiply and shift). A map places a key by the high bits of
    // one product, from which one round alone is not independent enough:
    // the keys of a partition then crowd into runs of its map.
    static Py_ssize_t partition_of(uint64_t key) noexcept {
        key ^= key >> 33;
        key *= 0xFF51AFD7ED558CCDULL;
        key ^= key >> 33;
        key *= 0xC4CEB9FE1A85EC53ULL;
        key ^= key >> 33;
        return (Py_ssize_t)(key >> (64 - partition_bits));
    }

    // Numbers the keys key_of(j) of `rows` rows into right[j], dense in
    // [0, groups()), and runs then(from, to) over [0, then_rows) in parts
    // beside the last pass, once every key is numbered (find() answers
    // there): the caller's look-ups then take no round of the workers of
    // their own. 1, or 0 (nothing raised, right[] holding anything, then()
    // not run) when a chunk holds more keys than its table takes
    // (first_keys) and the pool has fewer than three threads, -1 with
    // MemoryError. Once only. Staging the rows by partition costs about
    // twice the work of one map of all keys: two threads do not gain it
    // back, and the caller then keeps that map on the calling thread.
    template <class KeyOf, class Then>
    int number_right(Py_ssize_t rows, KeyOf key_of, int32_t *right, Py_ssize_t then_rows,
                     const Then &then) noexcept {
        VARDEX_ASSERT(rows < INT32_MAX);
        chunks_ = std::min(pass_parts(rows), max_chunks);
        for (Py_ssize_t c = 0; c < chunks_; ++c) {
            chunk &own = chunks_of_[c];
            own.from = part_start(rows, chunks_, c);
            own.to = part_start(rows, chunks_, c + 1);
            if (take_room(own.room, std::min<Py_ssize_t>(own.to - own.from, first_keys)) < 0)
                return -1;
            // As many keys as the table takes at most half full, and key 0,
            // which it keeps apart.
            const size_t most = own.room.capacity / 2 + 1;
            own.firsts = new_scratch<uint64_t>(most, false);
            own.keys = new_scratch<uint64_t>(most, false);
            own.numbers = new_scratch<int32_t>(most, false);
            own.group = new_scratch<int32_t>(most, false);
            if (!own.firsts || !own.keys || !own.numbers || !own.group) return no_memory();
        }
        // Room to stage the rows by partition, should the keys be many:
        // taken up front, so that a chunk that finds them many stages its
        // rows in the same round; never touched otherwise, so it costs no
        // page.
        const bool may_stage = worker_threads() >= 3;
        if (may_stage) {
            row_partition_ = new_scratch<uint8_t>((size_t)rows, false);
            staged_ = new_scratch<uint64_t>((size_t)rows, false);
            if (!row_partition_ || !staged_) return no_memory();
            prefer_large_pages(row_partition_.get(), (size_t)rows);
            prefer_large_pages(staged_.get(), (size_t)rows * sizeof(uint64_t));
        }
        std::atomic<bool> declined{false};
        run_tasks(chunks_, [&](std::ptrdiff_t c) noexcept {
            chunk &own = chunks_of_[c];
            if (number_chunk(own, key_of, right)) {
                bucket_chunk(own);
                return;
            }
            declined.store(true, std::memory_order_relaxed);
            if (may_stage) stage_chunk(own, key_of);
        });
        if (declined.load())
            return may_stage ? number_by_partition(key_of, right, then_rows, then) : 0;
        row_partition_.reset();
        staged_.reset();
        // Each pass's memory goes as soon as the pass is over.
        for (Py_ssize_t c = 0; c < chunks_; ++c) {
            chunk &own = chunks_of_[c];
            own.local = map();
            own.room = table_room();
            own.firsts.reset();
        }
        for (Py_ssize_t t = 0; t < partitions; ++t) {
            Py_ssize_t most = 0;
            for (Py_ssize_t c = 0; c < chunks_; ++c) {
                const Py_ssize_t size = chunks_of_[c].bucket_size(t);
                partitions_of_[t].entries += size;
                most = std::max(most, size);
            }
            if (take_room(partitions_of_[t].room, std::min(partitions_of_[t].entries, 2 * most)) <
                0)
                return -1;
        }
        if (run_in_rounds(
                partitions, [&](Py_ssize_t t) noexcept { return number_partition(t); },
                [&](Py_ssize_t t) noexcept { return partition_room(partitions_of_[t]); }) < 0)
            return -1;
        if (count_groups() < 0) return -1;
        last_pass(then_rows, then,
                  [&](Py_ssize_t c) noexcept { rewrite_chunk(chunks_of_[c], right); });
        for (Py_ssize_t t = 0; t < partitions; ++t) partitions_of_[t].room = table_room();
        for (Py_ssize_t c = 0; c < chunks_; ++c) chunks_of_[c] = chunk();
        return 1;
    }

    Py_ssize_t groups() const noexcept { return groups_; }

    // The group of `key`, when a right row has it. Read only: any thread.
    bool find(uint64_t key, int32_t &group) const noexcept {
        if (flat_ready_) return flat_.find(key, group);
        const Py_ssize_t t = partition_of(key);
        int32_t number;
        if (!partitions_of_[t].numbers.find(key, number)) return false;
        group = first_[t] + number;
        return true;
    }
    // Always inlined (see probe_slots::prefetch): out of line, the look-ups'
    // hints were dropped.
    __attribute__((always_inline)) void prefetch(uint64_t key) const noexcept {
        if (flat_ready_) return flat_.prefetch(key);
        partitions_of_[partition_of(key)].numbers.prefetch(key);
    }

    // Calls visit(key, group) for every key, on the workers.
    template <class Visit>
    void for_each(const Visit &visit) const noexcept {
        run_tasks(partitions, [&](std::ptrdiff_t t) noexcept {
            const int32_t first = first_[t];
            partitions_of_[t].numbers.for_each(
                [&](uint64_t key, int32_t number) { visit(key, first + number); });
        });
    }

  private:
    // The last pass of number_right: chunk(c) for every chunk, and then()
    // over the caller's rows in parts, in one round of the workers.
    template <class Then, class Chunk>
    void last_pass(Py_ssize_t then_rows, const Then &then, const Chunk &chunk) const noexcept {
        const Py_ssize_t parts = then_rows > 0 ? pass_parts(then_rows) : 0;
        run_tasks(chunks_ + parts, [&](std::ptrdiff_t k) noexcept {
            if (k < chunks_) {
                chunk(k);
                return;
            }
            k -= chunks_;
            then(part_start(then_rows, parts, k), part_start(then_rows, parts, k + 1));
        });
    }

    // Each partition's first group, and the groups of all; few groups are
    // also put in one map of all keys, for find(): a look-up there skips
    // the mix that picks the partition and the load of its map. -1 with
    // MemoryError.
    int count_groups() noexcept {
        Py_ssize_t groups = 0;
        for (Py_ssize_t t = 0; t < partitions; ++t) {
            first_[t] = (int32_t)groups;
            groups += (Py_ssize_t)partitions_of_[t].numbers.size();
        }
        groups_ = groups;
        if (groups > flat_keys) return 0;
        if (flat_.reserve((size_t)groups) < 0) return -1;
        // A row staged by the partition of its key as first read, then
        // read again after another thread rewrote it, leaves its new key in
        // a partition not its own, and the key may lie in its own too: put,
        // not insert_new, keeps one of its groups, in no more slots than
        // the groups.
        int status = 0;
        for (Py_ssize_t t = 0; t < partitions; ++t) {
            const int32_t first = first_[t];
            partitions_of_[t].numbers.for_each(
                [&](uint64_t key, int32_t number) { status |= flat_.put(key, first + number); });
        }
        if (status < 0) return -1;
        flat_ready_ = true;
        return 0;
    }

    using map = int_map<int32_t>;
    using block = std::unique_ptr<void, pymem_free>;
    // Keys a chunk's table holds: its 64 KiB stay in a core's own cache.
    static constexpr Py_ssize_t first_keys = 2047;
    // Groups that find() looks up in one map (128 KiB, in a core's cache).
    static constexpr Py_ssize_t flat_keys = 4096;

    // A table's next memory, taken on the calling thread, and its last one,
    // which the calling thread frees.
    struct table_room {
        block memory, retired;
        size_t capacity = 0;
    };
    // A chunk of right rows: its distinct keys in order of first sight, then
    // bucketed with their local numbers, bucket t (partition t's) at
    // [bucket_at[t], bucket_at[t + 1]), and each local number's group.
    struct chunk {
        Py_ssize_t from = 0, to = 0;  // its rows
        map local;
        table_room room;
        scratch<uint64_t> firsts;
        int32_t distinct = 0;
        scratch<uint64_t> keys;
        scratch<int32_t> numbers, group;
        int32_t bucket_at[partitions + 1] = {};
        bool staged = false;  // its rows staged by partition
        Py_ssize_t bucket_size(Py_ssize_t t) const noexcept {
            return bucket_at[t + 1] - bucket_at[t];
        }
    };
    // A partition's numbers, and where its numbering resumes.
    struct partition {
        map numbers;
        table_room room;
        Py_ssize_t entries = 0;  // its keys in every chunk
        Py_ssize_t chunk = 0, at = 0;
    };

    static int no_memory() noexcept {
        PyErr_NoMemory();
        return -1;
    }

    // Memory for a table of `keys` keys at most half full.
    static int take_room(table_room &r, Py_ssize_t keys) noexcept {
        size_t capacity = 16;
        while (capacity < 2 * ((size_t)keys + 1)) capacity *= 2;
        r.retired.reset();
        r.memory.reset(PyMem_Malloc(map::table_bytes(capacity)));
        r.capacity = capacity;
        return r.memory ? 0 : no_memory();
    }
    // On a worker: the table moved into the room its calling thread took.
    static void move_in(map &table, table_room &r) noexcept {
        if (r.memory) r.retired.reset(table.adopt(r.memory.release(), r.capacity));
    }
    // A partition's keys come mostly from its first chunks, the later ones
    // holding the same groups: its map grows fourfold, up to all of its
    // entries; an estimate by the rate so far would leave it mostly empty,
    // and the left rows' look-ups would miss the cache on every one.
    static int partition_room(partition &own) noexcept {
        return take_room(own.room, std::min(own.entries, 4 * (Py_ssize_t)own.numbers.size()));
    }

    // Local numbers into right[from, to), the keys in order of first sight;
    // false when the chunk holds more keys than its table takes.
    template <class KeyOf>
    static bool number_chunk(chunk &own, KeyOf key_of, int32_t *right) noexcept {
        move_in(own.local, own.room);
        map &local = own.local;
        uint64_t *const firsts = own.firsts.get();
        int32_t distinct = 0;
        for (Py_ssize_t j = own.from; j < own.to; ++j) {
            if (j + lookahead < own.to) local.prefetch(key_of(j + lookahead));
            const uint64_t key = key_of(j);
            int32_t number;
            if (!local.find(key, number)) {
                if (local.needs_room()) return false;
                number = distinct;
                local.insert_new(key, number);
                firsts[distinct++] = key;
            }
            right[j] = number;
        }
        own.distinct = distinct;
        return true;
    }

    // The chunk's distinct keys bucketed by partition, with their numbers.
    static void bucket_chunk(chunk &own) noexcept {
        const uint64_t *const firsts = own.firsts.get();
        int32_t *const at = own.bucket_at;
        std::fill(at, at + partitions + 1, 0);
        for (int32_t k = 0; k < own.distinct; ++k) ++at[partition_of(firsts[k]) + 1];
        for (Py_ssize_t t = 0; t < partitions; ++t) at[t + 1] += at[t];
        int32_t cursor[partitions];
        std::copy(at, at + partitions, cursor);
        for (int32_t k = 0; k < own.distinct; ++k) {
            const int32_t to = cursor[partition_of(firsts[k])]++;
            own.keys[to] = firsts[k];
            own.numbers[to] = k;
        }
    }

    // Numbers partition t's keys of every chunk in its own map, telling each
    // chunk the number of each within the partition; false when the map
    // needs room first.
    bool number_partition(Py_ssize_t t) noexcept {
        partition &own = partitions_of_[t];
        move_in(own.numbers, own.room);
        map &numbers = own.numbers;
        for (; own.chunk < chunks_; ++own.chunk, own.at = 0) {
            chunk &from = chunks_of_[own.chunk];
            const int32_t first = from.bucket_at[t], end = from.bucket_at[t + 1];
            for (Py_ssize_t k = first + own.at; k < end; ++k) {
                if (k + lookahead < end) numbers.prefetch(from.keys[k + lookahead]);
                const uint64_t key = from.keys[k];
                int32_t number;
                if (!numbers.find(key, number)) {
                    if (numbers.needs_room()) {
                        own.at = k - first;
                        return false;
                    }
                    number = (int32_t)numbers.size();
                    numbers.insert_new(key, number);
                }
                from.group[from.numbers[k]] = number;
            }
        }
        return true;
    }

    // The chunk's table made of groups, then its rows rewritten through it.
    void rewrite_chunk(chunk &own, int32_t *right) const noexcept {
        for (Py_ssize_t t = 0; t < partitions; ++t)
            for (int32_t k = own.bucket_at[t]; k < own.bucket_at[t + 1]; ++k)
                own.group[own.numbers[k]] += first_[t];
        const int32_t *const group = own.group.get();
        for (Py_ssize_t j = own.from; j < own.to; ++j) right[j] = group[right[j]];
    }

    // Many keys: the rows staged by partition, so that each partition's
    // task numbers its own rows' keys in a map of its keys alone, which
    // stays in its core's cache where a map of all keys would miss it on
    // every row. Each chunk stages its rows within its own stretch of the
    // staging array (stage_chunk), in its core's cache; partition t's task
    // numbers its rows chunk by chunk, so in row order (its numbers do not
    // depend on the chunks), each key overwritten by its number in the
    // partition; each chunk then reads its rows' numbers back in the order
    // it staged them, adding the partition's first group. 1, or -1 with
    // MemoryError.
    template <class KeyOf, class Then>
    int number_by_partition(KeyOf key_of, int32_t *right, Py_ssize_t then_rows,
                            const Then &then) noexcept {
        Py_ssize_t unstaged[max_chunks], count = 0;
        for (Py_ssize_t c = 0; c < chunks_; ++c) {
            chunk &own = chunks_of_[c];
            own.local = map();
            own.room = table_room();
            own.firsts.reset();
            if (!own.staged) unstaged[count++] = c;
        }
        run_tasks(count,
                  [&](std::ptrdiff_t k) noexcept { stage_chunk(chunks_of_[unstaged[k]], key_of); });
        for (Py_ssize_t t = 0; t < partitions; ++t) {
            partition &own = partitions_of_[t];
            for (Py_ssize_t c = 0; c < chunks_; ++c) own.entries += chunks_of_[c].bucket_size(t);
            if (take_room(own.room, std::min(own.entries, first_keys)) < 0) return -1;
        }
        if (run_in_rounds(
                partitions, [&](Py_ssize_t t) noexcept { return number_staged(t); },
                [&](Py_ssize_t t) noexcept { return partition_room(partitions_of_[t]); }) < 0)
            return -1;
        if (count_groups() < 0) return -1;
        last_pass(then_rows, then, [&](Py_ssize_t c) noexcept {
            const chunk &own = chunks_of_[c];
            const uint8_t *const row_partition = row_partition_.get();
            const uint64_t *const staged = staged_.get();
            int32_t cursor[partitions];
            std::copy(own.bucket_at, own.bucket_at + partitions, cursor);
            for (Py_ssize_t j = own.from; j < own.to; ++j) {
                const uint8_t t = row_partition[j];
                right[j] = first_[t] + (int32_t)staged[cursor[t]++];
            }
        });
        for (Py_ssize_t t = 0; t < partitions; ++t) partitions_of_[t].room = table_room();
        row_partition_.reset();
        staged_.reset();
        return 1;
    }

    // A chunk's rows staged within its stretch [from, to) of the staging
    // array, partition by partition (bucket t at [bucket_at[t],
    // bucket_at[t + 1])), in row order within each; each row's partition
    // kept in a byte for the way back.
    template <class KeyOf>
    void stage_chunk(chunk &own, KeyOf key_of) const noexcept {
        uint8_t *const row_partition = row_partition_.get();
        uint64_t *const staged = staged_.get();
        int32_t *const at = own.bucket_at;
        std::fill(at, at + partitions + 1, 0);
        for (Py_ssize_t j = own.from; j < own.to; ++j) {
            const Py_ssize_t t = partition_of(key_of(j));
            row_partition[j] = (uint8_t)t;
            ++at[t + 1];
        }
        at[0] = (int32_t)own.from;
        for (Py_ssize_t t = 0; t < partitions; ++t) at[t + 1] += at[t];
        int32_t cursor[partitions];
        std::copy(at, at + partitions, cursor);
        for (Py_ssize_t j = own.from; j < own.to; ++j)
            staged[cursor[row_partition[j]]++] = key_of(j);
        own.staged = true;
    }

    // Partition t's staged keys numbered in its map from where it stopped,
    // chunk by chunk, each key overwritten by its number in the partition;
    // false when the map needs room first.
    bool number_staged(Py_ssize_t t) noexcept {
        partition &own = partitions_of_[t];
        move_in(own.numbers, own.room);
        map &numbers = own.numbers;
        uint64_t *const staged = staged_.get();
        for (; own.chunk < chunks_; ++own.chunk, own.at = 0) {
            const chunk &from = chunks_of_[own.chunk];
            const int32_t first = from.bucket_at[t], end = from.bucket_at[t + 1];
            for (Py_ssize_t k = first + own.at; k < end; ++k) {
                if (k + lookahead < end) numbers.prefetch(staged[k + lookahead]);
                int32_t number;
                if (!numbers.find(staged[k], number)) {
                    if (numbers.needs_room()) {
                        own.at = k - first;
                        return false;
                    }
                    number = (int32_t)numbers.size();
                    numbers.insert_new(staged[k], number);
                }
                staged[k] = (uint64_t)number;
            }
        }
        return true;
    }

    std::array<chunk, max_chunks> chunks_of_;
    std::array<partition, partitions> partitions_of_;
    std::array<int32_t, partitions> first_{};
    // Many keys: each row's partition, and the rows' keys staged by chunk
    // and partition.
    scratch<uint8_t> row_partition_;
    scratch<uint64_t> staged_;
    map flat_;  // every key's group, when few
    bool flat_ready_ = false;
    Py_ssize_t chunks_ = 0, groups_ = 0;
};

}  // namespace vardex::join::grouped
