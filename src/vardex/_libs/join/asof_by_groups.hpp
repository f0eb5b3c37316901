// The group tables of the grouped backward and forward scans: where the scan
// keeps each group's last recorded right row, one table per road. Each has
// record(pos) for a right row and find(pos, found, line) for a left row,
// which the scan (asof_by_scans.hpp) inlines.
//
// Map of the file:
//   table_groups          the table type bound at load, through its Python
//                         methods set_item, `in` and get_item: the road for
//                         any table type
//   native_int_groups,    the same positions in a native map: the road when
//   native_object_groups  the bound type is keldra's own, whose methods no
//                         Python code can change (same rows, same errors)
//   numbered_groups       one position per group number (asof_by_numbering)
//                         in an array: on that road, when comparing group
//                         keys runs no Python code
#pragma once

#include <Python.h>

#include <cstdint>

#include "arguments.hpp"
#include "asof_by_numbering.hpp"
#include "element_types.hpp"
#include "int_map.hpp"
#include "python_compat.hpp"
#include "ref.hpp"
#include "trace_lines.hpp"
#include "typed_view.hpp"

namespace vardex::join::grouped {

namespace by_at = trace_lines::asof_by_at;

// The method names table_groups calls, interned at load.
inline PyObject *set_item_name, *get_item_name;

// A group key read beyond its array raises IndexError, as any bounds-checked
// read of a view does; every group table checks its reads this way.
inline bool beyond_group_keys(Py_ssize_t pos, Py_ssize_t length) noexcept {
    if (pos < length) return false;
    raise_out_of_bounds(0);
    return true;
}

// A group key of a view as a new Python object: the element itself for
// object keys (an empty slot reads as None), a new int for integer keys.
template <class By>
PyObject *group_key_object(const strided<By> &view, Py_ssize_t i) noexcept {
    if constexpr (By::is_object) {
        PyObject *key = view[i];
        key = key ? key : Py_None;
        Py_INCREF(key);
        return key;
    } else if constexpr (By::group == 'U') {
        return PyLong_FromUnsignedLongLong(view[i]);
    } else {
        return PyLong_FromLongLong(view[i]);
    }
}

// The group positions in the table bound at load, reached only through its
// Python-level operations, looked up on it at every use. Each right row
// passed is stored with set_item(key, position); each left row asks
// `key in table` and, when true, get_item(key), whose result is taken
// through the index protocol.
template <class By>
struct table_groups {
    PyObject *table;
    strided<By> left_by, right_by;
    // The current left row's group key, read from its array once per row:
    // the object, held until the next row, or the integer. Both table calls
    // of the row take their key from this one read, whatever the first call
    // does to the array.
    ref by_value;
    typename By::type by_number{};

    int record(Py_ssize_t pos) noexcept {
        ref set_item = ref::steal(PyObject_GetAttr(table, set_item_name));
        if (!set_item) return -1;
        if (beyond_group_keys(pos, right_by.length)) return -1;
        ref key = ref::steal(group_key_object(right_by, pos));
        if (!key) return -1;
        ref position = ref::steal(PyLong_FromSsize_t(pos));
        if (!position) return -1;
        PyObject *args[2] = {key.get(), position.get()};
        return ref::steal(call_object(set_item.get(), args, 2)) ? 0 : -1;
    }

    // The table key of the current left row: the held object, or a new int
    // of the integer read for the row.
    ref left_key() noexcept {
        if constexpr (By::is_object)
            return ref::borrow(by_value.get());
        else if constexpr (By::group == 'U')
            return ref::steal(PyLong_FromUnsignedLongLong(by_number));
        else
            return ref::steal(PyLong_FromLongLong(by_number));
    }

    int find(Py_ssize_t pos, int64_t &found, int &line) noexcept {
        line = by_at::left_by;
        if (beyond_group_keys(pos, left_by.length)) return -1;
        if constexpr (By::is_object)
            by_value = ref::steal(group_key_object(left_by, pos));
        else
            by_number = left_by[pos];
        line = by_at::membership;
        ref key = left_key();
        if (!key) return -1;
        const int present = PySequence_Contains(table, key.get());
        if (present < 0) return -1;
        key.reset();
        found = -1;
        if (!present) return 0;
        line = by_at::get_item;
        ref get_item = ref::steal(PyObject_GetAttr(table, get_item_name));
        if (!get_item) return -1;
        key = left_key();
        if (!key) return -1;
        PyObject *args[1] = {key.get()};
        ref value = ref::steal(call_object(get_item.get(), args, 1));
        Py_ssize_t position;
        if (!value || convert_ssize(value.get(), position) < 0) return -1;
        found = position;
        return 0;
    }
};

// Integer group keys in a native map: keldra's own integer tables compare
// keys by their 64-bit value, and so does the map.
template <class By>
struct native_int_groups {
    strided<By> left_by, right_by;
    int_map<int64_t> positions;

    native_int_groups(const typed_view &left, const typed_view &right) noexcept
        : left_by(left), right_by(right) {}

    int record(Py_ssize_t pos) noexcept {
        if (beyond_group_keys(pos, right_by.length)) return -1;
        return positions.put((uint64_t)right_by[pos], pos);
    }
    int find(Py_ssize_t pos, int64_t &found, int &line) noexcept {
        if (beyond_group_keys(pos, left_by.length)) {
            line = by_at::left_by;
            return -1;
        }
        if (!positions.find((uint64_t)left_by[pos], found)) found = -1;
        return 0;
    }
};

// Object group keys keep keldra's own rule, a dict's: Python hash and
// equality. A dict gives each group key a number the first time a right row
// records it; the last position per number lives in a native array. An
// object once found is remembered by its address (an object is its own dict
// key), with a reference held so the address cannot pass to another object
// during the call; only objects never seen are hashed.
struct native_object_groups {
    strided<object_tag> left_by, right_by;
    ref numbers;            // dict: group key -> group number
    int_map<int64_t> seen;  // address -> group number
    value_vector held;      // the addresses in `seen`, each holding a reference
    value_vector last;      // group number -> last position recorded

    native_object_groups(const typed_view &left, const typed_view &right) noexcept
        : left_by(left), right_by(right) {}
    native_object_groups(const native_object_groups &) = delete;
    native_object_groups &operator=(const native_object_groups &) = delete;
    ~native_object_groups() {
        for (Py_ssize_t i = 0; i < held.size(); ++i)
            Py_DECREF(reinterpret_cast<PyObject *>((uintptr_t)held[i]));
    }

    int setup() noexcept {
        numbers = ref::steal(PyDict_New());
        return numbers ? 0 : -1;
    }

    static PyObject *key_at(const strided<object_tag> &view, Py_ssize_t i) noexcept {
        PyObject *key = view[i];
        return key ? key : Py_None;
    }

    // The group number of `key`: -1 when it has none and `create` is false,
    // -2 on failure.
    int64_t number_of(PyObject *key, bool create) noexcept {
        const uint64_t address = (uint64_t)(uintptr_t)key;
        int64_t number;
        if (seen.find(address, number)) return number;
        // Hashing and comparing run Python code, which may drop the array's
        // reference to the key.
        ref hold = ref::borrow(key);
        const Py_hash_t hash = PyObject_Hash(key);
        if (hash == -1) return -2;
        PyObject *found = compat::dict_get_known_hash(numbers.get(), key, hash);
        if (found) {
            number = PyLong_AsLongLong(found);  // a number of our own
        } else {
            if (PyErr_Occurred()) return -2;
            if (!create) return -1;
            number = last.size();
            ref value = ref::steal(PyLong_FromLongLong(number));
            if (!value || last.push(-1) < 0 ||
                compat::dict_set_known_hash(numbers.get(), key, value.get(), hash) < 0)
                return -2;
        }
        if (held.push((int64_t)address) < 0) return -2;
        (void)hold.release();  // now held by `held`
        if (seen.put(address, number) < 0) return -2;
        return number;
    }

    int record(Py_ssize_t pos) noexcept {
        if (beyond_group_keys(pos, right_by.length)) return -1;
        const int64_t number = number_of(key_at(right_by, pos), true);
        if (number < 0) return -1;
        last[number] = pos;
        return 0;
    }
    int find(Py_ssize_t pos, int64_t &found, int &line) noexcept {
        if (beyond_group_keys(pos, left_by.length)) {
            line = by_at::left_by;
            return -1;
        }
        const int64_t number = number_of(key_at(left_by, pos), false);
        if (number == -2) {
            line = by_at::membership;
            return -1;
        }
        found = number < 0 ? -1 : last[number];
        return 0;
    }
};

// The native map of a group-key type.
template <class By>
struct native_groups_of {
    using type = native_int_groups<By>;
};
template <>
struct native_groups_of<object_tag> {
    using type = native_object_groups;
};

// The positions of numbered groups: one per number, -1 until recorded.
struct numbered_groups {
    const group_numbers &numbers;
    int64_t *last;

    int record(Py_ssize_t pos) noexcept {
        if (beyond_group_keys(pos, numbers.right_rows)) return -1;
        last[numbers.right.get()[pos]] = pos;
        return 0;
    }
    int find(Py_ssize_t pos, int64_t &found, int &line) noexcept {
        if (beyond_group_keys(pos, numbers.left_rows)) {
            line = by_at::left_by;
            return -1;
        }
        const int32_t number = numbers.left.get()[pos];
        found = number < 0 ? -1 : last[number];
        return 0;
    }
};

}  // namespace vardex::join::grouped
