// Sortedness tests of contiguous keys, built for two instruction sets; the
// loader picks the one the machine runs.
#include "key_order.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vardex::join {

namespace {

// Blocks of tests without an exit, which the compiler vectorizes; a block
// with a key out of order ends the test.
template <bool Strict, class T>
__attribute__((always_inline)) inline bool in_order(const char *keys, Py_ssize_t n) noexcept {
    constexpr Py_ssize_t block = 2048;
    auto key = [keys](Py_ssize_t i) {
        T x;
        std::memcpy(&x, keys + i * (Py_ssize_t)sizeof(T), sizeof x);
        return x;
    };
    for (Py_ssize_t k = 0; k + 1 < n; k += block) {
        const Py_ssize_t stop = std::min(n - 1, k + block);
        unsigned bad = 0;
        for (Py_ssize_t m = k; m < stop; ++m) {
            const T a = key(m), b = key(m + 1);
            bad |= Strict ? !(a < b) : !(a <= b);
        }
        if (bad) return false;
    }
    return n != 1 || key(0) == key(0);
}

}  // namespace

#define VARDEX_ORDER_TESTS(T)                                                       \
    template <>                                                                     \
    __attribute__((target_clones("avx2", "default"))) bool never_decreasing<T>(     \
        const char *keys, Py_ssize_t n) noexcept {                                  \
        return in_order<false, T>(keys, n);                                         \
    }                                                                               \
    template <>                                                                     \
    __attribute__((target_clones("avx2", "default"))) bool increasing<T>(           \
        const char *keys, Py_ssize_t n) noexcept {                                  \
        return in_order<true, T>(keys, n);                                          \
    }

VARDEX_ORDER_TESTS(uint8_t)
VARDEX_ORDER_TESTS(uint16_t)
VARDEX_ORDER_TESTS(uint32_t)
VARDEX_ORDER_TESTS(int8_t)
VARDEX_ORDER_TESTS(int16_t)
VARDEX_ORDER_TESTS(int32_t)
VARDEX_ORDER_TESTS(int64_t)
VARDEX_ORDER_TESTS(uint64_t)
VARDEX_ORDER_TESTS(float)
VARDEX_ORDER_TESTS(double)

#undef VARDEX_ORDER_TESTS

}  // namespace vardex::join
