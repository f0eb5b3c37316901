// The generic_function object type (families and their specializations) and
// the selection of a specialization from the deciding arguments of a call.
#include "generic_function.hpp"

#include <structmember.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <numpy/ndarraytypes.h>

#include "arguments.hpp"
#include "context.hpp"
#include "contract.hpp"
#include "module_frame.hpp"
#include "python_compat.hpp"
#include "typed_view.hpp"

namespace vardex {

// The specialization an earlier call chose for arguments with the same dtype
// keys in the deciding places, while the table is unchanged; null (with no
// error) when there is none, and the call runs the family's selection.
PyObject *remembered_specialization(PyObject *signatures, PyObject *args) noexcept;

namespace {

struct function_object {
    PyObject_HEAD
    PyMethodDef *def;
    PyObject *module_name;
    PyObject *dict;
    PyObject *name;
    PyObject *qualname;
    PyObject *doc;
    PyObject *globals;
    PyObject *code;
    PyObject *classobj;
    defaults_record *record;
    defaults_getter getter;
    PyObject *defaults_tuple;
    PyObject *defaults_kwdict;
    PyObject *annotations;
    PyObject *weakreflist;
    int flags;
    PyObject *signatures;  // present only on a family's public object
    PyObject *owner_type;  // set on the copies that binding makes
    PyObject *bound_self;
};

function_object *fn(PyObject *o) { return reinterpret_cast<function_object *>(o); }

bool is_function(PyObject *o) {
    return context.function_type && PyObject_TypeCheck(o, context.function_type);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    function_object *f = fn(self);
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
        f->record = nullptr;
        Py_XDECREF(record->tolerance);
        PyMem_Free(record);
    }
    return 0;
}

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
    auto entry = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(fn(self)->def->ml_meth));
    return asserted_result(entry(self, args, kwargs));
}

// Binding: a copy that knows its owner class and, reached through an
// instance, its bound object.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *type) noexcept {
    function_object *f = fn(self);
    if (f->bound_self) {
        Py_INCREF(self);
        return self;
    }
    if (obj == Py_None) obj = nullptr;
    // Only a class can own a method: any other object passed as the owner
    // (through __get__) is ignored, as no class named.
    if (type && !PyType_Check(type)) type = nullptr;
    ref copy = ref::steal(new_function(f->def, f->qualname, f->module_name, f->globals, f->code));
    if (!copy) return nullptr;
    function_object *c = fn(copy.get());
    Py_XINCREF(f->classobj);
    c->classobj = f->classobj;
    Py_XINCREF(f->signatures);
    c->signatures = f->signatures;
    Py_XINCREF(f->defaults_tuple);
    c->defaults_tuple = f->defaults_tuple;
    if (f->record) {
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

PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    VARDEX_ASSERT(!PyErr_Occurred());
    function_object *f = fn(self);
    ref call_args = ref::borrow(args);
    PyObject *bound = nullptr;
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
    if (!f->signatures) return call_entry(self, call_args.get(), kwargs);

    ref chosen = ref::borrow(remembered_specialization(f->signatures, call_args.get()));
    if (!chosen) {
        ref selection_args = ref::steal(PyTuple_Pack(4, f->signatures, call_args.get(),
                                                     kwargs ? kwargs : Py_None,
                                                     f->defaults_tuple ? f->defaults_tuple
                                                                       : Py_None));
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
    if (PyType_Check(item)) return PyObject_GetAttrString(item, "__name__");
    return PyObject_Str(item);
}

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
    ref found = ref::steal(PyObject_GetItem(f->signatures, text.get()));
    if (!found) return nullptr;
    if (!f->owner_type && !f->bound_self) return found.release();
    if (is_function(found.get()) && fn(found.get())->bound_self) return found.release();
    descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
    if (!get) return found.release();
    return get(found.get(), f->bound_self, f->owner_type);
}

// ---- attributes ----------------------------------------------------------------

int init_defaults(function_object *f) {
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
PyObject *get_none(PyObject *, void *) noexcept { Py_RETURN_NONE; }
PyObject *get_code(PyObject *self, void *) noexcept {
    PyObject *c = fn(self)->code ? fn(self)->code : Py_None;
    Py_INCREF(c);
    return c;
}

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

PyObject *get_kwdefaults(PyObject *self, void *) noexcept {
    function_object *f = fn(self);
    if (!f->defaults_kwdict) {
        if (!f->getter) Py_RETURN_NONE;
        if (init_defaults(f) < 0) return nullptr;
    }
    Py_INCREF(f->defaults_kwdict);
    return f->defaults_kwdict;
}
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
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(fn(self)->annotations, value);
    return 0;
}

PyObject *get_signatures(PyObject *self, void *) noexcept {
    PyObject *s = fn(self)->signatures ? fn(self)->signatures : Py_None;
    Py_INCREF(s);
    return s;
}

PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
    return PyUnicode_FromString(fn(self)->def->ml_name);
}

PyObject *function_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<generic_function %U at %p>", fn(self)->qualname, self);
}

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

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(function_object, module_name), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(function_object, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(function_object, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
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

int setup_function_type() noexcept {
    // Objects are made only at load, never by calling the type.
    return make_module_type(context.function_type, "generic_function", sizeof(function_object),
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            function_slots);
}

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

void set_function_defaults(PyObject *function, PyObject *defaults) noexcept {
    Py_XINCREF(defaults);
    Py_XSETREF(fn(function)->defaults_tuple, defaults);
}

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

void set_function_signatures(PyObject *function, PyObject *signatures) noexcept {
    Py_XINCREF(signatures);
    Py_XSETREF(fn(function)->signatures, signatures);
}

const defaults_record *function_record(PyObject *function) noexcept {
    return is_function(function) ? fn(function)->record : nullptr;
}

int function_first_line(PyObject *function) noexcept {
    PyObject *code = is_function(function) ? fn(function)->code : nullptr;
    return code && PyCode_Check(code) ? compat::code_first_line(code) : 1;
}

// ---- selection -------------------------------------------------------------------

namespace {

PyObject *selection_names[4];
const char *const selection_name_text[] = {"signatures", "args", "kwargs", "defaults"};
param_table selection_params = {"select_specialization", selection_name_text, 4, 4,
                                selection_names};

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

bool operator==(const dtype_key &a, const dtype_key &b) {
    return a.dtype_type == b.dtype_type && a.item_size == b.item_size && a.ndim == b.ndim &&
           a.kind == b.kind;
}

// A specialization chosen from the dtypes of the deciding arguments alone.
struct remembered_choice {
    dtype_key places[2];
    PyObject *chosen;  // borrowed: a value of the table, unchanged since
};

// The parts of the keys of one signature table, kept while the table is
// unchanged (same dict, same version) and every key is an exact str, with the
// choices made from it since.
struct parsed_table {
    PyObject *dict = nullptr;
    uint64_t version = 0;
    std::vector<PyObject *> keys;  // borrowed: the dict holds them while unchanged
    std::vector<std::vector<std::string>> parts;
    remembered_choice choices[8];
    int choice_count = 0;
    int next_choice = 0;  // the slot the next choice takes once all are used
};

// One cache per selection table (families of one table share it).
struct table_cache {
    const selection_table *table;
    parsed_table parsed;
};
table_cache caches[16];

parsed_table &cache_for(const selection_table &t) {
    for (auto &c : caches) {
        if (c.table == &t) return c.parsed;
        if (!c.table) {
            c.table = &t;
            return c.parsed;
        }
    }
    static parsed_table overflow;  // never reached with the module's few tables
    overflow.dict = nullptr;
    return overflow;
}

// Key text without enclosing parentheses, split on '|'.
std::vector<std::string> split_key(const char *text, Py_ssize_t length) {
    const char *begin = text, *end = text + length;
    while (begin < end && (*begin == '(' || *begin == ')')) ++begin;
    while (end > begin && (end[-1] == '(' || end[-1] == ')')) --end;
    std::vector<std::string> parts;
    const char *start = begin;
    for (const char *p = begin;; ++p) {
        if (p == end || *p == '|') {
            parts.emplace_back(start, p);
            if (p == end) break;
            start = p + 1;
        }
    }
    return parts;
}

// Fills `parsed` from the table. 1 when a key is not an exact str (the
// general path then handles the table); -1 with an error when a key's text
// cannot be read.
int parse_table(PyObject *signatures, parsed_table &parsed) {
    parsed.dict = nullptr;
    parsed.keys.clear();
    parsed.parts.clear();
    parsed.choice_count = 0;
    parsed.next_choice = 0;
    uint64_t version = dict_version(signatures);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(signatures, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return 1;
        Py_ssize_t length;
        const char *text = PyUnicode_AsUTF8AndSize(key, &length);
        if (!text) return -1;
        parsed.keys.push_back(key);
        parsed.parts.push_back(split_key(text, length));
    }
    parsed.dict = signatures;
    parsed.version = version;
    return 0;
}

// Matching over keys that are not all exact str: the key's own strip and split.
int match_general(PyObject *signatures, const char *const *chosen, int places,
                  std::vector<PyObject *> &matches, ref &holder) {
    ref keys = ref::steal(PySequence_List(signatures));
    if (!keys) return -1;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.get()); ++k) {
        PyObject *key = PyList_GET_ITEM(keys.get(), k);
        ref stripped = ref::steal(PyObject_CallMethod(key, "strip", "s", "()"));
        if (!stripped) return -1;
        ref parts = ref::steal(PyObject_CallMethod(stripped.get(), "split", "s", "|"));
        if (!parts) return -1;
        bool matched = false;
        for (int p = 0; p < places; ++p) {
            if (!chosen[p]) continue;
            ref part = ref::steal(PySequence_GetItem(parts.get(), p));
            if (!part) return -1;
            ref want = ref::steal(PyUnicode_FromString(chosen[p]));
            if (!want) return -1;
            int equal = PyObject_RichCompareBool(part.get(), want.get(), Py_EQ);
            if (equal < 0) return -1;
            matched = equal == 1;
            if (!matched) break;
        }
        if (matched) matches.push_back(key);
    }
    holder = std::move(keys);  // keeps the matched keys alive
    return 0;
}

int match_keys(const selection_table &t, PyObject *signatures, const char *const *chosen,
               std::vector<PyObject *> &matches, ref &holder) {
    if (!PyDict_CheckExact(signatures)) return match_general(signatures, chosen, t.place_count, matches, holder);
    parsed_table &parsed = cache_for(t);
    if (parsed.dict != signatures || parsed.version != dict_version(signatures)) {
        int status = parse_table(signatures, parsed);
        if (status < 0) return -1;
        if (status > 0) return match_general(signatures, chosen, t.place_count, matches, holder);
    }
    holder = ref::borrow(signatures);
    for (size_t k = 0; k < parsed.keys.size(); ++k) {
        const auto &parts = parsed.parts[k];
        bool matched = false;
        for (int p = 0; p < t.place_count; ++p) {
            if (!chosen[p]) continue;
            if ((size_t)p >= parts.size()) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return -1;
            }
            matched = parts[p] == chosen[p];
            if (!matched) break;
        }
        if (matched) matches.push_back(parsed.keys[k]);
    }
    return 0;
}

// The NumPy array type as the selection sees it: looked up once per process,
// None when NumPy or its array type cannot be had.
PyObject *selection_array_type() {
    static PyObject *cached = nullptr;  // per module: the support library is linked into each
    if (!cached) {
        PyObject *type = nullptr;
        ref numpy = ref::steal(PyImport_ImportModule("numpy"));
        if (numpy) {
            ref attr = ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
            if (attr && PyType_Check(attr.get())) type = attr.release();
        }
        PyErr_Clear();
        if (!type) {
            Py_INCREF(Py_None);
            type = Py_None;
        }
        cached = type;
    }
    return cached;
}

// ord() of a dtype's kind.
int kind_character(PyObject *kind, char &out) {
    if (PyUnicode_Check(kind) && PyUnicode_GET_LENGTH(kind) == 1) {
        Py_UCS4 c = PyUnicode_READ_CHAR(kind, 0);
        out = c < 128 ? (char)c : 0;
        return 0;
    }
    if (PyBytes_Check(kind) && PyBytes_GET_SIZE(kind) == 1) {
        out = PyBytes_AS_STRING(kind)[0];
        return 0;
    }
    if (PyUnicode_Check(kind) || PyBytes_Check(kind))
        PyErr_Format(PyExc_TypeError, "ord() expected a character, but string of length %zd found",
                     PyObject_Length(kind));
    else
        PyErr_Format(PyExc_TypeError, "ord() expected string of length 1, but %.200s found",
                     Py_TYPE(kind)->tp_name);
    return -1;
}

int read_ndim(PyObject *arg, Py_ssize_t &ndim) {
    ref value = ref::steal(PyObject_GetAttrString(arg, "ndim"));
    return value ? convert_ssize(value.get(), ndim) : -1;
}

// The dtype key of an argument whose type is exactly NumPy's array type (as
// the selection sees it and as NumPy's array interface names it) and whose
// dtype's type is static and immutable; false for any other argument, which
// selection then always reads through its attributes.
bool plain_array_key(PyObject *arg, PyObject *array_type, dtype_key &key) {
    PyTypeObject *numpy_type = numpy_array_type();
    if (!numpy_type || array_type != reinterpret_cast<PyObject *>(numpy_type) ||
        Py_TYPE(arg) != numpy_type)
        return false;
    auto *array = reinterpret_cast<PyArrayObject *>(arg);
    PyArray_Descr *descr = PyArray_DESCR(array);
    PyTypeObject *dtype_type = Py_TYPE(descr);
    if (PyType_HasFeature(dtype_type, Py_TPFLAGS_HEAPTYPE) ||
        !PyType_HasFeature(dtype_type, Py_TPFLAGS_IMMUTABLETYPE))
        return false;
    key = {dtype_type, compat::descr_item_size(descr), PyArray_NDIM(array), descr->kind};
    return true;
}

// Decides one place: the key part, or null when it stays undetermined.
// `rememberable` tells whether the part follows from `key` alone (given, when
// not null, for an argument plain_array_key accepts): chosen among the fast
// candidates from the very item size, kind and ndim the key holds.
int decide_place(const selection_place &place, PyObject *arg, PyObject *array_type,
                 const dtype_key *key, const char *&chosen, bool &rememberable) {
    chosen = nullptr;
    rememberable = false;
    ref dtype;
    if (array_type != Py_None) {
        if (PyType_IsSubtype(Py_TYPE(arg), reinterpret_cast<PyTypeObject *>(array_type))) {
            dtype = ref::steal(PyObject_GetAttrString(arg, "dtype"));
            if (!dtype) return -1;
        } else if (is_view_object(arg)) {
            ref base = ref::steal(PyObject_GetAttrString(arg, "base"));
            if (!base) return -1;
            if (PyType_IsSubtype(Py_TYPE(base.get()), reinterpret_cast<PyTypeObject *>(array_type))) {
                dtype = ref::steal(PyObject_GetAttrString(base.get(), "dtype"));
                if (!dtype) return -1;
            }
        }
    }
    Py_ssize_t itemsize = -1;
    if (dtype) {
        ref size = ref::steal(PyObject_GetAttrString(dtype.get(), "itemsize"));
        if (!size || convert_ssize(size.get(), itemsize) < 0) return -1;
        ref kind_obj = ref::steal(PyObject_GetAttrString(dtype.get(), "kind"));
        char kind;
        if (!kind_obj || kind_character(kind_obj.get(), kind) < 0) return -1;
        const fast_candidate *list = nullptr;
        int count = 0;
        if (kind == 'i' || kind == 'u') {
            list = place.integers;
            count = place.integer_count;
        } else if (kind == 'f') {
            list = place.floats;
            count = place.float_count;
        }
        for (int c = 0; c < count; ++c) {
            if (list[c].size != itemsize) continue;
            Py_ssize_t ndim;
            if (read_ndim(arg, ndim) < 0) return -1;
            if (ndim != place.ndim) continue;
            if (kind != 'f' && list[c].is_signed != (kind == 'i')) continue;
            chosen = list[c].key;
            rememberable = key && key->item_size == itemsize && key->kind == kind &&
                           key->ndim == ndim;
            return 0;
        }
    }
    for (int c = 0; c < place.probe_count; ++c) {
        const probe_candidate &candidate = place.probes[c];
        if (itemsize != -1 && (size_t)itemsize != candidate.type->size) continue;
        if (probe_view(arg, *candidate.type, place.ndim)) {
            chosen = candidate.key;
            return 0;
        }
    }
    return 0;
}

// Keeps a choice made from dtype keys alone while the table it was read from
// stays as it was parsed.
void remember(const selection_table &t, PyObject *signatures, const dtype_key *keys,
              PyObject *chosen) {
    parsed_table &parsed = cache_for(t);
    if (parsed.dict != signatures || parsed.version != dict_version(signatures)) return;
    int slot = parsed.choice_count;
    if (slot < (int)(sizeof parsed.choices / sizeof parsed.choices[0])) {
        ++parsed.choice_count;
    } else {
        slot = parsed.next_choice;
        parsed.next_choice = (slot + 1) % parsed.choice_count;
    }
    remembered_choice &choice = parsed.choices[slot];
    for (int p = 0; p < t.place_count; ++p) choice.places[p] = keys[p];
    choice.chosen = chosen;
}

int missing_argument(const selection_table &t, PyObject *args) {
    PyErr_Format(PyExc_TypeError, "Expected at least %d argument%s, got %d", t.message_count,
                 t.message_count != 1 ? "s" : "", (int)PyTuple_GET_SIZE(args));
    return -1;
}

PyObject *select_with(const selection_table &t, PyObject *const *params) {
    PyObject *signatures = params[0], *args = params[1], *kwargs = params[2];
    if (kwargs != Py_None) {
        int truth = convert_truth(kwargs);
        if (truth < 0) return nullptr;
        if (!truth) kwargs = Py_None;
    }
    if (!PyTuple_Check(args)) {
        PyErr_Format(PyExc_TypeError, "Argument 'args' has incorrect type (expected tuple, got %.200s)",
                     Py_TYPE(args)->tp_name);
        return nullptr;
    }
    PyObject *array_type = selection_array_type();
    const char *chosen[2] = {nullptr, nullptr};
    dtype_key keys[2];
    bool rememberable = t.place_count <= 2;
    for (int p = 0; p < t.place_count; ++p) {
        const selection_place &place = t.places[p];
        ref arg;
        if (PyTuple_GET_SIZE(args) > place.position) {
            arg = ref::borrow(PyTuple_GET_ITEM(args, place.position));
        } else if (kwargs != Py_None) {
            ref name = ref::steal(PyUnicode_FromString(place.param_name));
            if (!name) return nullptr;
            int has = PySequence_Contains(kwargs, name.get());
            if (has < 0) return nullptr;
            if (has) {
                arg = ref::steal(PyObject_GetItem(kwargs, name.get()));
                if (!arg) return nullptr;
            }
        }
        if (!arg) {
            missing_argument(t, args);
            return nullptr;
        }
        bool plain = plain_array_key(arg.get(), array_type, keys[p]);
        bool from_key;
        if (decide_place(place, arg.get(), array_type, plain ? &keys[p] : nullptr, chosen[p],
                         from_key) < 0)
            return nullptr;
        rememberable = rememberable && from_key;
    }
    std::vector<PyObject *> matches;
    ref holder;
    if (match_keys(t, signatures, chosen, matches, holder) < 0) return nullptr;
    if (matches.empty()) {
        PyErr_SetString(PyExc_TypeError, "No matching signature found");
        return nullptr;
    }
    if (matches.size() > 1) {
        PyErr_SetString(PyExc_TypeError, "Function call with ambiguous argument types");
        return nullptr;
    }
    PyObject *result = PyObject_GetItem(signatures, matches[0]);
    if (result && rememberable && PyDict_CheckExact(signatures))
        remember(t, signatures, keys, result);
    return result;
}

// The key among a place's integer or floating candidates for a dtype.
const char *fast_key(const selection_place &place, char kind, Py_ssize_t itemsize) {
    const fast_candidate *list = kind == 'f' ? place.floats : place.integers;
    const int count = kind == 'f' ? place.float_count : place.integer_count;
    for (int c = 0; c < count; ++c)
        if (list[c].size == itemsize && (kind == 'f' || list[c].is_signed == (kind == 'i')))
            return list[c].key;
    return nullptr;
}

}  // namespace

PyObject *remembered_specialization(PyObject *signatures, PyObject *args) noexcept {
    for (const table_cache &c : caches) {
        if (!c.table) break;
        const parsed_table &parsed = c.parsed;
        if (parsed.dict != signatures) continue;
        if (parsed.version != dict_version(signatures) || !parsed.choice_count) return nullptr;
        const selection_table &t = *c.table;
        dtype_key keys[2];
        for (int p = 0; p < t.place_count; ++p) {
            Py_ssize_t position = t.places[p].position;
            if (p >= 2 || PyTuple_GET_SIZE(args) <= position ||
                !plain_array_key(PyTuple_GET_ITEM(args, position), selection_array_type(), keys[p]))
                return nullptr;
        }
        for (int k = 0; k < parsed.choice_count; ++k) {
            const remembered_choice &choice = parsed.choices[k];
            bool same = true;
            for (int p = 0; p < t.place_count && same; ++p) same = choice.places[p] == keys[p];
            if (same) return choice.chosen;
        }
        return nullptr;
    }
    return nullptr;
}

int intern_selection_names() noexcept { return intern_parameter_names(selection_params); }

const char *quiet_selection_key(const selection_place &place, PyObject *base) noexcept {
    PyObject *array_type = selection_array_type();
    if (!base || array_type == Py_None || (PyObject *)Py_TYPE(base) != array_type ||
        place.ndim != 1)
        return nullptr;
    ref dtype = ref::steal(PyObject_GetAttrString(base, "dtype"));
    ref size = ref::steal(dtype ? PyObject_GetAttrString(dtype.get(), "itemsize") : nullptr);
    ref kind_obj = ref::steal(size ? PyObject_GetAttrString(dtype.get(), "kind") : nullptr);
    Py_ssize_t itemsize;
    char kind;
    if (!kind_obj || convert_ssize(size.get(), itemsize) < 0 ||
        kind_character(kind_obj.get(), kind) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    if (kind == 'i' || kind == 'u' || kind == 'f') return fast_key(place, kind, itemsize);
    // An object array: the view object over it holds object references, so
    // the first candidate of that item size decides when it is the object type.
    if (kind == 'O') {
        for (int c = 0; c < place.probe_count; ++c) {
            const probe_candidate &candidate = place.probes[c];
            if ((Py_ssize_t)candidate.type->size != itemsize) continue;
            return candidate.type->group == 'O' ? candidate.key : nullptr;
        }
    }
    return nullptr;
}

PyObject *select_specialization(const selection_table &t, PyObject *args,
                                PyObject *kwargs) noexcept {
    PyObject *params[4];
    PyObject *result = nullptr;
    if (parse_arguments(selection_params, args, kwargs, params) == 0) {
        try {
            result = select_with(t, params);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
        }
    }
    if (!result) function_traceback("select_specialization", t.line);
    return asserted_result(result);
}

void remember_family(PyObject *object, published_family &out) noexcept {
    PyObject *table = object && is_function(object) ? fn(object)->signatures : nullptr;
    ref copy = ref::steal(table && PyDict_CheckExact(table) ? PyDict_Copy(table) : nullptr);
    if (!copy) {
        PyErr_Clear();  // the nearest joins then always make their calls
        return;
    }
    out.object = ref::borrow(object);
    out.version = dict_version(table);
    out.table = std::move(copy);
}

bool still_published(PyObject *value, published_family &family) noexcept {
    if (!value || value != family.object.get()) return false;
    PyObject *table = fn(value)->signatures;
    if (dict_version(table) == family.version) return true;
    // Changed since last seen: the same keys (exact str, so looking them up
    // in the copy runs no code) with the same specializations, as when a
    // change was undone.
    PyObject *copy = family.table.get();
    if (PyDict_GET_SIZE(table) != PyDict_GET_SIZE(copy)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *specialization;
    while (PyDict_Next(table, &pos, &key, &specialization)) {
        if (!PyUnicode_CheckExact(key) || PyDict_GetItemWithError(copy, key) != specialization) {
            PyErr_Clear();
            return false;
        }
    }
    family.version = dict_version(table);
    return true;
}

}  // namespace vardex
