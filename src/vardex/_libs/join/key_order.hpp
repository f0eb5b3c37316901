// Whether contiguous keys are in order: never decreasing, or strictly
// increasing. Every test with NaN is false, so a NaN (among two or more
// keys) fails both. The tests are vectorized with the widest instructions
// the machine has; the keys need no alignment.
#pragma once

#include <Python.h>

namespace vardex::join {

// For the 8-, 16-, 32- and 64-bit integers, float and double.
template <class T>
bool never_decreasing(const char *keys, Py_ssize_t n) noexcept;
template <class T>
bool increasing(const char *keys, Py_ssize_t n) noexcept;

}  // namespace vardex::join
