// The package's one open-addressing hash table over 64-bit places: slots in a
// power-of-two array, linear probing, at most half full. probe_slots is the
// table for any slot type; int_map, the map from 64-bit integer keys to
// values built on it, is what keldra's integer tables and the grouped joins'
// group numbering keep their keys in. A table on a worker thread, which may
// not allocate, grows into memory the calling thread took for it (adopt).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "contract.hpp"
#include "scratch.hpp"

namespace vardex {

// The slots of an open-addressing table with linear probing, at most half
// full, so a probe always meets an empty slot. A zeroed slot is empty; a
// Slot tells empty(), and place(), the 64-bit value it is placed by. A user
// probes itself (the slot's comparison is its own): first(place), then
// next(i) until it meets its slot or an empty one; make_room() before a
// probe that may fill a slot, filled_one() after filling it. One more slot
// lies past the table, where no probe goes (beyond()): its user's own, kept
// across growth.
template <class Slot>
class probe_slots {
  public:
    bool allocated() const noexcept { return slots_ != nullptr; }
    size_t capacity() const noexcept { return capacity_; }
    // Where a probe for `place` starts (once allocated), and where it goes on.
    // Fibonacci hashing: the high bits of the product depend on every bit of
    // the value, so sequential values and aligned addresses spread evenly.
    size_t first(uint64_t place) const noexcept {
        return (size_t)((place * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    size_t next(size_t i) const noexcept { return (i + 1) & mask_; }
    Slot &operator[](size_t i) const noexcept { return slots_.get()[i]; }
    // The slot past the table (once allocated).
    Slot &beyond() const noexcept { return slots_.get()[capacity_]; }
    // Brings the slot of `place` towards the cache; a hint only. Always
    // inlined, as every caller's prefetch: a call left out of line, whose
    // only effect is the hint, the compiler deems free of effects and drops.
    __attribute__((always_inline)) void prefetch(uint64_t place) const noexcept {
        if (slots_) __builtin_prefetch(slots_.get() + first(place));
    }
    // Room for one more slot in use, before a probe that may fill one; -1
    // with MemoryError.
    int make_room() noexcept { return (used_ + 1) * 2 > capacity_ ? grow() : 0; }
    void filled_one() noexcept {
        ++used_;
        VARDEX_ASSERT(used_ * 2 <= capacity_);
    }
    // Room for `count` slots in use without growing, in one allocation; -1
    // with MemoryError.
    int reserve(size_t count) noexcept {
        if (count * 2 <= capacity_) return 0;
        size_t capacity = capacity_ ? capacity_ : 16;
        while (count * 2 > capacity) capacity *= 2;
        return resize(capacity);
    }

    // Whether filling one more slot would make the table grow (or it has no
    // slots yet): a worker then stops for the calling thread to take memory.
    bool needs_room() const noexcept { return (used_ + 1) * 2 > capacity_; }
    size_t used() const noexcept { return used_; }
    // Moves the table into `block`, capacity + 1 slots taken with PyMem_Malloc
    // (not zeroed: the caller's thread clears it) for a power-of-two
    // `capacity` that holds the slots in use at most half full. Needs no
    // allocator, so a worker may call it; returns the old block, or null,
    // for the calling thread to free.
    Slot *adopt(Slot *block, size_t capacity) noexcept {
        std::memset(static_cast<void *>(block), 0, (capacity + 1) * sizeof(Slot));
        return move_into(block, capacity).release();
    }

  private:
    int grow() noexcept { return resize(capacity_ ? capacity_ * 2 : 16); }

    // Moves the slots in use into a zeroed table of `capacity` slots, a
    // power of two that holds them at most half full, and the slot past
    // the table past the new one.
    int resize(size_t capacity) noexcept {
        Slot *fresh = static_cast<Slot *>(PyMem_Calloc(capacity + 1, sizeof(Slot)));
        if (!fresh) {
            PyErr_NoMemory();
            return -1;
        }
        move_into(fresh, capacity);
        return 0;
    }

    // The move of resize into `fresh`, a zeroed table it then owns; gives
    // back the old table.
    std::unique_ptr<Slot, pymem_free> move_into(Slot *fresh_block, size_t capacity) noexcept {
        VARDEX_ASSERT((capacity & (capacity - 1)) == 0 && used_ * 2 <= capacity);
        std::unique_ptr<Slot, pymem_free> fresh(fresh_block);
        int bits = 0;
        while (((size_t)1 << bits) < capacity) ++bits;
        std::unique_ptr<Slot, pymem_free> old = std::move(slots_);
        const size_t old_capacity = capacity_;
        slots_ = std::move(fresh);
        capacity_ = capacity;
        mask_ = capacity - 1;
        shift_ = 64 - bits;
        if (!old) return old;
        for (size_t j = 0; j < old_capacity; ++j) {
            const Slot &moved = old.get()[j];
            if (moved.empty()) continue;
            size_t i = first(moved.place());
            while (!(*this)[i].empty()) i = next(i);
            (*this)[i] = moved;
        }
        beyond() = old.get()[old_capacity];
        return old;
    }

    std::unique_ptr<Slot, pymem_free> slots_;
    size_t capacity_ = 0, mask_ = 0, used_ = 0;
    int shift_ = 64;
};

// From 64-bit integer keys to values (a zeroed Value is a valid one). Key 0
// marks an empty slot and is kept in the slot past the table, so every key
// has a place: a value is never a part of the map object itself, whose
// fields the compiler then keeps in registers across the writes of a
// caller's loop. A pointer to a stored value stays valid until the next
// insertion.
template <class Value>
class int_map {
  public:
    // The value stored under `key`, or null.
    Value *find(uint64_t key) noexcept {
        if (key == 0) return has_zero_ ? &slots_.beyond().value : nullptr;
        if (!slots_.allocated()) return nullptr;
        for (size_t i = slots_.first(key);; i = slots_.next(i)) {
            slot &s = slots_[i];
            if (s.key == key) return &s.value;
            if (s.key == 0) return nullptr;
        }
    }
    const Value *find(uint64_t key) const noexcept {
        return const_cast<int_map *>(this)->find(key);
    }
    // The same as a copy, the probe written out: a test of the pointer for
    // null would cost the callers' row loops a step per row.
    bool find(uint64_t key, Value &value) const noexcept {
        if (key == 0) {
            if (has_zero_) value = slots_.beyond().value;
            return has_zero_;
        }
        if (!slots_.allocated()) return false;
        for (size_t i = slots_.first(key);; i = slots_.next(i)) {
            const slot &s = slots_[i];
            if (s.key == key) {
                value = s.value;
                return true;
            }
            if (s.key == 0) return false;
        }
    }
    // Stores `value` under a `key` that find() did not give: where it is
    // stored, or null with MemoryError (then nothing is stored).
    Value *insert_new(uint64_t key, const Value &value) noexcept {
        if (key == 0) {
            VARDEX_ASSERT(!has_zero_);
            if (!slots_.allocated() && slots_.reserve(1) < 0) return nullptr;
            has_zero_ = true;
            slots_.beyond().value = value;
            return &slots_.beyond().value;
        }
        if (slots_.make_room() < 0) return nullptr;
        size_t i = slots_.first(key);
        while (slots_[i].key != 0) {
            VARDEX_ASSERT(slots_[i].key != key);
            i = slots_.next(i);
        }
        slots_[i] = {key, value};
        slots_.filled_one();
        return &slots_[i].value;
    }
    // Stores or replaces, in one probe; -1 with MemoryError.
    int put(uint64_t key, const Value &value) noexcept {
        if (key == 0) {
            if (!slots_.allocated() && slots_.reserve(1) < 0) return -1;
            has_zero_ = true;
            slots_.beyond().value = value;
            return 0;
        }
        if (slots_.make_room() < 0) return -1;
        for (size_t i = slots_.first(key);; i = slots_.next(i)) {
            slot &s = slots_[i];
            if (s.key == key) {
                s.value = value;
                return 0;
            }
            if (s.key == 0) {
                s = {key, value};
                slots_.filled_one();
                return 0;
            }
        }
    }
    // Room for `count` keys without growing; -1 with MemoryError.
    int reserve(size_t count) noexcept { return slots_.reserve(count); }
    // Growth on a worker, as probe_slots has it: whether insert_new may
    // allocate, the bytes of a table of `capacity` slots (the one past it
    // included), and the move into such a block taken on the calling thread.
    bool needs_room() const noexcept { return slots_.needs_room(); }
    size_t size() const noexcept { return slots_.used() + has_zero_; }
    static constexpr size_t table_bytes(size_t capacity) noexcept {
        return (capacity + 1) * sizeof(slot);
    }
    void *adopt(void *block, size_t capacity) noexcept {
        return slots_.adopt(static_cast<slot *>(block), capacity);
    }
    __attribute__((always_inline)) void prefetch(uint64_t key) const noexcept {
        slots_.prefetch(key);
    }
    // Calls visit(key, value) for every key stored, in no particular order.
    template <class Visit>
    void for_each(Visit &&visit) const noexcept {
        if (has_zero_) visit(uint64_t(0), slots_.beyond().value);
        for (size_t i = 0; i < slots_.capacity(); ++i)
            if (!slots_[i].empty()) visit(slots_[i].key, slots_[i].value);
    }

  private:
    struct slot {
        uint64_t key;
        Value value;
        bool empty() const noexcept { return key == 0; }
        uint64_t place() const noexcept { return key; }
    };
    probe_slots<slot> slots_;
    bool has_zero_ = false;
};

}  // namespace vardex
