// What the selection keeps between calls: the key parts of each family's
// signature table, split once while the table is unchanged, and the
// specializations chosen from the dtypes of plain NumPy arrays alone, which a
// repeated call with alike arrays takes without selecting again. Shared by
// the selection (selection.cpp) and the family call (generic_function.cpp).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "selection.hpp"

namespace vardex {

// What selection reads of a deciding argument that is exactly a NumPy array
// whose dtype's type can never change: the answers its dtype, itemsize, kind
// and ndim attributes give are these fields, and reading them runs no Python
// code, so a choice made from them holds for every argument with the same.
struct dtype_key {
    PyTypeObject *dtype_type;  // static: never freed, never reused
    int item_size;
    int ndim;
    char kind;
};

inline bool operator==(const dtype_key &a, const dtype_key &b) {
    return a.dtype_type == b.dtype_type && a.item_size == b.item_size && a.ndim == b.ndim &&
           a.kind == b.kind;
}

// A specialization chosen from the dtypes of the deciding arguments alone.
// Only tables of at most `remembered_places` places keep choices.
constexpr int remembered_places = 2;
struct remembered_choice {
    dtype_key places[remembered_places];
    PyObject *chosen;  // borrowed: a value of the table, unchanged since
};

// The parts of the keys of one signature table, kept while the table is
// unchanged (same dict, same version) and every key is an exact str, with the
// choices made from it since. The newest choices replace the oldest once all
// slots are taken.
constexpr int remembered_choice_slots = 8;
struct parsed_table {
    PyObject *dict = nullptr;
    uint64_t version = 0;
    std::vector<PyObject *> keys;                 // borrowed: the dict holds them while unchanged
    std::vector<std::vector<std::string>> parts;  // parts[k]: the parts of keys[k]
    remembered_choice choices[remembered_choice_slots];
    int choice_count = 0;
    int next_choice = 0;  // the slot the next choice takes once all are used
};

// The NumPy array type as the selection sees it: looked up once per process,
// None when NumPy or its array type cannot be had. Borrowed.
PyObject *selection_array_type() noexcept;

// The dtype key of an argument whose type is exactly NumPy's array type (as
// the selection sees it and as NumPy's array interface names it) and whose
// dtype's type is static and immutable; false for any other argument, which
// selection then always reads through its attributes.
bool plain_array_key(PyObject *arg, PyObject *array_type, dtype_key &key) noexcept;

// The parsed keys of `signatures` (an exact dict) for the family table `t`,
// split anew when the dict or its version changed: 0 with `out` set; 1 when a
// key is not an exact str (the selection then matches through the keys' own
// methods); -1 with an error when a key's text cannot be read. May throw
// bad_alloc.
int parsed_signatures(const selection_table &t, PyObject *signatures, const parsed_table *&out);

// Keeps a choice made from dtype keys alone (one per place of `t`) while the
// table it was read from stays as it was parsed.
void remember_choice(const selection_table &t, PyObject *signatures, const dtype_key *keys,
                     PyObject *chosen) noexcept;

// The specialization an earlier call chose for arguments with the same dtype
// keys in the deciding places, while the table is unchanged; null (with no
// error) when there is none, and the call runs the family's selection.
PyObject *remembered_specialization(PyObject *signatures, PyObject *args) noexcept;

}  // namespace vardex
