// Whether contiguous keys are in order: never decreasing, or strictly
// increasing. Every test with NaN is false, so a NaN (among two or more
// keys) fails both. The tests are vectorized, with AVX2 where the machine
// has it; the keys need no alignment.
#pragma once

#include <Python.h>

namespace vardex::join {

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
