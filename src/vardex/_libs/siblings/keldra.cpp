// vardex._libs.keldra: the hash-table types that the join module binds at load
// (with their instance sizes and native-operation capsules) and that the
// grouped as-of joins call through set_item, get_item and membership tests.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "int_map.hpp"
#include "python_compat.hpp"
#include "ref.hpp"

namespace {

using vardex::ref;

// The positions of an integer table: the package's integer map.
using position_map = vardex::int_map<int64_t>;

// The hint sizes the first allocation only up to this many keys (4 Mi
// slots): growth takes the rest, so a wild hint cannot claim memory that is
// never used.
constexpr Py_ssize_t most_reserved_keys = (Py_ssize_t)1 << 21;

// The native-operation tables published under __native_ops__; the join module
// only checks that they are there.
struct native_ops {
    const char *type_name;
};
native_ops hashtable_ops[] = {{"UInt64HashTable"},   {"Int64HashTable"},  {"Float64HashTable"},
                              {"PyObjectHashTable"}, {"StringHashTable"}, {"Int64Vector"}};

// Instance layouts: their sizes (16, 32 and 48 bytes) are part of the contract
// with the join module, which checks them at load.
struct base_object {
    PyObject_HEAD
};
struct table_object {
    PyObject_HEAD
    native_ops *ops;
    void *storage;  // position_map* or, for object keys, a dict
};
struct vector_object {
    PyObject_HEAD
    native_ops *ops;
    int64_t *data;
    Py_ssize_t size;
    Py_ssize_t capacity;
};
// Checked at compile time, so a change to a layout breaks the build instead of failing the join
// module's size check at load.
static_assert(sizeof(base_object) == 16 && sizeof(table_object) == 32 &&
              sizeof(vector_object) == 48);

// The size hint of every constructor: one optional non-negative integer.
int parse_size_hint(PyObject *args, PyObject *kwargs, const char *format, Py_ssize_t &hint) {
    static const char *names[] = {"size_hint", nullptr};
    // This is the default when size_hint is omitted, matching the documented size_hint=1. The text
    // after ':' in the format names the type in argument errors.
    hint = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(names), &hint))
        return -1;
    // Format 'n' accepts any Py_ssize_t, so negatives reach this test; 0 is allowed.
    if (hint < 0) {
        PyErr_Format(PyExc_ValueError, "size_hint must be non-negative, got %zd", hint);
        return -1;
    }
    return 0;
}

// A stored position: any integer that fits a signed 64-bit value.
int as_position(PyObject *value, int64_t &out) {
    // -1 is a valid position, so only a pending error marks failure. Values outside the signed
    // 64-bit range fail with the interpreter's OverflowError.
    out = PyLong_AsLongLong(value);
    return out == -1 && PyErr_Occurred() ? -1 : 0;
}

// ---- base type and the constructible-only types --------------------------

PyObject *base_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    Py_ssize_t hint;
    // The hint is checked and then dropped: HashTable and the Float64 and String tables store
    // nothing.
    if (parse_size_hint(args, kwargs, "|n:HashTable", hint) < 0) return nullptr;
    return type->tp_alloc(type, 0);
}

// Instances of heap types own a reference to their type.
void free_instance(PyObject *self) noexcept {
    // The type is read before tp_free because the instance memory is released through it; the
    // decref then drops the reference the instance held.
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

void plain_dealloc(PyObject *self) noexcept {
    free_instance(self);
}

PyObject *vector_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    Py_ssize_t hint;
    if (parse_size_hint(args, kwargs, "|n:Int64Vector", hint) < 0) return nullptr;
    auto *self = reinterpret_cast<vector_object *>(type->tp_alloc(type, 0));
    // tp_alloc zero-fills the instance, so only ops needs setting. A null result already carries
    // its error and is returned as it is.
    if (self) self->ops = &hashtable_ops[5];
    return reinterpret_cast<PyObject *>(self);
}

// ---- integer-keyed tables --------------------------------------------------

template <bool Unsigned>
int key_of(PyObject *key, uint64_t &out) {
    // Negatives are refused with their own OverflowError before conversion, so -1 never reaches
    // PyLong_AsUnsignedLongLong. Anything with __index__ is accepted.
    if constexpr (Unsigned) {
        ref index = ref::steal(PyNumber_Index(key));
        if (!index) return -1;
        if (vardex::compat::long_sign(index.get()) < 0) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
            return -1;
        }
        out = PyLong_AsUnsignedLongLong(index.get());
        return out == (uint64_t)-1 && PyErr_Occurred() ? -1 : 0;
    } else {
        // Signed keys are stored as their two's-complement bits, e.g. -1 becomes
        // 0xFFFFFFFFFFFFFFFF. Each table uses only one of the two conversions, so the two ranges
        // never mix in one map.
        ref index = ref::steal(PyNumber_Index(key));
        if (!index) return -1;
        long long v = PyLong_AsLongLong(index.get());
        if (v == -1 && PyErr_Occurred()) return -1;
        out = (uint64_t)v;
        return 0;
    }
}

// Null when the constructor failed before the map was attached; int_table_dealloc checks for that.
position_map *map_of(PyObject *self) {
    return static_cast<position_map *>(reinterpret_cast<table_object *>(self)->storage);
}

template <bool Unsigned>
PyObject *int_table_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    Py_ssize_t hint;
    if (parse_size_hint(args, kwargs, Unsigned ? "|n:UInt64HashTable" : "|n:Int64HashTable", hint) <
        0)
        return nullptr;
    // Held in a ref so that every early return below destroys the half-built instance through
    // int_table_dealloc.
    ref self = ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *obj = reinterpret_cast<table_object *>(self.get());
    obj->ops = &hashtable_ops[Unsigned ? 0 : 1];
    auto *map = static_cast<position_map *>(PyMem_Malloc(sizeof(position_map)));
    // storage is still null at this point, so the dealloc run by the ref skips the map.
    if (!map) return PyErr_NoMemory();
    // Placement new, because PyMem_Malloc gives raw bytes; the dealloc pairs it with an explicit
    // destructor call before PyMem_Free.
    new (map) position_map();
    obj->storage = map;
    // The hint is capped by most_reserved_keys: a hint of 10,000,000 reserves room for 2,097,152
    // keys. A failed reserve leaves the map attached, for the dealloc to free.
    if (map->reserve((size_t)std::min(hint, most_reserved_keys)) < 0) return nullptr;
    return self.release();
}

void int_table_dealloc(PyObject *self) noexcept {
    if (position_map *map = map_of(self)) {
        map->~position_map();
        PyMem_Free(map);
    }
    free_instance(self);
}

template <bool Unsigned>
PyObject *int_table_set_item(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept {
    // METH_FASTCALL passes the arguments without checking them, so the count is tested here.
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "set_item() takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    uint64_t key;
    int64_t value;
    // Both conversions run before the map is touched, so a bad key or value leaves the table
    // unchanged. A negative result from put also ends the call with nullptr.
    if (key_of<Unsigned>(args[0], key) < 0 || as_position(args[1], value) < 0) return nullptr;
    if (map_of(self)->put(key, value) < 0) return nullptr;
    Py_RETURN_NONE;
}

template <bool Unsigned>
PyObject *int_table_get_item(PyObject *self, PyObject *key_obj) noexcept {
    uint64_t key;
    if (key_of<Unsigned>(key_obj, key) < 0) return nullptr;
    int64_t value;
    if (!map_of(self)->find(key, value)) {
        // The KeyError carries the caller's original object, not the converted integer.
        PyErr_SetObject(PyExc_KeyError, key_obj);
        return nullptr;
    }
    return PyLong_FromLongLong(value);
}

template <bool Unsigned>
int int_table_contains(PyObject *self, PyObject *key_obj) noexcept {
    uint64_t key;
    // A key that cannot be converted makes the `in` test raise instead of answering False, e.g.
    // `'a' in table` raises TypeError.
    if (key_of<Unsigned>(key_obj, key) < 0) return -1;
    int64_t value;
    return map_of(self)->find(key, value) ? 1 : 0;
}

// ---- object-keyed table: a dict gives exactly Python's hash and equality ---

PyObject *dict_of(PyObject *self) {
    // This is the same storage field the integer tables use; here it holds an owned dict
    // reference, or null.
    return static_cast<PyObject *>(reinterpret_cast<table_object *>(self)->storage);
}

PyObject *object_table_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    Py_ssize_t hint;
    if (parse_size_hint(args, kwargs, "|n:PyObjectHashTable", hint) < 0) return nullptr;
    ref self = ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *obj = reinterpret_cast<table_object *>(self.get());
    obj->ops = &hashtable_ops[3];
    // An empty dict; the size hint is validated but not used for it.
    obj->storage = PyDict_New();
    // PyDict_New failed with an error set. The ref's release of self runs object_table_dealloc,
    // which handles the null storage.
    if (!obj->storage) return nullptr;
    return self.release();
}

int object_table_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    // Py_VISIT skips a null dict, which follows a failed constructor or object_table_clear.
    Py_VISIT(dict_of(self));
    // Instances of heap types must visit their type, because each one holds a reference to it.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int object_table_clear(PyObject *self) noexcept {
    auto *obj = reinterpret_cast<table_object *>(self);
    PyObject *dict = static_cast<PyObject *>(obj->storage);
    // The field is cleared before the decref, so code run while the dict is destroyed never sees a
    // freed pointer.
    obj->storage = nullptr;
    Py_XDECREF(dict);
    return 0;
}

void object_table_dealloc(PyObject *self) noexcept {
    // The object is untracked first so the collector cannot traverse it while it is being torn
    // down.
    PyObject_GC_UnTrack(self);
    object_table_clear(self);
    free_instance(self);
}

PyObject *object_table_set_item(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "set_item() takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    int64_t value;
    if (as_position(args[1], value) < 0) return nullptr;
    // Values are normalized to exact ints in the signed 64-bit range, the same rule the integer
    // tables apply.
    ref stored = ref::steal(PyLong_FromLongLong(value));
    // Keys go straight to the dict, so hashing and equality are Python's own; an unhashable key
    // fails here with TypeError.
    if (!stored || PyDict_SetItem(dict_of(self), args[0], stored.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *object_table_get_item(PyObject *self, PyObject *key) noexcept {
    PyObject *value = PyDict_GetItemWithError(dict_of(self), key);
    if (!value) {
        // A null result with an error set means hashing or comparing the key failed, and that
        // error is kept instead of a KeyError.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    }
    // PyDict_GetItemWithError returns a borrowed reference, so one is added for the caller.
    Py_INCREF(value);
    return value;
}

int object_table_contains(PyObject *self, PyObject *key) noexcept {
    // Returns 1, 0, or -1 with an error from hashing, which is what sq_contains expects.
    return PyDict_Contains(dict_of(self), key);
}

// ---- type objects ----------------------------------------------------------

#define VARDEX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// Fastcall entries pass through a plain function pointer to fit the PyCFunction field; the
// METH_FASTCALL flag tells the interpreter the real signature.
PyMethodDef int64_table_methods[] = {
    {"set_item", VARDEX_FASTCALL(int_table_set_item<false>), METH_FASTCALL,
     "set_item(key, value): store value under key, replacing what was there."},
    {"get_item", int_table_get_item<false>, METH_O,
     "get_item(key) -> the value stored under key; KeyError when absent."},
    {nullptr, nullptr, 0, nullptr}};
PyMethodDef uint64_table_methods[] = {
    {"set_item", VARDEX_FASTCALL(int_table_set_item<true>), METH_FASTCALL,
     "set_item(key, value): store value under key, replacing what was there."},
    {"get_item", int_table_get_item<true>, METH_O,
     "get_item(key) -> the value stored under key; KeyError when absent."},
    {nullptr, nullptr, 0, nullptr}};
PyMethodDef object_table_methods[] = {
    {"set_item", VARDEX_FASTCALL(object_table_set_item), METH_FASTCALL,
     "set_item(key, value): store value under key, replacing what was there."},
    {"get_item", object_table_get_item, METH_O,
     "get_item(key) -> the value stored under key; KeyError when absent."},
    {nullptr, nullptr, 0, nullptr}};

// HashTable itself is constructible and has no methods and no capsule. It is the base of the five
// table types.
PyType_Slot hashtable_slots[] = {{Py_tp_new, reinterpret_cast<void *>(base_new)},
                                 {Py_tp_dealloc, reinterpret_cast<void *>(plain_dealloc)},
                                 {Py_tp_doc, const_cast<char *>("Base of the hash-table types.")},
                                 {0, nullptr}};
PyType_Slot int64_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(int_table_new<false>)},
    {Py_tp_dealloc, reinterpret_cast<void *>(int_table_dealloc)},
    {Py_tp_methods, int64_table_methods},
    {Py_sq_contains, reinterpret_cast<void *>(int_table_contains<false>)},
    {Py_tp_doc, const_cast<char *>("Int64HashTable(size_hint=1): signed 64-bit integer keys.")},
    {0, nullptr}};
PyType_Slot uint64_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(int_table_new<true>)},
    {Py_tp_dealloc, reinterpret_cast<void *>(int_table_dealloc)},
    {Py_tp_methods, uint64_table_methods},
    {Py_sq_contains, reinterpret_cast<void *>(int_table_contains<true>)},
    {Py_tp_doc, const_cast<char *>("UInt64HashTable(size_hint=1): unsigned 64-bit integer keys.")},
    {0, nullptr}};
PyType_Slot object_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(object_table_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(object_table_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(object_table_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(object_table_clear)},
    {Py_tp_methods, object_table_methods},
    {Py_sq_contains, reinterpret_cast<void *>(object_table_contains)},
    {Py_tp_doc,
     const_cast<char *>("PyObjectHashTable(size_hint=1): keys compared as dict keys are.")},
    {0, nullptr}};
// Float64HashTable and StringHashTable accept a size hint and nothing else, with no methods and no
// membership test.
PyType_Slot plain_table_slots[] = {{Py_tp_new, reinterpret_cast<void *>(base_new)},
                                   {Py_tp_dealloc, reinterpret_cast<void *>(plain_dealloc)},
                                   {0, nullptr}};
PyType_Slot vector_slots[] = {{Py_tp_new, reinterpret_cast<void *>(vector_new)},
                              {Py_tp_dealloc, reinterpret_cast<void *>(plain_dealloc)},
                              {0, nullptr}};

// Immutable: no Python code can replace a method of these types, which lets
// the join module keep group positions natively when it is given them.
constexpr unsigned long base_flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE;

PyType_Spec hashtable_spec = {"vardex._libs.keldra.HashTable", sizeof(base_object), 0, base_flags,
                              hashtable_slots};
PyType_Spec uint64_spec = {"vardex._libs.keldra.UInt64HashTable", sizeof(table_object), 0,
                           base_flags, uint64_slots};
PyType_Spec int64_spec = {"vardex._libs.keldra.Int64HashTable", sizeof(table_object), 0, base_flags,
                          int64_slots};
PyType_Spec float64_spec = {"vardex._libs.keldra.Float64HashTable", sizeof(table_object), 0,
                            base_flags, plain_table_slots};
// Only this table holds Python objects, so only it joins the garbage collector, and its slots add
// traverse and clear for that reason.
PyType_Spec object_spec = {"vardex._libs.keldra.PyObjectHashTable", sizeof(table_object), 0,
                           base_flags | Py_TPFLAGS_HAVE_GC, object_slots};
PyType_Spec string_spec = {"vardex._libs.keldra.StringHashTable", sizeof(table_object), 0,
                           base_flags, plain_table_slots};
PyType_Spec vector_spec = {"vardex._libs.keldra.Int64Vector", sizeof(vector_object), 0, base_flags,
                           vector_slots};

// Creates the type, gives it its __native_ops__ capsule (unnamed, pointer set)
// and publishes it; `base` null for a root type.
int add_type(PyObject *module, PyType_Spec *spec, PyObject *base, native_ops *ops,
             PyObject **out = nullptr) {
    ref type = ref::steal(PyType_FromModuleAndSpec(module, spec, base));
    if (!type) return -1;
    if (ops) {
        // The capsule has no name and no destructor, since the ops tables are static.
        ref capsule = ref::steal(PyCapsule_New(ops, nullptr, nullptr));
        if (!capsule) return -1;
        // The capsule lives in the type's own dict, as the join module reads it.
        PyObject *dict = reinterpret_cast<PyTypeObject *>(type.get())->tp_dict;
        if (PyDict_SetItemString(dict, "__native_ops__", capsule.get()) < 0) return -1;
        // Writing tp_dict directly bypasses normal attribute assignment, so the type's cached
        // look-ups must be invalidated by hand.
        PyType_Modified(reinterpret_cast<PyTypeObject *>(type.get()));
    }
    // Every spec name contains a dot, so strrchr finds one here; e.g.
    // 'vardex._libs.keldra.Int64HashTable' is published as Int64HashTable.
    const char *name = strrchr(spec->name, '.') + 1;
    // The module takes its own reference and `type` drops the creation reference on return, which
    // is why `out` is borrowed.
    if (PyModule_AddObjectRef(module, name, type.get()) < 0) return -1;
    if (out) *out = type.get();
    return 0;
}

int keldra_exec(PyObject *module) noexcept {
    PyObject *base = nullptr;  // borrowed: the module holds it
    // HashTable comes first because the five tables are created as its subclasses; Int64Vector has
    // no base. Any failure stops the chain with the error set, and the module does not load.
    if (add_type(module, &hashtable_spec, nullptr, nullptr, &base) < 0 ||
        add_type(module, &uint64_spec, base, &hashtable_ops[0]) < 0 ||
        add_type(module, &int64_spec, base, &hashtable_ops[1]) < 0 ||
        add_type(module, &float64_spec, base, &hashtable_ops[2]) < 0 ||
        add_type(module, &object_spec, base, &hashtable_ops[3]) < 0 ||
        add_type(module, &string_spec, base, &hashtable_ops[4]) < 0 ||
        add_type(module, &vector_spec, nullptr, &hashtable_ops[5]) < 0)
        return -1;
    return 0;
}

PyModuleDef_Slot keldra_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(keldra_exec)},
                                   {0, nullptr}};

// m_size is 0, so there is no per-module state; the types live only as module attributes, and
// keldra_exec runs from the Py_mod_exec slot.
PyModuleDef keldra_def = {PyModuleDef_HEAD_INIT,
                          "keldra",
                          "Hash tables used by the grouped as-of joins.",
                          0,
                          nullptr,
                          keldra_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_keldra() {
    // Multi-phase initialization: the definition is returned, and the interpreter then creates the
    // module and runs keldra_exec.
    return PyModuleDef_Init(&keldra_def);
}
