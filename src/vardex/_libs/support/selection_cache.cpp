// The selection's memory between calls (see selection_cache.hpp): one slot
// per family table with its parsed keys and remembered choices, and the one
// look-up a repeated family call makes before it would select again.
#include "selection_cache.hpp"

#include <numpy/ndarraytypes.h>

#include "arguments.hpp"
#include "contract.hpp"
#include "module_frame.hpp"
#include "python_compat.hpp"
#include "ref.hpp"

namespace vardex {

namespace {

// One cache per selection table (families of one table share it). A module
// has a fixed handful of tables, fewer than the slots.
constexpr int table_slots = 16;
struct table_cache {
    const selection_table *table;
    parsed_table parsed;
};
table_cache caches[table_slots];

parsed_table &cache_for(const selection_table &t) {
    for (auto &c : caches) {
        if (c.table == &t) return c.parsed;
        if (!c.table) {
            c.table = &t;
            return c.parsed;
        }
    }
    // More tables than slots is a fault of the build. Should it happen, a
    // table without a slot parses its keys at every call and remembers
    // nothing: an empty scratch slot, forgotten at the next use.
    VARDEX_ASSERT(!"more selection tables than cache slots");
    static parsed_table overflow;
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
    VARDEX_ASSERT(parsed.keys.size() == parsed.parts.size());
    VARDEX_ASSERT(version == dict_version(signatures));  // reading the keys changed nothing
    parsed.dict = signatures;
    parsed.version = version;
    return 0;
}

// The slots fill in order; once all are taken, the next to be replaced is one of them.
bool choices_well_formed(const parsed_table &parsed) {
    if (parsed.choice_count < remembered_choice_slots)
        return 0 <= parsed.choice_count && parsed.next_choice == 0;
    return parsed.choice_count == remembered_choice_slots && 0 <= parsed.next_choice &&
           parsed.next_choice < remembered_choice_slots;
}

}  // namespace

PyObject *selection_array_type() noexcept {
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

bool plain_array_key(PyObject *arg, PyObject *array_type, dtype_key &key) noexcept {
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

int parsed_signatures(const selection_table &t, PyObject *signatures, const parsed_table *&out) {
    VARDEX_ASSERT(PyDict_CheckExact(signatures));
    parsed_table &parsed = cache_for(t);
    if (parsed.dict != signatures || parsed.version != dict_version(signatures)) {
        int status = parse_table(signatures, parsed);
        if (status != 0) return status;
    }
    out = &parsed;
    return 0;
}

void remember_choice(const selection_table &t, PyObject *signatures, const dtype_key *keys,
                     PyObject *chosen) noexcept {
    VARDEX_ASSERT(t.place_count <= remembered_places && chosen);
    parsed_table &parsed = cache_for(t);
    if (parsed.dict != signatures || parsed.version != dict_version(signatures)) return;
    VARDEX_ASSERT(choices_well_formed(parsed));
    int slot = parsed.choice_count;
    if (slot < remembered_choice_slots) {
        ++parsed.choice_count;
    } else {
        slot = parsed.next_choice;
        parsed.next_choice = (slot + 1) % parsed.choice_count;
    }
    remembered_choice &choice = parsed.choices[slot];
    for (int p = 0; p < t.place_count; ++p) choice.places[p] = keys[p];
    choice.chosen = chosen;
    VARDEX_ASSERT(choices_well_formed(parsed));
}

PyObject *remembered_specialization(PyObject *signatures, PyObject *args) noexcept {
    for (const table_cache &c : caches) {
        if (!c.table) break;
        const parsed_table &parsed = c.parsed;
        if (parsed.dict != signatures) continue;
        if (parsed.version != dict_version(signatures) || !parsed.choice_count) return nullptr;
        const selection_table &t = *c.table;
        VARDEX_ASSERT(t.place_count <= remembered_places && choices_well_formed(parsed));
        dtype_key keys[remembered_places];
        for (int p = 0; p < t.place_count; ++p) {
            Py_ssize_t position = t.places[p].position;
            if (p >= remembered_places || PyTuple_GET_SIZE(args) <= position ||
                !plain_array_key(PyTuple_GET_ITEM(args, position), selection_array_type(), keys[p]))
                return nullptr;
        }
        for (int k = 0; k < parsed.choice_count; ++k) {
            const remembered_choice &choice = parsed.choices[k];
            bool same = true;
            for (int p = 0; p < t.place_count && same; ++p) same = choice.places[p] == keys[p];
            if (same) {
                VARDEX_ASSERT(choice.chosen);
                return choice.chosen;
            }
        }
        return nullptr;
    }
    return nullptr;
}

}  // namespace vardex
