// Scratch memory of a call: owners that hand their block back to the
// interpreter's allocator on every exit path.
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

}  // namespace vardex
