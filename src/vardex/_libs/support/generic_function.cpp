// The generic_function object type: a family's public object and each of its
// specializations, their attributes, binding to a class, and the call that
// hands a family's arguments to the selection (selection.cpp).
//
// Rough map of the file:
//   object      the record, its collector hooks and deallocation
//   call        binding through a class, then a family's call: a remembered
//               choice (selection_cache.cpp) or the selection entry, and the
//               specialization run directly when it is one of ours
//   indexing    family[key] by signature key
//   attributes  the getters and setters of a Python function's attributes
//   type        the type's slots, the constructor and setters used at load
#include "generic_function.hpp"

#include <structmember.h>

#include "arguments.hpp"
#include "context.hpp"
#include "contract.hpp"
#include "python_compat.hpp"
#include "selection_cache.hpp"

namespace vardex {

namespace {

// Each family's public object and each of its specializations is one of these records. Only a
// family's public object has signatures set. function_descr_get fills owner_type and bound_self on
// the copies it makes. All PyObject fields are owned references, released in function_clear.
struct function_object {
    PyObject ob_base;  // the object header, as PyObject_HEAD declares it
    // Not owned. ml_meth is the entry that call_entry runs and must take (self, args, kwargs).
    // ml_name and ml_doc supply __name__, __reduce__ and __doc__ when no value is stored.
    PyMethodDef *def;
    PyObject *module_name;
    // Null until get_dict first reads it.
    PyObject *dict;
    // Null until get_name first reads it; it is then interned from def->ml_name and cached.
    PyObject *name;
    PyObject *qualname;
    // Null until get_doc first reads it, unless set_doc stored a value.
    PyObject *doc;
    PyObject *globals;
    PyObject *code;
    PyObject *classobj;
    // Allocated with PyMem_Malloc by set_function_record. It owns its tolerance and is freed in
    // function_clear, not by the collector.
    defaults_record *record;
    // Rebuilds both defaults at once, through init_defaults, when one of them is read while unset.
    defaults_getter getter;
    // Also handed to the selection as its fourth argument, or None when unset.
    PyObject *defaults_tuple;
    PyObject *defaults_kwdict;
    PyObject *annotations;
    // Kept by Python's weak-reference machinery; function_dealloc clears the references before the
    // fields go.
    PyObject *weakreflist;
    int flags;
    PyObject *signatures;  // present only on a family's public object
    PyObject *owner_type;  // set on the copies that binding makes
    // Prepended to the positional arguments on every call. An object that has it is returned
    // unchanged by binding.
    PyObject *bound_self;
};

// An unchecked cast: callers must already know the object is of this type, which is_function tests
// for objects from outside.
function_object *fn(PyObject *o) {
    return reinterpret_cast<function_object *>(o);
}

// False for everything until setup_function_type has created the type.
bool is_function(PyObject *o) {
    return context.function_type && PyObject_TypeCheck(o, context.function_type);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    function_object *f = fn(self);
    // Instances of a type built at run time own a reference to their type (released last in
    // function_dealloc), so the collector must see it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module_name);
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->classobj);
    Py_VISIT(f->defaults_tuple);
    Py_VISIT(f->defaults_kwdict);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signatures);
    Py_VISIT(f->owner_type);
    Py_VISIT(f->bound_self);
    // The tolerance is owned through the record, which lies outside the object, so it is visited
    // here or a cycle through it would never be found.
    if (f->record) Py_VISIT(f->record->tolerance);
    return 0;
}

int function_clear(PyObject *self) noexcept {
    function_object *f = fn(self);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->classobj);
    Py_CLEAR(f->defaults_tuple);
    Py_CLEAR(f->defaults_kwdict);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signatures);
    Py_CLEAR(f->owner_type);
    Py_CLEAR(f->bound_self);
    if (f->record) {
        defaults_record *record = f->record;
        // The record is detached before its tolerance is released, since that release may run
        // arbitrary code that could reach this object again and must find no record rather than a
        // freed one.
        f->record = nullptr;
        Py_XDECREF(record->tolerance);
        PyMem_Free(record);
    }
    return 0;
}

// Untracking first keeps the collector from traversing a half-torn object. The type is released
// only after tp_free, which still needs it.
void function_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (fn(self)->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Calls the object's own entry with the object itself in front.
PyObject *call_entry(PyObject *self, PyObject *args, PyObject *kwargs) {
    // The double cast converts between unrelated function-pointer types; the entry is then called
    // with three arguments whatever def declares.
    auto entry = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(fn(self)->def->ml_meth));
    return asserted_result(entry(self, args, kwargs));
}

// Binding: a copy that knows its owner class and, reached through an
// instance, its bound object.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *type) noexcept {
    // Binding makes a fresh copy per access. The copy shares def, qualname, module, globals, code,
    // class object, signature table and defaults tuple with the original, while name, doc, dict,
    // annotations and keyword defaults start unset and are rebuilt on demand.
    function_object *f = fn(self);
    if (f->bound_self) {
        Py_INCREF(self);
        return self;
    }
    // Reached through __get__(None, cls) the instance is None, which means class access, as a null
    // instance does.
    if (obj == Py_None) obj = nullptr;
    // Only a class can own a method: any other object passed as the owner
    // (through __get__) is ignored, as no class named.
    if (type && !PyType_Check(type)) type = nullptr;
    // Example: A().f gives a copy with owner_type A and bound_self the instance; A.f gives one
    // with owner_type A and no bound_self.
    ref copy = ref::steal(new_function(f->def, f->qualname, f->module_name, f->globals, f->code));
    if (!copy) return nullptr;
    function_object *c = fn(copy.get());
    Py_XINCREF(f->classobj);
    c->classobj = f->classobj;
    Py_XINCREF(f->signatures);
    // The same table object, so a bound family still selects among, and indexes, the family's
    // specializations.
    c->signatures = f->signatures;
    Py_XINCREF(f->defaults_tuple);
    c->defaults_tuple = f->defaults_tuple;
    if (f->record) {
        // The copy gets its own record, with the original's tolerance and allow_exact_matches. On
        // failure the ref releases the half-built copy.
        if (set_function_record(copy.get(), f->getter) < 0) return nullptr;
        Py_INCREF(f->record->tolerance);
        Py_SETREF(c->record->tolerance, f->record->tolerance);
        c->record->allow_exact_matches = f->record->allow_exact_matches;
    }
    Py_XINCREF(type);
    c->owner_type = type;
    Py_XINCREF(obj);
    c->bound_self = obj;
    return copy.release();
}

// Arguments are first completed by binding and checked against the owner class. A specialization
// then runs its entry. A family asks the remembered choice, else its own entry acting as the
// selection, and runs what was chosen.
PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    VARDEX_ASSERT(!PyErr_Occurred());
    function_object *f = fn(self);
    ref call_args = ref::borrow(args);
    PyObject *bound = nullptr;
    // Example: bound to obj, a call with (x, y) becomes (obj, x, y).
    if (f->bound_self) {
        Py_ssize_t n = PyTuple_GET_SIZE(args);
        call_args = ref::steal(PyTuple_New(n + 1));
        if (!call_args) return nullptr;
        Py_INCREF(f->bound_self);
        PyTuple_SET_ITEM(call_args.get(), 0, f->bound_self);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyTuple_GET_ITEM(args, i);
            Py_INCREF(item);
            PyTuple_SET_ITEM(call_args.get(), i + 1, item);
        }
        bound = f->bound_self;
    }
    // With an owner class, the first positional argument is the object checked. When bound, that
    // is bound_self itself, put in front above.
    if (f->owner_type) {
        if (PyTuple_GET_SIZE(call_args.get()) < 1) {
            PyErr_SetString(PyExc_TypeError, "Need at least one argument, 0 given.");
            return nullptr;
        }
        bound = PyTuple_GET_ITEM(call_args.get(), 0);
    }
    if (bound && f->owner_type) {
        int is_instance = PyObject_IsInstance(bound, f->owner_type);
        if (is_instance < 0) return nullptr;
        if (!is_instance) {
            PyErr_Format(PyExc_TypeError, "First argument should be of type %.200s, got %.200s.",
                         reinterpret_cast<PyTypeObject *>(f->owner_type)->tp_name,
                         Py_TYPE(bound)->tp_name);
            return nullptr;
        }
    }
    // No signature table: this is a specialization (or unfamilied function), whose entry takes the
    // call as it is.
    if (!f->signatures) return call_entry(self, call_args.get(), kwargs);

    // A borrowed pointer to the specialization chosen before for arguments like these, or null
    // when there is none.
    ref chosen = ref::borrow(remembered_specialization(f->signatures, call_args.get()));
    if (!chosen) {
        // A family's own entry is its selection: it receives (signatures, args, kwargs or None,
        // defaults or None) and returns the callable to run, as a new reference.
        ref selection_args =
            ref::steal(PyTuple_Pack(4, f->signatures, call_args.get(), kwargs ? kwargs : Py_None,
                                    f->defaults_tuple ? f->defaults_tuple : Py_None));
        if (!selection_args) return nullptr;
        chosen = ref::steal(call_entry(self, selection_args.get(), nullptr));
        if (!chosen) return nullptr;
    }
    // Only a specialization of ours runs its entry directly; anything else
    // placed in the table is called as any Python object is.
    if (is_function(chosen.get()) && !fn(chosen.get())->signatures)
        return call_entry(chosen.get(), call_args.get(), kwargs);
    return asserted_result(call_object_tuple(chosen.get(), call_args.get(), kwargs));
}

// Indexing by signature key.
PyObject *key_text(PyObject *item) {
    // A class stands for its __name__, anything else for its str(). The key float thus reads
    // "float".
    if (PyType_Check(item)) return PyObject_GetAttrString(item, "__name__");
    return PyObject_Str(item);
}

// A family indexed by a class or a tuple of classes gives the specialization stored under their
// names joined by "|". For example, f[int, float] looks up "int|float".
PyObject *function_getitem(PyObject *self, PyObject *key) noexcept {
    function_object *f = fn(self);
    if (!f->signatures) {
        PyErr_SetString(PyExc_TypeError, "Function is not fused");
        return nullptr;
    }
    ref text;
    if (PyTuple_Check(key)) {
        Py_ssize_t n = PyTuple_GET_SIZE(key);
        ref parts = ref::steal(PyList_New(n));
        if (!parts) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *part = key_text(PyTuple_GET_ITEM(key, i));
            if (!part) return nullptr;
            PyList_SET_ITEM(parts.get(), i, part);
        }
        ref separator = ref::steal(PyUnicode_FromString("|"));
        if (!separator) return nullptr;
        text = ref::steal(PyUnicode_Join(separator.get(), parts.get()));
    } else {
        text = ref::steal(key_text(key));
    }
    if (!text) return nullptr;
    // A key the table lacks raises the table's own lookup error.
    ref found = ref::steal(PyObject_GetItem(f->signatures, text.get()));
    if (!found) return nullptr;
    // An unbound family gives the entry as stored. A bound family binds it the way the family
    // itself was bound, with bound_self possibly null for class access.
    if (!f->owner_type && !f->bound_self) return found.release();
    if (is_function(found.get()) && fn(found.get())->bound_self) return found.release();
    descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
    if (!get) return found.release();
    return get(found.get(), f->bound_self, f->owner_type);
}

// ---- attributes ----------------------------------------------------------------

int init_defaults(function_object *f) {
    // The getter must return a two-item tuple, (defaults tuple, keyword defaults); its items are
    // taken unchecked. Both fields are replaced together, so a read of either fills the other.
    ref result = ref::steal(f->getter(reinterpret_cast<PyObject *>(f)));
    if (!result) return -1;
    PyObject *tuple = PyTuple_GET_ITEM(result.get(), 0);
    PyObject *kwdict = PyTuple_GET_ITEM(result.get(), 1);
    Py_INCREF(tuple);
    Py_XSETREF(f->defaults_tuple, tuple);
    Py_INCREF(kwdict);
    Py_XSETREF(f->defaults_kwdict, kwdict);
    return 0;
}

// Cached after the first read. A def without a docstring reads as None each time, with nothing
// cached.
PyObject *get_doc(PyObject *self, void *) noexcept {
    function_object *f = fn(self);
    if (!f->doc) {
        if (!f->def->ml_doc) Py_RETURN_NONE;
        f->doc = PyUnicode_FromString(f->def->ml_doc);
        if (!f->doc) return nullptr;
    }
    Py_INCREF(f->doc);
    return f->doc;
}
int set_doc(PyObject *self, PyObject *value, void *) noexcept {
    // Deleting __doc__ stores None rather than reverting to def's docstring.
    if (!value) value = Py_None;
    Py_INCREF(value);
    Py_XSETREF(fn(self)->doc, value);
    return 0;
}

PyObject *get_name(PyObject *self, void *) noexcept {
    function_object *f = fn(self);
    if (!f->name) {
        f->name = PyUnicode_InternFromString(f->def->ml_name);
        if (!f->name) return nullptr;
    }
    Py_INCREF(f->name);
    return f->name;
}
int set_name(PyObject *self, PyObject *value, void *) noexcept {
    // A null value means deletion, which is refused like a non-string.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(fn(self)->name, value);
    return 0;
}

PyObject *get_qualname(PyObject *self, void *) noexcept {
    PyObject *q = fn(self)->qualname;
    Py_INCREF(q);
    return q;
}
int set_qualname(PyObject *self, PyObject *value, void *) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(fn(self)->qualname, value);
    return 0;
}

// A fresh empty dict on the first read, kept from then on.
PyObject *get_dict(PyObject *self, void *) noexcept {
    function_object *f = fn(self);
    if (!f->dict) {
        f->dict = PyDict_New();
        if (!f->dict) return nullptr;
    }
    Py_INCREF(f->dict);
    return f->dict;
}
int set_dict(PyObject *self, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(fn(self)->dict, value);
    return 0;
}

PyObject *get_globals(PyObject *self, void *) noexcept {
    PyObject *g = fn(self)->globals;
    Py_INCREF(g);
    return g;
}
// Closures and __self__ always read as None on these objects.
PyObject *get_none(PyObject *, void *) noexcept {
    Py_RETURN_NONE;
}
PyObject *get_code(PyObject *self, void *) noexcept {
    PyObject *c = fn(self)->code ? fn(self)->code : Py_None;
    Py_INCREF(c);
    return c;
}

// A stored value wins, even None. Only an unset field is filled from the getter, and with no
// getter the answer is None without anything being stored.
PyObject *get_defaults(PyObject *self, void *) noexcept {
    function_object *f = fn(self);
    if (!f->defaults_tuple) {
        if (!f->getter) Py_RETURN_NONE;
        if (init_defaults(f) < 0) return nullptr;
    }
    Py_INCREF(f->defaults_tuple);
    return f->defaults_tuple;
}
int set_defaults(PyObject *self, PyObject *value, void *) noexcept {
    // Deletion stores None, which then counts as set: the getter never refills it, and the
    // selection receives None as the defaults.
    if (!value) {
        value = Py_None;
    } else if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(fn(self)->defaults_tuple, value);
    return 0;
}

// Same order as get_defaults: stored value, else the getter, else None.
PyObject *get_kwdefaults(PyObject *self, void *) noexcept {
    function_object *f = fn(self);
    if (!f->defaults_kwdict) {
        if (!f->getter) Py_RETURN_NONE;
        if (init_defaults(f) < 0) return nullptr;
    }
    Py_INCREF(f->defaults_kwdict);
    return f->defaults_kwdict;
}
// As with set_defaults, deletion stores None, which blocks any later rebuild from the getter.
int set_kwdefaults(PyObject *self, PyObject *value, void *) noexcept {
    if (!value) {
        value = Py_None;
    } else if (value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(fn(self)->defaults_kwdict, value);
    return 0;
}

PyObject *get_annotations(PyObject *self, void *) noexcept {
    function_object *f = fn(self);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    Py_INCREF(f->annotations);
    return f->annotations;
}
int set_annotations(PyObject *self, PyObject *value, void *) noexcept {
    // Setting None or deleting empties the field, so the next read makes a fresh empty dict.
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(fn(self)->annotations, value);
    return 0;
}

// None for a specialization, whose signatures field is null.
PyObject *get_signatures(PyObject *self, void *) noexcept {
    PyObject *s = fn(self)->signatures ? fn(self)->signatures : Py_None;
    Py_INCREF(s);
    return s;
}

// A string from __reduce__ makes pickle store the object as a global looked up by that name in its
// module.
PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
    return PyUnicode_FromString(fn(self)->def->ml_name);
}

// Example: "<generic_function f at 0x...>", from the qualname and the address.
PyObject *function_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<generic_function %U at %p>", fn(self)->qualname, self);
}

// The func_* names are aliases that share the getters and setters of the dunder names.
PyGetSetDef function_getset[] = {
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"func_dict", get_dict, set_dict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"func_closure", get_none, nullptr, nullptr, nullptr},
    {"__self__", get_none, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signatures__", get_signatures, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// __module__ is read and written straight in the module_name field.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(function_object, module_name), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(function_object, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(function_object, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

// Py_tp_descr_get makes attribute access bind, Py_tp_call runs calls and Py_mp_subscript serves
// family[key].
PyType_Slot function_slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
                                {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
                                {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
                                {Py_tp_call, reinterpret_cast<void *>(function_call)},
                                {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
                                {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
                                {Py_tp_getset, function_getset},
                                {Py_tp_members, function_members},
                                {Py_tp_methods, function_methods},
                                {Py_mp_subscript, reinterpret_cast<void *>(function_getitem)},
                                {0, nullptr}};

}  // namespace

// The collector flag is needed because the objects hold references that can form cycles.
int setup_function_type() noexcept {
    // Objects are made only at load, never by calling the type.
    return make_module_type(
        context.function_type, "generic_function", sizeof(function_object),
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        function_slots);
}

// def is kept as a bare pointer and must outlive the object. The other arguments are borrowed and
// may be null, and the new object takes its own references. Every other field starts zeroed.
PyObject *new_function(PyMethodDef *def, PyObject *qualname, PyObject *module_name,
                       PyObject *globals, PyObject *code) noexcept {
    PyTypeObject *type = context.function_type;
    PyObject *self = PyType_GenericAlloc(type, 0);  // zero-filled; tracked by the collector
    if (!self) return nullptr;
    function_object *f = fn(self);
    f->def = def;
    Py_XINCREF(qualname);
    f->qualname = qualname;
    Py_XINCREF(module_name);
    f->module_name = module_name;
    Py_XINCREF(globals);
    f->globals = globals;
    Py_XINCREF(code);
    f->code = code;
    return self;
}

// Takes a new reference to defaults, dropping any previous tuple; null leaves the field unset.
void set_function_defaults(PyObject *function, PyObject *defaults) noexcept {
    Py_XINCREF(defaults);
    Py_XSETREF(fn(function)->defaults_tuple, defaults);
}

// An existing record is kept along with its tolerance, but allow_exact_matches is reset to 1 and
// the getter replaced. A new record starts with tolerance None.
int set_function_record(PyObject *function, defaults_getter getter) noexcept {
    function_object *f = fn(function);
    if (!f->record) {
        f->record = static_cast<defaults_record *>(PyMem_Malloc(sizeof(defaults_record)));
        if (!f->record) {
            PyErr_NoMemory();
            return -1;
        }
        Py_INCREF(Py_None);
        f->record->tolerance = Py_None;
    }
    f->record->allow_exact_matches = 1;
    f->getter = getter;
    return 0;
}

// Takes a new reference and drops the previous table; this is what marks the object as a family.
void set_function_signatures(PyObject *function, PyObject *signatures) noexcept {
    Py_XINCREF(signatures);
    Py_XSETREF(fn(function)->signatures, signatures);
}

// Null both for objects of other types and for ours that were given no record.
const defaults_record *function_record(PyObject *function) noexcept {
    return is_function(function) ? fn(function)->record : nullptr;
}

// Falls back to 1 when the object is not ours, has no code, or its code is not a code object.
int function_first_line(PyObject *function) noexcept {
    PyObject *code = is_function(function) ? fn(function)->code : nullptr;
    return code && PyCode_Check(code) ? compat::code_first_line(code) : 1;
}

// Borrowed: valid only while the object keeps its table.
PyObject *function_signatures(PyObject *function) noexcept {
    return is_function(function) ? fn(function)->signatures : nullptr;
}

}  // namespace vardex
