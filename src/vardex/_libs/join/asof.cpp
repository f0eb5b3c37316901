// The as-of join families, plain (asof_join_backward, asof_join_forward,
// asof_join_nearest) and grouped (the three *_on_X_by_Y): their argument
// entries with the defaults of the two optional parameters, and their
// selection tables.
#include "arguments.hpp"
#include "entry.hpp"
#include "families.hpp"
#include "generic_function.hpp"
#include "typed_view.hpp"

namespace vardex::join {

namespace {

// ---- selection tables ---------------------------------------------------------

const fast_candidate key_integers[] = {{1, false, "uint8_t"}, {2, false, "uint16_t"},
                                       {4, false, "uint32_t"}, {8, false, "uint64_t"},
                                       {1, true, "int8_t"},   {2, true, "int16_t"},
                                       {4, true, "int32_t"},  {8, true, "int64_t"}};
const fast_candidate key_floats[] = {{4, false, "float"}, {8, false, "float64_t"}};
const probe_candidate key_probes[] = {
    {&element_info_of<uint8_tag>, "uint8_t"}, {&element_info_of<uint16_tag>, "uint16_t"},
    {&element_info_of<uint32_tag>, "uint32_t"}, {&element_info_of<uint64_tag>, "uint64_t"},
    {&element_info_of<int8_tag>, "int8_t"},   {&element_info_of<int16_tag>, "int16_t"},
    {&element_info_of<int32_tag>, "int32_t"}, {&element_info_of<int64_tag>, "int64_t"},
    {&element_info_of<float_tag>, "float"},   {&element_info_of<float64_tag>, "float64_t"}};
const fast_candidate by_integers[] = {{8, true, "int64_t"}, {8, false, "uint64_t"}};
const probe_candidate by_probes[] = {{&element_info_of<object_tag>, "object"},
                                     {&element_info_of<int64_tag>, "int64_t"},
                                     {&element_info_of<uint64_tag>, "uint64_t"}};

const selection_place key_place = {"left_values", 0, 1, key_integers, 8, key_floats, 2,
                                   key_probes, 10};
const selection_place grouped_places[] = {
    key_place, {"left_by_values", 2, 1, by_integers, 2, nullptr, 0, by_probes, 3}};

template <int Line>
const selection_table asof_selection = {&key_place, 1, 2, Line};
template <int Line>
const selection_table grouped_selection = {grouped_places, 2, 4, Line};

template <int Line>
PyObject *select_asof(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    return select_specialization(asof_selection<Line>, args, kwargs);
}
template <int Line>
PyObject *select_grouped(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    return select_specialization(grouped_selection<Line>, args, kwargs);
}

// ---- families -------------------------------------------------------------------

// `arrays` required array parameters, then allow_exact_matches and tolerance;
// array parameter i stands on line `line + i`, allow_exact_matches on `allow_line`.
struct asof_family {
    const char *name;
    int line;
    int allow_line;
    int arrays;
    param_table &params;
};

const char *const plain_parameters[] = {"left_values", "right_values", "allow_exact_matches",
                                        "tolerance"};
const char *const grouped_parameters[] = {"left_values",         "right_values",
                                          "left_by_values",      "right_by_values",
                                          "allow_exact_matches", "tolerance"};
PyObject *interned_names[6][6];
param_table backward_params = {"asof_join_backward", plain_parameters, 2, 4, interned_names[0]};
param_table forward_params = {"asof_join_forward", plain_parameters, 2, 4, interned_names[1]};
param_table nearest_params = {"asof_join_nearest", plain_parameters, 2, 4, interned_names[2]};
param_table backward_by_params = {"asof_join_backward_on_X_by_Y", grouped_parameters, 4, 6,
                                  interned_names[3]};
param_table forward_by_params = {"asof_join_forward_on_X_by_Y", grouped_parameters, 4, 6,
                                 interned_names[4]};
param_table nearest_by_params = {"asof_join_nearest_on_X_by_Y", grouped_parameters, 4, 6,
                                 interned_names[5]};

const asof_family backward = {"asof_join_backward", line::asof_join_backward, 838, 2,
                              backward_params};
const asof_family forward = {"asof_join_forward", line::asof_join_forward, 891, 2, forward_params};
const asof_family nearest = {"asof_join_nearest", line::asof_join_nearest, 945, 2, nearest_params};
const asof_family backward_by = {"asof_join_backward_on_X_by_Y",
                                 line::asof_join_backward_on_X_by_Y, 653, 4, backward_by_params};
const asof_family forward_by = {"asof_join_forward_on_X_by_Y", line::asof_join_forward_on_X_by_Y,
                                722, 4, forward_by_params};
const asof_family nearest_by = {"asof_join_nearest_on_X_by_Y", line::asof_join_nearest_on_X_by_Y,
                                791, 4, nearest_by_params};

// What an argument entry hands to the implementation.
struct asof_arguments {
    typed_view left_values, right_values, left_by_values, right_by_values;
    int allow_exact_matches;
    PyObject *tolerance;  // borrowed from the caller or the record
};

template <const asof_family &F, class Key, class By>
PyObject *asof_impl(asof_arguments &) noexcept {
    return kernel_not_built(F.name, F.line);
}

// The argument entry: omitted optional arguments come from the record of the
// object the entry is called on; the arrays become writable views in order.
template <const asof_family &F, class Key, class By>
PyObject *asof_entry(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *values[6];
    if (parse_arguments(F.params, args, kwargs, values) < 0) return fail_at(F.name, F.line);
    asof_arguments a;
    typed_view *views[4] = {&a.left_values, &a.right_values, &a.left_by_values,
                            &a.right_by_values};
    for (int i = 0; i < F.arrays; ++i) {
        const element_info &type = i < 2 ? element_info_of<Key> : element_info_of<By>;
        if (take_view(values[i], type, 1, true, *views[i]) < 0) return fail_at(F.name, F.line + i);
    }
    const defaults_record *record = function_record(self);
    PyObject *allow = values[F.arrays];
    if (allow) {
        a.allow_exact_matches = convert_truth(allow);
        if (a.allow_exact_matches < 0) return fail_at(F.name, F.allow_line);
    } else {
        a.allow_exact_matches = record ? record->allow_exact_matches : 1;
    }
    PyObject *tolerance = values[F.arrays + 1];
    a.tolerance = tolerance ? tolerance : record ? record->tolerance : Py_None;
    return asof_impl<F, Key, By>(a);
}

template <const asof_family &F>
struct plain_entry {
    template <class Key>
    struct of {
        static PyObject *call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
            return asof_entry<F, Key, Key>(self, args, kwargs);
        }
    };
};

template <const asof_family &F>
struct grouped_entry {
    template <class Key, class By>
    struct of {
        static PyObject *call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
            return asof_entry<F, Key, By>(self, args, kwargs);
        }
    };
};

const char *const plain_varnames[] = {"left_values",   "right_values",  "allow_exact_matches",
                                      "tolerance",     "left_pos",      "right_pos",
                                      "left_size",     "right_size",    "left_indexer",
                                      "right_indexer", "has_tolerance", "tolerance_",
                                      "diff"};
const char *const nearest_varnames[] = {"left_values", "right_values", "allow_exact_matches",
                                        "tolerance",   "left_size",    "right_size",
                                        "i",           "left_indexer", "right_indexer",
                                        "bli",         "bri",          "fli",
                                        "fri",         "bdiff",        "fdiff"};
const char *const grouped_varnames[] = {
    "left_values",   "right_values",    "left_by_values", "right_by_values", "allow_exact_matches",
    "tolerance",     "left_pos",        "right_pos",      "left_size",       "right_size",
    "found_right_pos", "left_indexer",  "right_indexer",  "has_tolerance",   "tolerance_",
    "diff",          "hash_table",      "by_value"};
const char *const grouped_nearest_varnames[] = {
    "left_values",    "right_values",  "left_by_values", "right_by_values", "allow_exact_matches",
    "tolerance",      "left_size",     "right_size",     "i",               "left_indexer",
    "right_indexer",  "bli",           "bri",            "fli",             "fri",
    "bdiff",          "fdiff"};

template <const asof_family &F>
const family_def &plain_family(PyMethodDef *public_def, const char *const *varnames, int nlocals) {
    static const family_def family = {
        F.name,
        F.line,
        nullptr,
        true,
        F.allow_line,
        public_def,
        specialization_methods<plain_entry<F>::template of>(F.name, nullptr, asof_key_types{}),
        signature_keys(asof_key_types{}),
        (int)asof_key_types::count,
        varnames,
        4,
        nlocals};
    return family;
}

template <const asof_family &F>
const family_def &grouped_family(PyMethodDef *public_def, const char *const *varnames,
                                 int nlocals) {
    static const family_def family = {
        F.name,
        F.line,
        nullptr,
        true,
        F.allow_line,
        public_def,
        pair_specialization_methods<grouped_entry<F>::template of>(F.name, asof_key_types{},
                                                                   by_key_types{}),
        pair_signature_keys(asof_key_types{}, by_key_types{}),
        (int)(asof_key_types::count * by_key_types::count),
        varnames,
        6,
        nlocals};
    return family;
}

}  // namespace

int intern_asof_names() noexcept {
    for (param_table *t : {&backward_params, &forward_params, &nearest_params, &backward_by_params,
                           &forward_by_params, &nearest_by_params})
        if (intern_parameter_names(*t) < 0) return -1;
    return 0;
}

const family_def &asof_join_backward_family() {
    static PyMethodDef def = {backward.name, as_method(&select_asof<line::asof_join_backward>),
                              entry_flags, nullptr};
    return plain_family<backward>(&def, plain_varnames, 13);
}
const family_def &asof_join_forward_family() {
    static PyMethodDef def = {forward.name, as_method(&select_asof<line::asof_join_forward>),
                              entry_flags, nullptr};
    return plain_family<forward>(&def, plain_varnames, 13);
}
const family_def &asof_join_nearest_family() {
    static PyMethodDef def = {nearest.name, as_method(&select_asof<line::asof_join_nearest>),
                              entry_flags, nullptr};
    return plain_family<nearest>(&def, nearest_varnames, 15);
}
const family_def &asof_join_backward_on_X_by_Y_family() {
    static PyMethodDef def = {backward_by.name,
                              as_method(&select_grouped<line::asof_join_backward_on_X_by_Y>),
                              entry_flags, nullptr};
    return grouped_family<backward_by>(&def, grouped_varnames, 18);
}
const family_def &asof_join_forward_on_X_by_Y_family() {
    static PyMethodDef def = {forward_by.name,
                              as_method(&select_grouped<line::asof_join_forward_on_X_by_Y>),
                              entry_flags, nullptr};
    return grouped_family<forward_by>(&def, grouped_varnames, 18);
}
const family_def &asof_join_nearest_on_X_by_Y_family() {
    static PyMethodDef def = {nearest_by.name,
                              as_method(&select_grouped<line::asof_join_nearest_on_X_by_Y>),
                              entry_flags, nullptr};
    return grouped_family<nearest_by>(&def, grouped_nearest_varnames, 17);
}

}  // namespace vardex::join
