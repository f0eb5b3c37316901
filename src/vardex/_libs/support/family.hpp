// A type-generic family described once, by one row (family_row), and its
// publication at load: the parameter table, the interned names, the selection
// table, the specializations' method table, the signature keys and the public
// object are all derived from the row. A plain function's row gives its
// parameter table and its method.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

#include "arguments.hpp"
#include "entry.hpp"
#include "generic_function.hpp"
#include "ref.hpp"

namespace vardex {

// ---- the deciding places ----------------------------------------------------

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

// ---- the row ------------------------------------------------------------------

// A list of names counted from its declaration: a code object's names
// (its parameters, then its further locals), or a plain function's parameters.
struct code_names {
    const char *const *names;
    int count;
    template <size_t N>
    constexpr code_names(const char *const (&list)[N]) : names(list), count(int(N)) {}
};

// The deciding places of a family's selection, counted from their list.
struct place_list {
    const selection_place *places = nullptr;
    int count = 0;
    constexpr place_list() = default;
    template <size_t N>
    constexpr place_list(const selection_place (&list)[N]) : places(list), count(int(N)) {}
};

// Everything a caller sees of one family or plain function that its code does
// not say: the rest is derived from this (family_tables, family_of,
// function_def). The names and lines come from the module's trace_lines.hpp,
// which keeps them fixed however the code is laid out.
struct family_row {
    const char *name;          // the public name, which every message and traceback entry carries
    code_names names;          // the parameters first, in signature order
    int parameters;            // how many of `names` are parameters
    int required;              // the parameters without a default, which come first
    int line;                  // the first line: traceback entries and co_firstlineno
    place_list deciding = {};  // the arguments whose element types select (families)
    const char *doc = nullptr;
    // The as-of families: their optional parameters (allow_exact_matches,
    // tolerance) default from each object's record, and a refused
    // allow_exact_matches reports this line. 0 for every other family.
    int allow_line = 0;

    constexpr bool record_defaults() const noexcept { return allow_line != 0; }
};

// The tables a row's calls use, made from it once: its parameter table (with
// the parameter names interned at load by intern_parameters) and its
// selection table, whose count in "Expected at least %d argument%s" is the
// required parameters.
template <const family_row &Row>
struct family_tables {
    static_assert(0 < Row.required && Row.required <= Row.parameters &&
                      Row.parameters <= Row.names.count,
                  "the required parameters lead the parameters, which lead the names");
    static inline PyObject *interned[Row.parameters] = {};
    static inline param_table params = {Row.name, Row.names.names, Row.required, Row.parameters,
                                        interned};
    static constexpr selection_table selection = {Row.deciding.places, Row.deciding.count,
                                                  Row.required, Row.line};
};

// Interns the parameter names of each row, once at load.
template <const family_row &...Rows>
int intern_parameters() noexcept {
    return ((intern_parameter_names(family_tables<Rows>::params) < 0) || ...) ? -1 : 0;
}

// ---- the family and its publication ---------------------------------------------

// What the load publishes of a family: its row and the method tables derived
// from it and from its entry and element types.
struct family_def {
    const family_row *row;
    PyMethodDef *public_def;  // its entry is the family's selection routine
    PyMethodDef *specializations;
    const char *const *keys;  // the signature key of each specialization
    int count;
};

template <const selection_table &Selection>
PyObject *select_by(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    return select_specialization(Selection, args, kwargs);
}

namespace detail {
// A family's entry template with its row bound: Entry<Row, Tag>, or
// Entry<Row, Key, By> for a family over pairs.
template <const family_row &Row, template <const family_row &, class...> class Entry>
struct entry_of_row {
    template <class Tag>
    using of = Entry<Row, Tag>;
};
template <const family_row &Row, template <const family_row &, class...> class Entry>
struct pair_entry_of_row {
    template <class Key, class By>
    using of = Entry<Row, Key, By>;
};

// Whether the deciding place `at` of a row offers the types of `List`, as
// the specializations of that place are made from it.
template <const family_row &Row, class List>
constexpr bool place_offers(int at) {
    return at < Row.deciding.count && Row.deciding.places[at].probe_count == int(List::count);
}

template <const family_row &Row>
PyMethodDef *public_def_of() {
    static PyMethodDef def = {Row.name, as_method(&select_by<family_tables<Row>::selection>),
                              entry_flags, Row.doc};
    return &def;
}
}  // namespace detail

// A family with one specialization per element type of `Types`, each running
// Entry<Row, Tag>::call.
template <const family_row &Row, template <const family_row &, class...> class Entry, class Types>
const family_def &family_of() {
    static_assert(Row.deciding.count == 1 && detail::place_offers<Row, Types>(0),
                  "one deciding place, over the family's element types");
    using entry = detail::entry_of_row<Row, Entry>;
    static const family_def family = {
        &Row, detail::public_def_of<Row>(),
        specialization_methods<entry::template of>(Row.name, Row.doc, Types{}),
        signature_keys(Types{}), int(Types::count)};
    return family;
}

// A family with one specialization per pair of element types, those of
// `Keys` outermost, each running Entry<Row, Key, By>::call.
template <const family_row &Row, template <const family_row &, class...> class Entry, class Keys,
          class Bys>
const family_def &pair_family_of() {
    static_assert(Row.deciding.count == 2 && detail::place_offers<Row, Keys>(0) &&
                      detail::place_offers<Row, Bys>(1),
                  "two deciding places, over the family's two lists of element types");
    using entry = detail::pair_entry_of_row<Row, Entry>;
    static const family_def family = {
        &Row, detail::public_def_of<Row>(),
        pair_specialization_methods<entry::template of>(Row.name, Keys{}, Bys{}),
        pair_signature_keys(Keys{}, Bys{}), int(Keys::count * Bys::count)};
    return family;
}

// The method of a plain function: no selection and no code object, its entry
// called as it is.
template <const family_row &Row, class Entry>
PyMethodDef function_def(Entry *entry) noexcept {
    return {Row.name, as_method(entry), entry_flags, Row.doc};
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
