// The selection of a family's specialization (see selection.hpp).
//
// Rough map of the file:
//   matching   the decided key parts against the table: through its parsed
//              keys (selection_cache.cpp), or, for keys other than exact str,
//              through the keys' own strip and split
//   places     one deciding place: the argument's dtype attributes against
//              the fast candidates, else a view probed for each probe candidate
//   select     the entry: the places in order, one match, the choice kept
//              when it followed from dtype keys alone
//   quiet key  the key a place would decide, read without Python-level code
#include "selection.hpp"

#include <new>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "context.hpp"
#include "contract.hpp"
#include "module_frame.hpp"
#include "ref.hpp"
#include "selection_cache.hpp"
#include "typed_view.hpp"

namespace vardex {

namespace {

// Filled through selection_params; parse_arguments hands select_with its params in this order:
// signatures, args, kwargs, defaults.
PyObject *selection_names[4];
const char *const selection_name_text[] = {"signatures", "args", "kwargs", "defaults"};
param_table selection_params = {"select_specialization", selection_name_text, 4, 4,
                                selection_names};
// The dtype attributes the quiet key reads, before every one-pass nearest join.
PyObject *dtype_name, *itemsize_name, *kind_name;

// Matching over keys that are not all exact str: the key's own strip and split.
int match_general(PyObject *signatures, const char *const *chosen, int places,
                  std::vector<PyObject *> &matches, ref &holder) {
    // Any iterable of keys works here: the list copy gives indexed access and keeps every key
    // alive while the keys' own strip and split run.
    ref keys = ref::steal(PySequence_List(signatures));
    if (!keys) return -1;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.get()); ++k) {
        PyObject *key = PyList_GET_ITEM(keys.get(), k);
        // strip("()") drops parentheses from both ends, and the split on "|" gives one part per
        // place: "(int64|float64)" becomes ["int64", "float64"].
        ref stripped = ref::steal(PyObject_CallMethod(key, "strip", "s", "()"));
        if (!stripped) return -1;
        ref parts = ref::steal(PyObject_CallMethod(stripped.get(), "split", "s", "|"));
        if (!parts) return -1;
        bool matched = false;
        // A key matches only when at least one place is decided and every decided place equals its
        // part; an undecided place accepts any part.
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
    // `matches` holds borrowed items of the list, so the list must outlive them.
    holder = std::move(keys);  // keeps the matched keys alive
    return 0;
}

int match_keys(const selection_table &t, PyObject *signatures, const char *const *chosen,
               std::vector<PyObject *> &matches, ref &holder) {
    // Only an exact dict can have parsed keys; anything else, or a table parsed_signatures
    // declines with a positive status, takes the general path.
    if (!PyDict_CheckExact(signatures))
        return match_general(signatures, chosen, t.place_count, matches, holder);
    const parsed_table *parsed = nullptr;
    int status = parsed_signatures(t, signatures, parsed);
    if (status < 0) return -1;
    if (status > 0) return match_general(signatures, chosen, t.place_count, matches, holder);
    // The matches are the dict's own keys, so holding the dict keeps them alive as the list does
    // on the general path.
    holder = ref::borrow(signatures);
    for (size_t k = 0; k < parsed->keys.size(); ++k) {
        const auto &parts = parsed->parts[k];
        bool matched = false;
        for (int p = 0; p < t.place_count; ++p) {
            if (!chosen[p]) continue;
            if ((size_t)p >= parts.size()) {
                // The same error the general path's sequence lookup raises for a key with too few
                // parts, so both paths fail alike.
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return -1;
            }
            matched = parts[p] == chosen[p];
            if (!matched) break;
        }
        if (matched) matches.push_back(parsed->keys[k]);
    }
    return 0;
}

// ord() of a dtype's kind.
int kind_character(PyObject *kind, char &out) {
    if (PyUnicode_Check(kind) && PyUnicode_GET_LENGTH(kind) == 1) {
        Py_UCS4 c = PyUnicode_READ_CHAR(kind, 0);
        // Kinds outside ASCII become 0, for which no candidate list is chosen.
        out = c < 128 ? (char)c : 0;
        return 0;
    }
    if (PyBytes_Check(kind) && PyBytes_GET_SIZE(kind) == 1) {
        out = PyBytes_AS_STRING(kind)[0];
        return 0;
    }
    // Otherwise a TypeError worded as ord() words it for the same argument.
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

// Decides one place: the key part, or null when it stays undetermined.
// `rememberable` tells whether the part follows from `key` alone (given, when
// not null, for an argument plain_array_key accepts): chosen among the fast
// candidates from the very item size, kind and ndim the key holds.
int decide_place(const selection_place &place, PyObject *arg, PyObject *array_type,
                 const dtype_key *key, const char *&chosen, bool &rememberable) {
    chosen = nullptr;
    rememberable = false;
    ref dtype;
    // The dtype comes from an instance of the array type, subclasses included, or from the base of
    // a view object over one; with None as array type, or any other argument, only the probes
    // decide, unfiltered by size.
    if (array_type != Py_None) {
        if (PyType_IsSubtype(Py_TYPE(arg), reinterpret_cast<PyTypeObject *>(array_type))) {
            dtype = ref::steal(PyObject_GetAttrString(arg, "dtype"));
            if (!dtype) return -1;
        } else if (is_view_object(arg)) {
            ref base = ref::steal(PyObject_GetAttrString(arg, "base"));
            if (!base) return -1;
            if (PyType_IsSubtype(Py_TYPE(base.get()),
                                 reinterpret_cast<PyTypeObject *>(array_type))) {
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
        // Signed and unsigned integers share one list, told apart by is_signed below; other kinds
        // have no fast candidates and fall to the probes.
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
            // For example, a one-dimensional int32 array at a place of ndim 1 takes the first
            // integer candidate of size 4 marked signed; a uint32 array skips it.
            if (kind != 'f' && list[c].is_signed != (kind == 'i')) continue;
            chosen = list[c].key;
            // Rememberable only when the quiet key read the same item size, kind and ndim, so a
            // cached choice follows from that key alone.
            rememberable =
                key && key->item_size == itemsize && key->kind == kind && key->ndim == ndim;
            return 0;
        }
    }
    for (int c = 0; c < place.probe_count; ++c) {
        const probe_candidate &candidate = place.probes[c];
        // With a known item size, a probe of another element size is skipped; a probed choice
        // leaves rememberable false, so it is never remembered.
        if (itemsize != -1 && (size_t)itemsize != candidate.type->size) continue;
        if (probe_view(arg, *candidate.type, place.ndim)) {
            chosen = candidate.key;
            return 0;
        }
    }
    // When no candidate fits, chosen stays null and the place accepts any key part.
    return 0;
}

int missing_argument(const selection_table &t, PyObject *args) {
    // message_count is the table's own count for the message; 2 with one argument gives "Expected
    // at least 2 arguments, got 1".
    PyErr_Format(PyExc_TypeError, "Expected at least %d argument%s, got %d", t.message_count,
                 t.message_count != 1 ? "s" : "", (int)PyTuple_GET_SIZE(args));
    return -1;
}

PyObject *select_with(const selection_table &t, PyObject *const *params) {
    PyObject *signatures = params[0], *args = params[1], *kwargs = params[2];
    if (kwargs != Py_None) {
        int truth = convert_truth(kwargs);
        if (truth < 0) return nullptr;
        // An empty kwargs is treated as absent, so no name lookup runs on it.
        if (!truth) kwargs = Py_None;
    }
    if (!PyTuple_Check(args)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument 'args' has incorrect type (expected tuple, got %.200s)",
                     Py_TYPE(args)->tp_name);
        return nullptr;
    }
    PyObject *array_type = selection_array_type();
    VARDEX_ASSERT(t.place_count <= remembered_places);  // the most any family decides
    const char *chosen[remembered_places] = {nullptr, nullptr};
    dtype_key keys[remembered_places];
    // Starts true only when every place fits the key array; each place's from_key can only turn it
    // false.
    bool rememberable = t.place_count <= remembered_places;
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
        // keys[p] is filled and passed only when plain_array_key accepts the argument; otherwise
        // decide_place gets null and the choice cannot be remembered.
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
    // Zero matches and more than one each raise TypeError; only exactly one key selects an entry.
    if (matches.empty()) {
        PyErr_SetString(PyExc_TypeError, "No matching signature found");
        return nullptr;
    }
    if (matches.size() > 1) {
        PyErr_SetString(PyExc_TypeError, "Function call with ambiguous argument types");
        return nullptr;
    }
    // The entry is fetched with the signatures' own item lookup, so a mapping other than a dict
    // works here too.
    PyObject *result = PyObject_GetItem(signatures, matches[0]);
    // Kept only for an exact dict, and only when each place followed from its dtype key alone.
    if (result && rememberable && PyDict_CheckExact(signatures))
        remember_choice(t, signatures, keys, result);
    return result;
}

// The key among a place's integer or floating candidates for a dtype.
const char *fast_key(const selection_place &place, char kind, Py_ssize_t itemsize) {
    // Any kind other than 'f' searches the integer list, so callers pass only 'i', 'u' or 'f'.
    const fast_candidate *list = kind == 'f' ? place.floats : place.integers;
    const int count = kind == 'f' ? place.float_count : place.integer_count;
    for (int c = 0; c < count; ++c)
        if (list[c].size == itemsize && (kind == 'f' || list[c].is_signed == (kind == 'i')))
            return list[c].key;
    return nullptr;
}

}  // namespace

int intern_selection_names() noexcept {
    // Parameter names first, then the three dtype attribute names the quiet key reads.
    if (intern_parameter_names(selection_params) < 0) return -1;
    return intern_names({{dtype_name, "dtype"}, {itemsize_name, "itemsize"}, {kind_name, "kind"}});
}

const char *quiet_selection_key(const selection_place &place, PyObject *base) noexcept {
    PyObject *array_type = selection_array_type();
    // Only an exact instance of the array type at a one-dimensional place is read; a missing base,
    // no array type or anything else yields null.
    if (!base || array_type == Py_None || (PyObject *)Py_TYPE(base) != array_type ||
        place.ndim != 1)
        return nullptr;
    // Each attribute is read only when the previous one succeeded, through names interned once, so
    // a failure anywhere leaves kind_obj null.
    ref dtype = ref::steal(PyObject_GetAttr(base, dtype_name));
    ref size = ref::steal(dtype ? PyObject_GetAttr(dtype.get(), itemsize_name) : nullptr);
    ref kind_obj = ref::steal(size ? PyObject_GetAttr(dtype.get(), kind_name) : nullptr);
    Py_ssize_t itemsize;
    char kind;
    if (!kind_obj || convert_ssize(size.get(), itemsize) < 0 ||
        kind_character(kind_obj.get(), kind) < 0) {
        // The error is cleared: the quiet key reports failure only as null, never as a pending
        // exception.
        PyErr_Clear();
        return nullptr;
    }
    if (kind == 'i' || kind == 'u' || kind == 'f') return fast_key(place, kind, itemsize);
    // An object array: the view object over it holds object references, so
    // the first candidate of that item size decides when it is the object type.
    if (kind == 'O') {
        for (int c = 0; c < place.probe_count; ++c) {
            const probe_candidate &candidate = place.probes[c];
            // For an object array of item size 8, the first probe of size 8 decides: its key when
            // its group is 'O', else null.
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
    // On a parsing failure, result stays null and only the traceback entry below is added.
    if (parse_arguments(selection_params, args, kwargs, params) == 0) {
        try {
            result = select_with(t, params);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
        }
    }
    // Every failure, parsing included, gets a traceback entry named select_specialization at the
    // table's line.
    if (!result) function_traceback("select_specialization", t.line);
    return asserted_result(result);
}

}  // namespace vardex
