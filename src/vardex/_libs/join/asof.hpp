// What the as-of families share across their source files: the values an
// argument entry hands to an implementation, the key arithmetic and the
// tolerance conversion of each key type, the result indexers, and the table
// of grouped implementations that asof_by_backward.cpp and
// asof_by_forward.cpp build.
#pragma once

#include <Python.h>

#include <type_traits>

#include "arguments.hpp"
#include "element_types.hpp"
#include "ref.hpp"
#include "typed_view.hpp"

namespace vardex::join {

// What an argument entry hands to the implementation.
struct asof_arguments {
    typed_view left_values, right_values, left_by_values, right_by_values;
    int allow_exact_matches;
    PyObject *tolerance;  // borrowed from the caller or the record
};

// The distance of two keys of one key type. Signed integer keys use the
// exact difference of the two keys (widened), so keys far apart never wrap
// to a small or negative distance; unsigned keys take the difference modulo
// 2^width and floating keys the IEEE difference in their own precision,
// where a NaN difference compares false.
template <class Tag>
struct key_math {
    using T = typename Tag::type;
    static constexpr bool exact = Tag::group == 'I';
    using distance = std::conditional_t<exact, __int128, T>;
    static distance difference(T a, T b) noexcept {
        if constexpr (exact)
            return (__int128)a - (__int128)b;
        else
            return (T)(a - b);
    }
};

template <class Tag>
int convert_tolerance(PyObject *tolerance, typename Tag::type &out) noexcept {
    if constexpr (Tag::group == 'R')
        return convert_real(tolerance, out);
    else
        return convert_integer(tolerance, out);
}

// Position of a tag in a type list (the signature order).
template <class Tag, class... Tags>
constexpr int index_in(type_list<Tags...>) noexcept {
    int i = 0, found = -1;
    ((std::is_same_v<Tag, Tags> ? (void)(found = i++) : (void)i++), ...);
    return found;
}

// The implementations of the grouped backward and forward joins, one per
// (key type, group-key type) pair in signature order (asof_by_backward.cpp,
// asof_by_forward.cpp).
using grouped_implementation = PyObject *(*)(asof_arguments &) noexcept;
extern const grouped_implementation *const grouped_backward_implementations;
extern const grouped_implementation *const grouped_forward_implementations;
// The grouped nearest join without its calls, one per pair likewise
// (asof_nearest_by.cpp): 1 when it filled both results, 0 (nothing raised) when the
// calls must run.
using grouped_nearest_implementation = int (*)(asof_arguments &, typed_view &,
                                               typed_view &) noexcept;
extern const grouped_nearest_implementation *const grouped_nearest_merges;
// The method names the grouped joins call on a group table.
int intern_grouped_names() noexcept;

template <class Key, class By>
constexpr int grouped_index() noexcept {
    return index_in<Key>(asof_key_types{}) * (int)by_key_types::count +
           index_in<By>(by_key_types{});
}

}  // namespace vardex::join
