// A hint for large scratch blocks that the kernels take outside NumPy.
#pragma once

#include <sys/mman.h>

#include <algorithm>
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

// The offset of the first 2 MiB block of `block` that starts at or past
// byte `at` (`bytes` when none does); byte 0 stands for the block it lies in.
inline std::size_t large_block_start(const void *block, std::size_t bytes,
                                     std::size_t at) noexcept {
    if (at == 0 || at >= bytes) return at < bytes ? at : bytes;
    constexpr std::uintptr_t large = std::uintptr_t(1) << 21;
    const std::uintptr_t from = (std::uintptr_t)block + at;
    const std::size_t ahead = (std::size_t)(((from + large - 1) & ~(large - 1)) - from);
    return ahead < bytes - at ? at + ahead : bytes;
}

// The first row at or past `row` of an array of `rows` rows of `size` bytes
// from `base` that starts a 2 MiB block (`rows` when none does); row 0 stands
// for the block it lies in. Parts of rows cut there fault each fresh large
// page of the array from one thread.
inline std::ptrdiff_t large_block_row(const void *base, std::size_t size, std::ptrdiff_t row,
                                      std::ptrdiff_t rows) noexcept {
    const std::size_t at =
        large_block_start(base, (std::size_t)rows * size, (std::size_t)row * size);
    return (std::ptrdiff_t)((at + size - 1) / size);
}

// Fresh memory that several threads will write, each in many places, faults
// its pages wherever the first of them writes first: a large page is then
// often faulted by two threads at once, and cleared by both. Instead, each
// of `parts` threads writes one byte in every 4 KiB page of its own share,
// given here for part `part`: the whole 2 MiB blocks that start in its
// share of the bytes. Every page of the block then belongs to exactly one
// part. Their contents are left unspecified, as the memory's were.
inline void touch_own_blocks(void *block, std::size_t bytes, std::ptrdiff_t parts,
                             std::ptrdiff_t part) noexcept {
    const auto share = [&](std::ptrdiff_t k) {
        return large_block_start(
            block, bytes,
            bytes / (std::size_t)parts * (std::size_t)k +
                bytes % (std::size_t)parts * (std::size_t)k / (std::size_t)parts);
    };
    const std::size_t from = share(part), to = share(part + 1);
    if (from >= to) return;
    constexpr std::uintptr_t page = 4096;
    unsigned char *const bytes_of = static_cast<unsigned char *>(block);
    const std::uintptr_t base = (std::uintptr_t)block;
    for (std::uintptr_t at = (base + from) & ~(page - 1); at < base + to; at += page)
        bytes_of[std::max<std::uintptr_t>(at, base + from) - base] = 0;
}

}  // namespace vardex
