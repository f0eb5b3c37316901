// Sequential streams read on one thread ask for their lines well ahead of
// the reads: this machine's own look-ahead was measured to leave one-thread
// passes over packed keys and labels waiting on memory at under half its
// bandwidth.
#pragma once

#include <algorithm>
#include <cstddef>

namespace vardex {

// How far ahead of a row its stream is asked for.
constexpr std::ptrdiff_t read_ahead_rows = 256;

// Asks for row `ahead` of a stream of `size` rows, once per 8 rows (a line
// of 8-byte values), on the rows whose index is a multiple of 8; `ahead`
// may lie past either end, then that end is asked for. `view` is anything
// with at(row), or a pointer to the rows. Always inlined: the compiler drops
// a built-in prefetch that sits in a small helper it leaves out of line.
template <class View>
__attribute__((always_inline)) inline void read_ahead(const View &view, std::ptrdiff_t i,
                                                      std::ptrdiff_t ahead,
                                                      std::ptrdiff_t size) noexcept {
    if ((i & 7) == 0)
        __builtin_prefetch(view.at(std::clamp<std::ptrdiff_t>(ahead, 0, size - 1)), 0, 3);
}
template <class T>
__attribute__((always_inline)) inline void read_ahead(const T *values, std::ptrdiff_t i,
                                                      std::ptrdiff_t ahead,
                                                      std::ptrdiff_t size) noexcept {
    if ((i & 7) == 0)
        __builtin_prefetch(values + std::clamp<std::ptrdiff_t>(ahead, 0, size - 1), 0, 3);
}

// Row i of a stream read upward, up to `end`, asks for the row
// read_ahead_rows on.
template <class View>
__attribute__((always_inline)) inline void read_ahead(const View &view, std::ptrdiff_t i,
                                                      std::ptrdiff_t end) noexcept {
    read_ahead(view, i, i + read_ahead_rows, end);
}

}  // namespace vardex
