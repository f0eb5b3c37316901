// Whether keys are in order: never decreasing, or strictly increasing. Every
// test with NaN is false, so a NaN (among two or more keys) fails both. The
// test of any keys (keys_in_order), and of contiguous ones, vectorized with
// AVX2 where the machine has it; the keys need no alignment. Large arrays are
// tested in parts on the workers (in_order_in_parts).
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>

#include "workers.hpp"

namespace vardex::join {

// Whether the n keys that key(i) reads are in order: for every m,
// key(m) <= key(m + 1) (Strict: key(m) < key(m + 1)), and a single key is
// not NaN. The tests run in blocks without an exit, which the compiler
// vectorizes; a block with a key out of order ends the test.
template <bool Strict, class Key>
__attribute__((always_inline)) inline bool keys_in_order(Key key, Py_ssize_t n) noexcept {
    constexpr Py_ssize_t block = 2048;
    for (Py_ssize_t k = 0; k + 1 < n; k += block) {
        const Py_ssize_t stop = std::min(n - 1, k + block);
        unsigned bad = 0;
        for (Py_ssize_t m = k; m < stop; ++m) {
            const auto a = key(m), b = key(m + 1);
            bad |= Strict ? !(a < b) : !(a <= b);
        }
        if (bad) return false;
    }
    return n != 1 || key(0) == key(0);
}

// Whether n keys are in order, test(from, count) telling it of keys
// [from, from + count). Large arrays are tested in parts of at least `grain`
// keys on the workers, each part taking the first key of the next so that
// every neighbouring pair is tested once.
template <class InOrder>
bool in_order_in_parts(Py_ssize_t n, Py_ssize_t grain, const InOrder &test) noexcept {
    const Py_ssize_t parts = split_parts(n, grain);
    if (parts <= 1) return test(Py_ssize_t(0), n);
    std::atomic<bool> ordered{true};
    run_tasks(parts, [&](Py_ssize_t p) noexcept {
        const Py_ssize_t from = part_start(n, parts, p);
        const Py_ssize_t to = std::min(part_start(n, parts, p + 1) + 1, n);
        if (!test(from, to - from)) ordered.store(false, std::memory_order_relaxed);
    });
    return ordered.load(std::memory_order_relaxed);
}

// never_decreasing is built for the 8-, 16-, 32- and 64-bit integers, float
// and double; increasing for int32_t, int64_t, uint64_t, float and double.
#if defined(__x86_64__)
// Whether the processor has AVX2 (asked once).
bool has_avx2() noexcept;
#endif

template <class T>
bool never_decreasing(const char *keys, Py_ssize_t n) noexcept;
template <class T>
bool increasing(const char *keys, Py_ssize_t n) noexcept;

}  // namespace vardex::join
