// The bytes that strided items span, and whether two such spans share
// one: a kernel writes an output while it reads its inputs only when the
// output shares no byte with them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace vardex {

// The bytes [lo, hi) from the lowest item to the end of the highest; empty
// (lo == hi) without items.
struct byte_span {
    uintptr_t lo = 0, hi = 0;
};

// The span of items laid out in `ndim` dimensions of the given shape and
// byte strides (either sign) from the item at `data`.
inline byte_span span_of(const void *data, int ndim, const Py_ssize_t *shape,
                         const Py_ssize_t *strides, size_t item_size) noexcept {
    if (data == nullptr) return {};
    intptr_t low = 0, high = 0;
    for (int d = 0; d < ndim; ++d) {
        if (shape[d] <= 0) return {};
        const intptr_t reach = (intptr_t)(shape[d] - 1) * strides[d];
        (reach < 0 ? low : high) += reach;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(data);
    return {base + (uintptr_t)low, base + (uintptr_t)high + item_size};
}

// An empty span shares no byte with any other.
inline bool spans_overlap(byte_span a, byte_span b) noexcept {
    return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi;
}

}  // namespace vardex
