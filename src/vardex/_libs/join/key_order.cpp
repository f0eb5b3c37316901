// Sortedness tests of contiguous keys, compiled twice: for AVX2 and for the
// plain instruction set; the first call asks the processor which to use.
#include "key_order.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vardex::join {

namespace {

// Contiguous keys of type T, which need no alignment.
template <bool Strict, class T>
__attribute__((always_inline)) inline bool in_order(const char *keys, Py_ssize_t n) noexcept {
    // Each key is read through memcpy at byte offset i * sizeof(T), so the keys may sit at any
    // alignment; the loop itself is keys_in_order's.
    return keys_in_order<Strict>(
        [keys](Py_ssize_t i) {
            T x;
            std::memcpy(&x, keys + i * (Py_ssize_t)sizeof(T), sizeof x);
            return x;
        },
        n);
}

template <bool Strict, class T>
bool in_order_plain(const char *keys, Py_ssize_t n) noexcept {
    return in_order<Strict, T>(keys, n);
}

#if defined(__x86_64__)
// target("avx2") compiles this copy of the inlined loop with AVX2 instructions; it must only run
// where has_avx2() is true.
template <bool Strict, class T>
__attribute__((target("avx2"))) bool in_order_avx2(const char *keys, Py_ssize_t n) noexcept {
    return in_order<Strict, T>(keys, n);
}

#endif

template <bool Strict, class T>
bool in_order_here(const char *keys, Py_ssize_t n) noexcept {
#if defined(__x86_64__)
    // The test is asked on every call, but its answer is computed only once.
    if (has_avx2()) return in_order_avx2<Strict, T>(keys, n);
#endif
    return in_order_plain<Strict, T>(keys, n);
}

}  // namespace

#if defined(__x86_64__)
bool has_avx2() noexcept {
    // A function-local static is initialized once, even under concurrent first calls;
    // __builtin_cpu_init must run before __builtin_cpu_supports.
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#endif

// Not strict: equal neighbours pass, so keys 1, 1, 2 give true, while increasing gives false.
template <class T>
bool never_decreasing(const char *keys, Py_ssize_t n) noexcept {
    return in_order_here<false, T>(keys, n);
}

template <class T>
bool increasing(const char *keys, Py_ssize_t n) noexcept {
    return in_order_here<true, T>(keys, n);
}

// Explicit instantiations: only these key types are compiled here, so calling either template with
// any other type fails to link.
template bool never_decreasing<uint8_t>(const char *, Py_ssize_t) noexcept;
template bool never_decreasing<uint16_t>(const char *, Py_ssize_t) noexcept;
template bool never_decreasing<uint32_t>(const char *, Py_ssize_t) noexcept;
template bool never_decreasing<uint64_t>(const char *, Py_ssize_t) noexcept;
template bool never_decreasing<int8_t>(const char *, Py_ssize_t) noexcept;
template bool never_decreasing<int16_t>(const char *, Py_ssize_t) noexcept;
template bool never_decreasing<int32_t>(const char *, Py_ssize_t) noexcept;
template bool never_decreasing<int64_t>(const char *, Py_ssize_t) noexcept;
template bool never_decreasing<float>(const char *, Py_ssize_t) noexcept;
template bool never_decreasing<double>(const char *, Py_ssize_t) noexcept;

// Strictly increasing is built for fewer types than never_decreasing.
template bool increasing<int32_t>(const char *, Py_ssize_t) noexcept;
template bool increasing<int64_t>(const char *, Py_ssize_t) noexcept;
template bool increasing<uint64_t>(const char *, Py_ssize_t) noexcept;
template bool increasing<float>(const char *, Py_ssize_t) noexcept;
template bool increasing<double>(const char *, Py_ssize_t) noexcept;

}  // namespace vardex::join
