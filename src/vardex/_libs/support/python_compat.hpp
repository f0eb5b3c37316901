// Every access to CPython and NumPy internals that the public C APIs do not
// promise to keep: struct fields, underscore functions and constructors whose
// signatures change between releases. An upgrade of either is checked here,
// in one file; everything else uses the stable and documented interfaces.
#pragma once

#include <Python.h>
#include <frameobject.h>
#include <numpy/ndarraytypes.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "vardex reads CPython 3.11 internals here: check each accessor against the new release"
#endif
#if NPY_ABI_VERSION >= 0x02000000
#error "vardex reads NumPy 1.x descriptor fields here: check each accessor against NumPy 2"
#endif

namespace vardex::compat {

// A dict's version tag: it changes with every change to the dict, and a new
// dict never takes one an earlier dict had, so an unchanged tag on the same
// dict means unchanged entries.
inline uint64_t dict_version(PyObject *dict) noexcept {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

// Lookups and stores with a hash computed once; the lookup returns a
// borrowed value, or null with an error set only when comparing raised.
inline PyObject *dict_get_known_hash(PyObject *dict, PyObject *key, Py_hash_t hash) noexcept {
    return _PyDict_GetItem_KnownHash(dict, key, hash);
}
inline int dict_set_known_hash(PyObject *dict, PyObject *key, PyObject *value,
                               Py_hash_t hash) noexcept {
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
}

// An empty dict with room for `size` entries.
inline PyObject *new_presized_dict(Py_ssize_t size) noexcept {
    return _PyDict_NewPresized(size);
}

// The hash a str object has cached, -1 when not computed yet. Reading it runs
// no code and takes no lock, which is why the group numbering may read it
// ahead of its use.
inline Py_hash_t str_cached_hash(PyObject *str) noexcept {
    return reinterpret_cast<PyASCIIObject *>(str)->hash;
}

// The sign of an int object: -1, 0 or 1.
inline int long_sign(PyObject *value) noexcept {
    return _PyLong_Sign(value);
}

// The first line of a code object.
inline int code_first_line(PyObject *code) noexcept {
    return reinterpret_cast<PyCodeObject *>(code)->co_firstlineno;
}

// A code object of `nlocals` locals named by `names`, the first `argcount` of
// them parameters, that never runs: it exists to name a function and its
// first line in tracebacks and introspection.
inline PyObject *new_named_code(int argcount, int nlocals, PyObject *empty_bytes,
                                PyObject *empty_tuple, PyObject *names, PyObject *file,
                                PyObject *function_name, int first_line) noexcept {
    return reinterpret_cast<PyObject *>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, 0, CO_OPTIMIZED | CO_NEWLOCALS, empty_bytes, empty_tuple,
        empty_tuple, names, empty_tuple, empty_tuple, file, function_name, function_name,
        first_line, empty_bytes, empty_bytes));
}

// A frame of `code` over `globals` for a traceback entry; it never runs.
inline PyObject *new_entry_frame(PyObject *code, PyObject *globals) noexcept {
    return reinterpret_cast<PyObject *>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals, nullptr));
}

// The item size of a NumPy dtype.
inline int descr_item_size(const PyArray_Descr *descr) noexcept {
    return descr->elsize;
}

}  // namespace vardex::compat
