// The call conventions shared by every public function: argument matching,
// scalar conversion, array type tests, pair unpacking, calls of Python-level
// objects and look-ups of module globals.
#pragma once

#include <Python.h>

#include <cstdint>
#include <type_traits>

#include "python_compat.hpp"
#include "ref.hpp"

namespace vardex {

// ---- parse_arguments ---------------------------------------------------------

// The parameters of one argument entry: names in declaration order, the
// required ones first. `interned` is filled by intern_parameter_names at load.
struct param_table {
    const char *public_name;  // the name every argument message carries
    const char *const *names;
    int required;
    int total;
    PyObject **interned;  // `total` interned names, owned by the module state
};

// Interns the parameter names of a table, once at load, so that argument
// matching compares names by identity first.
int intern_parameter_names(param_table &table) noexcept;

// Matches `args` (a tuple) and `kwargs` (a dict or null; an empty dict counts
// as none) to the parameters. `values` receives one borrowed reference per
// parameter, null for an optional parameter that was not given. -1 with a
// TypeError naming the public function on failure.
int parse_arguments(const param_table &table, PyObject *args, PyObject *kwargs,
                    PyObject **values) noexcept;

// ---- scalar conversion -------------------------------------------------------

// Signed 64-bit size: exact int by value, anything else through the index
// protocol; the interpreter's TypeError and OverflowError.
int convert_ssize(PyObject *obj, Py_ssize_t &out) noexcept;

// Integer element types: ints (subclasses included) by value, anything else
// through its type's __int__, then fitted to the type with the system's texts.
int convert_signed(PyObject *obj, int bits, long long &out) noexcept;
int convert_unsigned(PyObject *obj, int bits, unsigned long long &out) noexcept;

template <class T>
int convert_integer(PyObject *obj, T &out) noexcept {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8,
                  "an integer element type");
    constexpr int bits = 8 * sizeof(T);
    if constexpr (std::is_signed_v<T>) {
        long long v;
        if (convert_signed(obj, bits, v) < 0) return -1;
        out = (T)v;
    } else {
        unsigned long long v;
        if (convert_unsigned(obj, bits, v) < 0) return -1;
        out = (T)v;
    }
    return 0;
}

// Real element types: exact float by value, anything else by the interpreter's
// float conversion; the single-precision form rounds to nearest (overflowing to
// an infinity).
int convert_real(PyObject *obj, double &out) noexcept;
int convert_real(PyObject *obj, float &out) noexcept;

// Truth value: True -> 1, False and None -> 0 without a call, otherwise the
// object's truth test; -1 with its exception.
int convert_truth(PyObject *obj) noexcept;

// ---- array type checks -------------------------------------------------------

// For an argument of a public function: None or an ndarray (subclasses
// included) passes; anything else raises
// "Argument '%.200s' has incorrect type (...)".
int check_array_argument(PyObject *obj, const char *param_name) noexcept;
// For a value the system obtained from a call (np, a sibling, a rebound
// global): anything but None or an ndarray raises
// "Cannot convert %.200s to %.200s".
int check_array_value(PyObject *obj) noexcept;

// ---- unpack_pair -------------------------------------------------------------

// Splits a call result (stolen) into exactly two new references.
int unpack_pair(PyObject *result, ref &first, ref &second) noexcept;

// ---- call_object -------------------------------------------------------------

// Calls `callee` as an ordinary Python call, counting one level of recursion;
// a null result without an exception becomes SystemError. `kwnames` holds the
// names of the trailing keyword arguments among `args`, or is null.
PyObject *call_object(PyObject *callee, PyObject *const *args, size_t nargs,
                      PyObject *kwnames = nullptr) noexcept;
// The same with a tuple and an optional dict.
PyObject *call_object_tuple(PyObject *callee, PyObject *args, PyObject *kwargs) noexcept;

// ---- lookup_module_global ----------------------------------------------------

using compat::dict_version;

// One site that reads a module-level name: it keeps the value it found while
// the module namespace is unchanged (a borrowed reference, valid because the
// namespace holds it for as long as its version is unchanged).
struct global_site {
    uint64_t version = 0;
    PyObject *value = nullptr;
};

// New reference to the value of `name`: the namespace first, then the
// built-ins module; NameError "name '%U' is not defined".
PyObject *lookup_module_global(global_site &site, PyObject *name) noexcept;

}  // namespace vardex
