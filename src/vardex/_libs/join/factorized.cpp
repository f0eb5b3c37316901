// The joins of factorized group labels (inner_join, left_outer_join,
// full_outer_join) and ffill_indexer.
#include "arguments.hpp"
#include "entry.hpp"
#include "families.hpp"
#include "typed_view.hpp"

namespace vardex::join {

namespace {

const char *const factorized_parameters[] = {"left", "right", "max_groups", "sort"};
PyObject *interned_names[3][4];
param_table inner_params = {"inner_join", factorized_parameters, 3, 3, interned_names[0]};
param_table left_outer_params = {"left_outer_join", factorized_parameters, 3, 4, interned_names[1]};
param_table full_outer_params = {"full_outer_join", factorized_parameters, 3, 3, interned_names[2]};

enum class factorized_kind { inner, left_outer, full_outer };

struct factorized_call {
    typed_view left, right;
    Py_ssize_t max_groups;
    PyObject *sort;  // borrowed
};

PyObject *factorized_impl(factorized_kind kind, factorized_call &) noexcept {
    switch (kind) {
        case factorized_kind::inner: return kernel_not_built("inner_join", line::inner_join);
        case factorized_kind::left_outer:
            return kernel_not_built("left_outer_join", line::left_outer_join);
        default: return kernel_not_built("full_outer_join", line::full_outer_join);
    }
}

// The argument entry of the three joins: the keys as read-only int64 views,
// then max_groups as a signed size; `sort` is kept unconverted.
template <factorized_kind Kind>
PyObject *factorized_entry(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    param_table &params = Kind == factorized_kind::inner        ? inner_params
                          : Kind == factorized_kind::left_outer ? left_outer_params
                                                                : full_outer_params;
    const int head = Kind == factorized_kind::inner        ? line::inner_join
                     : Kind == factorized_kind::left_outer ? line::left_outer_join
                                                           : line::full_outer_join;
    PyObject *values[4];
    if (parse_arguments(params, args, kwargs, values) < 0) return fail_at(params.public_name, head);
    factorized_call call;
    if (take_view(values[0], element_info_of<const_int64_tag>, 1, false, call.left) < 0 ||
        take_view(values[1], element_info_of<const_int64_tag>, 1, false, call.right) < 0 ||
        convert_ssize(values[2], call.max_groups) < 0)
        return fail_at(params.public_name, head);
    call.sort = Kind == factorized_kind::left_outer && values[3] ? values[3] : Py_True;
    return factorized_impl(Kind, call);
}

PyObject *ffill_indexer(PyObject *, PyObject *indexer) noexcept {
    typed_view view;
    if (take_view(indexer, element_info_of<const_int64_tag>, 1, false, view) < 0)
        return fail_at("ffill_indexer", line::ffill_indexer);
    return kernel_not_built("ffill_indexer", line::ffill_indexer);
}

}  // namespace

PyMethodDef inner_join_def = {"inner_join", as_method(&factorized_entry<factorized_kind::inner>),
                              entry_flags, nullptr};
PyMethodDef left_outer_join_def = {"left_outer_join",
                                   as_method(&factorized_entry<factorized_kind::left_outer>),
                                   entry_flags, nullptr};
PyMethodDef full_outer_join_def = {"full_outer_join",
                                   as_method(&factorized_entry<factorized_kind::full_outer>),
                                   entry_flags, nullptr};
PyMethodDef ffill_indexer_def = {"ffill_indexer", ffill_indexer, METH_O, nullptr};

int intern_factorized_names() noexcept {
    for (param_table *t : {&inner_params, &left_outer_params, &full_outer_params})
        if (intern_parameter_names(*t) < 0) return -1;
    return 0;
}

}  // namespace vardex::join
