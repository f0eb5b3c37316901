// A hint for large scratch blocks that the kernels take outside NumPy.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace vardex {

// Asks for 2 MiB pages behind the whole 2 MiB stretches of a block, as NumPy
// does for its own large arrays: first writes then fault the block in 2 MiB
// at a time rather than 4 KiB (a zeroed page each), and random accesses miss
// the address translation cache less. Only a hint: the block works the same
// when the system declines it.
inline void prefer_large_pages(void *block, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t large = std::uintptr_t(1) << 21;
    const std::uintptr_t first = ((std::uintptr_t)block + large - 1) & ~(large - 1);
    const std::uintptr_t end = ((std::uintptr_t)block + bytes) & ~(large - 1);
    if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace vardex
