// Scratch memory of a call: owners that hand their block back to the
// interpreter's allocator on every exit path, and a small shelf that keeps
// a few large blocks for the next call.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>

namespace vardex {

// Frees memory taken with PyMem_Malloc or PyMem_Calloc (the lock held).
struct pymem_free {
    void operator()(void *p) const noexcept { PyMem_Free(p); }
};
// Frees memory taken with PyMem_RawMalloc, which needs no lock: the owner of
// memory taken while the lock is released.
struct pymem_raw_free {
    void operator()(void *p) const noexcept { PyMem_RawFree(p); }
};

// An owned array of n T, taken with the lock held.
template <class T>
using scratch = std::unique_ptr<T[], pymem_free>;

// At least one element, so that an empty array is not mistaken for a failed
// allocation; null (with no error set) when the memory is not there.
template <class T>
scratch<T> new_scratch(size_t n, bool zeroed) noexcept {
    n = n ? n : 1;
    void *p = zeroed ? PyMem_Calloc(n, sizeof(T)) : PyMem_Malloc(n * sizeof(T));
    return scratch<T>(static_cast<T *>(p));
}

// ---- blocks kept between calls ---------------------------------------------------

// A call that splits over every core takes tens of MB of scratch (states per
// part and group, links per row). Fresh, each page of it is faulted and
// cleared by the kernel at every call, on every thread at once, for about
// as much CPU as the pass that first writes it. A block of at least
// shelf_least bytes is therefore put on a shelf when its owner lets go of
// it, and the next call that asks for no more takes it again, its pages
// already there. The shelf holds at most shelf_slots blocks and shelf_most
// bytes in all: a block that does not fit takes the place of smaller ones,
// or is freed. So what stays held between calls is bounded by the largest
// recent calls' blocks and by shelf_most. The shelf is never emptied: the
// join module, whose calls fill it, lives as long as the process (its state
// holds a reference to it), and the system takes the blocks back when the
// process ends. The shelf is used only with the interpreter lock held,
// which serializes it; workers never take or return a block.
constexpr size_t shelf_least = size_t(1) << 20;
constexpr size_t shelf_most = size_t(64) << 20;
constexpr int shelf_slots = 4;

struct shelved_block {
    void *data = nullptr;
    size_t bytes = 0;
};
inline shelved_block shelf[shelf_slots];

// Puts a block of `bytes` bytes taken with PyMem_Malloc on the shelf, or
// frees it (the lock held).
inline void shelve_or_free(void *data, size_t bytes) noexcept {
    if (!data) return;
    if (bytes >= shelf_least && bytes <= shelf_most) {
        size_t held = 0;
        for (const shelved_block &b : shelf) held += b.bytes;
        for (;;) {
            int empty = -1, smallest = -1;
            for (int k = 0; k < shelf_slots; ++k) {
                if (!shelf[k].data)
                    empty = empty < 0 ? k : empty;
                else if (smallest < 0 || shelf[k].bytes < shelf[smallest].bytes)
                    smallest = k;
            }
            if (empty >= 0 && held + bytes <= shelf_most) {
                shelf[empty] = {data, bytes};
                return;
            }
            // Full: a smaller block makes room, a larger one stays.
            if (smallest < 0 || shelf[smallest].bytes >= bytes) break;
            held -= shelf[smallest].bytes;
            PyMem_Free(shelf[smallest].data);
            shelf[smallest] = {};
        }
    }
    PyMem_Free(data);
}

// The owner of a block that may come from the shelf and goes back to it;
// with 0 bytes, of a block that is freed.
struct shelve_on_free {
    size_t bytes = 0;
    void operator()(void *p) const noexcept { shelve_or_free(p, bytes); }
};

// An owned array of n T, maybe taken from the shelf: its contents are left
// unspecified.
template <class T>
using kept_scratch = std::unique_ptr<T[], shelve_on_free>;

// As new_scratch, unzeroed: with `shelved`, the smallest block on the shelf
// that holds n T when the array is large, else a fresh one that goes to the
// shelf when let go of; without, a fresh block, freed when let go of. Only
// calls that split take shelved blocks: there every worker faults fresh
// pages at once, while a call on one thread faults them alone, and the
// allocator hands what it frees to the next call's other blocks, which a
// shelved block would keep from them. Null (with no error set) when the
// memory is not there.
template <class T>
kept_scratch<T> take_scratch(size_t n, bool shelved) noexcept {
    const size_t bytes = (n ? n : 1) * sizeof(T);
    if (!shelved) return kept_scratch<T>(static_cast<T *>(PyMem_Malloc(bytes)), shelve_on_free{});
    if (bytes >= shelf_least) {
        int best = -1;
        for (int k = 0; k < shelf_slots; ++k)
            if (shelf[k].data && shelf[k].bytes >= bytes &&
                (best < 0 || shelf[k].bytes < shelf[best].bytes))
                best = k;
        if (best >= 0) {
            const shelved_block b = shelf[best];
            shelf[best] = {};
            return kept_scratch<T>(static_cast<T *>(b.data), shelve_on_free{b.bytes});
        }
    }
    return kept_scratch<T>(static_cast<T *>(PyMem_Malloc(bytes)), shelve_on_free{bytes});
}

}  // namespace vardex
