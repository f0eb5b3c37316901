// One tag per element type, with the name that messages print and the key
// part that signature tables use, and the ordered type lists of each family.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arguments.hpp"

namespace vardex {

// Buffer-format classes: 'I' signed integer, 'U' unsigned integer, 'R' real,
// 'O' object reference (a character item, 'H', matches any of its size).
template <class T, char Group>
struct numeric_tag {
    using type = T;
    static constexpr char group = Group;
    static constexpr size_t size = sizeof(T);
    static constexpr bool is_object = false;
    static constexpr bool read_only = false;
};

struct uint8_tag : numeric_tag<uint8_t, 'U'> {
    static constexpr const char *name = "uint8_t";
    static constexpr const char *key = name;
};
struct uint16_tag : numeric_tag<uint16_t, 'U'> {
    static constexpr const char *name = "uint16_t";
    static constexpr const char *key = name;
};
struct uint32_tag : numeric_tag<uint32_t, 'U'> {
    static constexpr const char *name = "uint32_t";
    static constexpr const char *key = name;
};
struct uint64_tag : numeric_tag<uint64_t, 'U'> {
    static constexpr const char *name = "uint64_t";
    static constexpr const char *key = name;
};
struct int8_tag : numeric_tag<int8_t, 'I'> {
    static constexpr const char *name = "int8_t";
    static constexpr const char *key = name;
};
struct int16_tag : numeric_tag<int16_t, 'I'> {
    static constexpr const char *name = "int16_t";
    static constexpr const char *key = name;
};
struct int32_tag : numeric_tag<int32_t, 'I'> {
    static constexpr const char *name = "int32_t";
    static constexpr const char *key = name;
};
struct int64_tag : numeric_tag<int64_t, 'I'> {
    static constexpr const char *name = "int64_t";
    static constexpr const char *key = name;
};
// The read-only int64 keys of the factorized joins and ffill_indexer.
struct const_int64_tag : numeric_tag<int64_t, 'I'> {
    static constexpr const char *name = "const int64_t";
    static constexpr const char *key = name;
    static constexpr bool read_only = true;
};
// "float" (the as-of families) and "float32_t" are one element type.
struct float_tag : numeric_tag<float, 'R'> {
    static constexpr const char *name = "float";
    static constexpr const char *key = name;
};
struct float32_tag : numeric_tag<float, 'R'> {
    static constexpr const char *name = "float32_t";
    static constexpr const char *key = name;
};
struct float64_tag : numeric_tag<double, 'R'> {
    static constexpr const char *name = "float64_t";
    static constexpr const char *key = name;
};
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
