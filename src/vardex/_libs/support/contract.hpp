// Checks of the contracts the native code relies on: a null result exactly
// when an exception is set, indices within the view they read. Active in the
// sanitize build (VARDEX_ASSERTIONS: the VARDEX_SANITIZE option or a Debug
// build); elsewhere compiled away, with the condition left unevaluated.
#pragma once

#include <Python.h>

#include <cstdio>
#include <cstdlib>

#ifdef VARDEX_ASSERTIONS
#define VARDEX_ASSERT(condition) \
    ((condition) ? (void)0 : ::vardex::contract_broken(#condition, __FILE__, __LINE__))
#else
#define VARDEX_ASSERT(condition) ((void)sizeof((condition) ? 1 : 0))
#endif

namespace vardex {

[[noreturn]] inline void contract_broken(const char *condition, const char *file,
                                         int line) noexcept {
    std::fprintf(stderr, "%s:%d: contract broken: %s\n", file, line, condition);
    std::abort();
}

// Hands on the result of a call into an entry or into Python: null exactly
// when an exception is set.
inline PyObject *asserted_result(PyObject *result) noexcept {
    VARDEX_ASSERT((result == nullptr) == (PyErr_Occurred() != nullptr));
    return result;
}

}  // namespace vardex
