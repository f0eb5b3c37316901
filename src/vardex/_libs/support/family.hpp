// The publication of a type-generic family at load: its specializations, one
// per signature key, in a signature table, and its public generic_function.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

#include "arguments.hpp"
#include "entry.hpp"
#include "generic_function.hpp"
#include "ref.hpp"

namespace vardex {

struct family_def {
    const char *name;
    int line;                 // first line of the family in the module source
    const char *doc;          // null for none
    bool asof_defaults;       // (1, None) with a defaults_record; else the empty tuple
    int allow_line;           // line of `allow_exact_matches` (as-of families)
    PyMethodDef *public_def;  // its entry is the family's selection routine
    PyMethodDef *specializations;
    const char *const *keys;
    int count;
    const char *const *varnames;  // parameters, then further locals
    int argcount;
    int nlocals;
};

// ---- a family derived from its description -----------------------------------
//
// A family is described once: its parameters (a param_table), the element
// types of its deciding arguments (a type_list), its selection table and the
// names its code object shows. The selection candidates, the method table of
// the specializations, the signature keys, the counts and the public object's
// method are all derived from these, so no list is written twice and no
// count can disagree with its list.

// Integer (Reals false) or floating (Reals true) candidates of a type list,
// in its order: the types a dtype's kind and item size decide alone.
template <class Tag, bool Reals>
constexpr bool decided_by_dtype =
    !Tag::is_object && (Reals ? Tag::group == 'R' : Tag::group == 'I' || Tag::group == 'U');

template <bool Reals, class... Tags>
constexpr auto dtype_candidates(type_list<Tags...>) {
    std::array<fast_candidate, (0 + ... + size_t(decided_by_dtype<Tags, Reals>))> out{};
    size_t i = 0;
    ((decided_by_dtype<Tags, Reals>
          ? (void)(out[i++] = fast_candidate{Py_ssize_t(Tags::size), Tags::group == 'I', Tags::key})
          : (void)0),
     ...);
    return out;
}

template <class List>
struct candidates_of;
template <class... Tags>
struct candidates_of<type_list<Tags...>> {
    static constexpr auto integers = dtype_candidates<false>(type_list<Tags...>{});
    static constexpr auto floats = dtype_candidates<true>(type_list<Tags...>{});
    static constexpr probe_candidate probes[] = {{&element_info_of<Tags>, Tags::key}...};
};

// The deciding argument `param` (at `position`, of `ndim` dimensions) with the
// candidates of the element types in `List`.
template <class List>
constexpr selection_place place_over(const char *param, Py_ssize_t position, int ndim) {
    using C = candidates_of<List>;
    return selection_place{param,
                           position,
                           ndim,
                           C::integers.data(),
                           int(C::integers.size()),
                           C::floats.data(),
                           int(C::floats.size()),
                           C::probes,
                           int(List::count)};
}

// The parameters of a public function, counted from their list.
template <size_t N>
constexpr param_table parameters_of(const char *public_name, const char *const (&names)[N],
                                    int required, PyObject *(&interned)[N]) {
    return param_table{public_name, names, required, int(N), interned};
}

// A family's selection over its deciding arguments; a call with fewer
// positional arguments than the required parameters names their count.
template <size_t N>
selection_table selection_over(const selection_place (&places)[N], const param_table &params,
                               int line) {
    return selection_table{places, int(N), params.required, line};
}

template <const selection_table &Selection>
PyObject *select_by(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    return select_specialization(Selection, args, kwargs);
}

// The names a family's code object shows: its parameters, then its further
// locals, counted from their list.
struct code_names {
    const char *const *names;
    int count;
    template <size_t N>
    constexpr code_names(const char *const (&list)[N]) : names(list), count(int(N)) {}
};

// The optional parameters of the as-of families: their defaults come from
// the object's record, and a refused allow_exact_matches reports `allow_line`.
struct no_asof_defaults {};
struct asof_defaults_at {
    int allow_line;
};

namespace detail {
inline family_def family_head(const param_table &params, const selection_table &selection,
                              const char *doc, PyMethodDef &public_def, code_names varnames) {
    family_def f = {};
    f.name = params.public_name;
    f.line = selection.line;
    f.doc = doc;
    f.public_def = &public_def;
    f.varnames = varnames.names;
    f.argcount = params.total;
    f.nlocals = varnames.count;
    return f;
}
inline void set_defaults(family_def &, no_asof_defaults) {}
inline void set_defaults(family_def &f, asof_defaults_at d) {
    f.asof_defaults = true;
    f.allow_line = d.allow_line;
}
}  // namespace detail

// A family with one specialization per element type of `Types` (Entry<Tag>).
template <template <class> class Entry, const selection_table &Selection, class Types,
          class Defaults = no_asof_defaults>
const family_def &family_over(const param_table &params, const char *doc, code_names varnames,
                              Defaults defaults = {}) {
    static PyMethodDef public_def = {params.public_name, as_method(&select_by<Selection>),
                                     entry_flags, doc};
    static const family_def family = [&] {
        family_def f = detail::family_head(params, Selection, doc, public_def, varnames);
        detail::set_defaults(f, defaults);
        f.specializations = specialization_methods<Entry>(f.name, doc, Types{});
        f.keys = signature_keys(Types{});
        f.count = int(Types::count);
        return f;
    }();
    return family;
}

// A family with one specialization per pair of element types, those of
// `Keys` outermost (Entry<Key, By>).
template <template <class, class> class Entry, const selection_table &Selection, class Keys,
          class Bys, class Defaults = no_asof_defaults>
const family_def &pair_family_over(const param_table &params, const char *doc,
                                   code_names varnames, Defaults defaults = {}) {
    static PyMethodDef public_def = {params.public_name, as_method(&select_by<Selection>),
                                     entry_flags, doc};
    static const family_def family = [&] {
        family_def f = detail::family_head(params, Selection, doc, public_def, varnames);
        detail::set_defaults(f, defaults);
        f.specializations = pair_specialization_methods<Entry>(f.name, Keys{}, Bys{});
        f.keys = pair_signature_keys(Keys{}, Bys{});
        f.count = int(Keys::count * Bys::count);
        return f;
    }();
    return family;
}

// The family's code object: its parameter and local names and its first line,
// which tracebacks and introspection show.
PyObject *make_family_code(const family_def &family) noexcept;

// Creates the specializations and the public object and stores the latter in
// the module namespace. On failure sets `failing_line` to the line to report.
int publish_family(const family_def &family, PyObject *code, int &failing_line) noexcept;

// The defaults getter of every as-of specialization: ((allow_exact_matches as
// a bool, tolerance), None) from the object's record.
PyObject *asof_defaults_getter(PyObject *function) noexcept;

}  // namespace vardex
