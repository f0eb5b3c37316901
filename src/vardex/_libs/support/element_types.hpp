// One tag per element type, with the name that messages print and the key
// part that signature tables use, and the ordered type lists of each family.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "arguments.hpp"

namespace vardex {

// Buffer-format classes: 'I' signed integer, 'U' unsigned integer, 'R' real,
// 'O' object reference (a character item, 'H', matches any of its size).
template <class T>
constexpr char group_of = std::is_floating_point_v<T> ? 'R'
                          : std::is_signed_v<T>       ? 'I'
                                                      : 'U';

// A numeric element type: the C type, and the name that messages print, which
// is also its key in signature tables. Two tags of one C type are distinct
// types by their names.
template <class T, const char *Name, bool ReadOnly = false>
struct numeric_tag {
    using type = T;
    static constexpr char group = group_of<T>;
    static constexpr size_t size = sizeof(T);
    static constexpr bool is_object = false;
    static constexpr bool read_only = ReadOnly;
    static constexpr const char *name = Name;
    static constexpr const char *key = Name;
};

namespace tag_names {
inline constexpr char uint8[] = "uint8_t", uint16[] = "uint16_t", uint32[] = "uint32_t",
                      uint64[] = "uint64_t", int8[] = "int8_t", int16[] = "int16_t",
                      int32[] = "int32_t", int64[] = "int64_t", const_int64[] = "const int64_t",
                      float_[] = "float", float32[] = "float32_t", float64[] = "float64_t";
}  // namespace tag_names

using uint8_tag = numeric_tag<uint8_t, tag_names::uint8>;
using uint16_tag = numeric_tag<uint16_t, tag_names::uint16>;
using uint32_tag = numeric_tag<uint32_t, tag_names::uint32>;
using uint64_tag = numeric_tag<uint64_t, tag_names::uint64>;
using int8_tag = numeric_tag<int8_t, tag_names::int8>;
using int16_tag = numeric_tag<int16_t, tag_names::int16>;
using int32_tag = numeric_tag<int32_t, tag_names::int32>;
using int64_tag = numeric_tag<int64_t, tag_names::int64>;
// The read-only int64 keys of the factorized joins and ffill_indexer.
using const_int64_tag = numeric_tag<int64_t, tag_names::const_int64, true>;
// "float" (the as-of families) and "float32_t" are one element type.
using float_tag = numeric_tag<float, tag_names::float_>;
using float32_tag = numeric_tag<float, tag_names::float32>;
using float64_tag = numeric_tag<double, tag_names::float64>;
// A borrowed reference to a Python object stored in the array.
struct object_tag {
    using type = PyObject *;
    static constexpr char group = 'O';
    static constexpr size_t size = sizeof(PyObject *);
    static constexpr bool is_object = true;
    static constexpr bool read_only = false;
    static constexpr const char *name = "Python object";
    static constexpr const char *key = "object";
};

template <class... Tags>
struct type_list {
    static constexpr size_t count = sizeof...(Tags);
};

// A table with one entry per pair of element types, the first list
// outermost, as the signature tables of two deciding arguments order them:
// Pick<A, B>::value for each pair.
template <class Entry, template <class, class> class Pick, class A, class... Bs>
constexpr void fill_pair_row(Entry *&out, type_list<Bs...>) noexcept {
    ((*out++ = Pick<A, Bs>::value), ...);
}
template <class Entry, template <class, class> class Pick, class... As, class BList>
constexpr auto pair_table(type_list<As...>, BList bs) noexcept {
    std::array<Entry, sizeof...(As) * BList::count> table{};
    Entry *out = table.data();
    (fill_pair_row<Entry, Pick, As>(out, bs), ...);
    return table;
}

using join_key_types =
    type_list<float64_tag, float32_tag, object_tag, int32_tag, int64_tag, uint64_tag>;
using asof_key_types = type_list<uint8_tag, uint16_tag, uint32_tag, uint64_tag, int8_tag, int16_tag,
                                 int32_tag, int64_tag, float_tag, float64_tag>;
using by_key_types = type_list<object_tag, int64_tag, uint64_tag>;
using unstack_value_types =
    type_list<uint8_tag, uint16_tag, uint32_tag, uint64_tag, int8_tag, int16_tag, int32_tag,
              int64_tag, float32_tag, float64_tag, object_tag>;

// What the typed-view machinery needs of an element type at run time.
struct element_info {
    const char *name;
    size_t size;
    char group;
    bool is_object;
    // Element to a new Python object (an object element: a new reference to it).
    PyObject *(*to_object)(const char *item);
    // Python object to element by the conversion rules; null where none exists.
    int (*from_object)(PyObject *value, char *item);
};

template <class Tag>
PyObject *item_to_object(const char *item) noexcept {
    typename Tag::type v;
    std::memcpy(&v, item, sizeof v);
    if constexpr (Tag::is_object) {
        // A slot can be null in buffers from exporters other than NumPy.
        PyObject *obj = v ? v : Py_None;
        Py_INCREF(obj);
        return obj;
    } else if constexpr (Tag::group == 'R') {
        return PyFloat_FromDouble((double)v);
    } else if constexpr (Tag::group == 'U') {
        return PyLong_FromUnsignedLongLong((unsigned long long)v);
    } else {
        return PyLong_FromLongLong((long long)v);
    }
}

template <class Tag>
int item_from_object(PyObject *value, char *item) noexcept {
    if constexpr (Tag::is_object) {
        PyObject *old;
        std::memcpy(&old, item, sizeof old);
        Py_INCREF(value);
        std::memcpy(item, &value, sizeof value);
        Py_XDECREF(old);  // last: releasing may run arbitrary code
        return 0;
    } else {
        typename Tag::type v;
        int status;
        if constexpr (Tag::group == 'R')
            status = convert_real(value, v);
        else
            status = convert_integer(value, v);
        if (status < 0) return -1;
        std::memcpy(item, &v, sizeof v);
        return 0;
    }
}

template <class Tag>
inline const element_info element_info_of = {
    Tag::name,
    Tag::size,
    Tag::group,
    Tag::is_object,
    &item_to_object<Tag>,
    Tag::read_only ? nullptr : &item_from_object<Tag>,
};

// Element types of one class and size share memory and views.
inline bool alike(const element_info &a, const element_info &b) {
    return a.group == b.group && a.size == b.size;
}

}  // namespace vardex
