// The as-of join families, plain (asof_join_backward, asof_join_forward,
// asof_join_nearest) and grouped (the three *_on_X_by_Y): their argument
// entries with the defaults of the two optional parameters, and what each
// entry runs. The families' rows are in asof_families.hpp.
//
// Each family has roads (support/load_bindings.hpp says what a road is),
// chosen per call from what the call is handed.
//
// Rough map of the as-of files: which scan runs when, and where it lives.
//   asof_join_backward, asof_join_forward (directional_impl,
//   asof_directional.cpp), once both results are allocated:
//     a result shares bytes with a key array or the other result (a rebound
//     np handed it back)      directional_scan over strided views, row by
//                             row in scan order, each key read before the
//                             row is written
//     results apart, keys and results contiguous, keys never decreasing,
//     results full length and the call large enough (lanes_suit)
//                             sorted_scan (asof_sorted_scan.hpp): lanes side
//                             by side, the parts joined up by binary search;
//                             when they do not join up, the packed
//                             directional_scan rewrites every row
//     results apart, all contiguous otherwise
//                             directional_scan, packed
//     anything else           directional_scan over strided views
//   Large scans of results apart from the keys run in parts of consecutive
//   rows on the workers (run_split, run_all over run_confirmed_parts in
//   asof_scan_steps.hpp), each part from the state the row before it leaves:
//   guessed on keys in order, found first on left keys out of order over
//   right keys in order (the parts' floors); right keys out of order keep
//   the scan on the calling thread. The rows are those of one scan.
//   asof_join_nearest (nearest_impl, asof_nearest.cpp) takes one of two roads:
//     one pass                nearest_in_one_pass and nearest_scan
//                             (asof_nearest_scan.cpp), only when no caller
//                             could tell it from the calls
//                             (asof_nearest_choice.cpp): the namespace holds
//                             the module's own backward and forward joins as
//                             published, np is NumPy as bound at load, the
//                             tolerance converts without Python code, keys
//                             and results are contiguous, results apart and
//                             full length, keys never decreasing
//     the calls               the backward and forward joins called through
//                             the namespace with view objects over the
//                             arrays, then combine_matches takes the nearer
//                             match of each row, every access checked
//   asof_join_backward_on_X_by_Y, asof_join_forward_on_X_by_Y: asof_by_scans.hpp.
//   asof_join_nearest_on_X_by_Y (nearest_by_impl, asof_nearest.cpp): the
//     same two roads, the one pass being asof_nearest_by.cpp's grouped nearest merge.
#include "asof.hpp"

#include "asof_families.hpp"
#include "asof_nearest.hpp"
#include "contract.hpp"
#include "entry.hpp"
#include "families.hpp"
#include "family.hpp"
#include "generic_function.hpp"
#include "typed_view.hpp"

namespace vardex::join {

namespace {

// The implementations the entry of each family runs: a table by key type
// (the plain families) or by key and group-key type (the grouped ones).
using implementation_table = const plain_implementation *const *;
template <const family_row &F>
extern const implementation_table implementations_of;  // the six below, no other
template <>
const implementation_table implementations_of<asof_rows::backward> =
    &asof_join_backward_implementations;
template <>
const implementation_table implementations_of<asof_rows::forward> =
    &asof_join_forward_implementations;
template <>
const implementation_table implementations_of<asof_rows::nearest> =
    &asof_join_nearest_implementations;
template <>
const implementation_table implementations_of<asof_rows::backward_by> =
    &grouped_backward_implementations;
template <>
const implementation_table implementations_of<asof_rows::forward_by> =
    &grouped_forward_implementations;
template <>
const implementation_table implementations_of<asof_rows::nearest_by> =
    &asof_join_nearest_on_X_by_Y_implementations;

template <const family_row &F, class Key, class By>
PyObject *asof_impl(asof_arguments &a) noexcept {
    constexpr int index =
        F.deciding.count == 1 ? index_in<Key>(asof_key_types{}) : grouped_index<Key, By>();
    return (*implementations_of<F>)[index](a);
}

// The argument entry: omitted optional arguments come from the record of the
// object the entry is called on; the arrays become writable views in order.
template <const family_row &F, class Key, class By>
struct asof_entry {
    static PyObject *call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
        PyObject *values[6];
        static_assert(F.parameters <= int(std::size(values)));
        if (parse_arguments(family_tables<F>::params, args, kwargs, values) < 0)
            return fail_at(F.name, F.line);
        asof_arguments a;
        typed_view *views[4] = {&a.left_values, &a.right_values, &a.left_by_values,
                                &a.right_by_values};
        const int arrays = F.required;
        for (int i = 0; i < arrays; ++i) {
            const element_info &type = i < 2 ? element_info_of<Key> : element_info_of<By>;
            if (take_view(values[i], type, 1, true, *views[i]) < 0)
                return fail_at(F.name, F.line + i);
        }
        const defaults_record *record = function_record(self);
        PyObject *allow = values[arrays];
        if (allow) {
            a.allow_exact_matches = convert_truth(allow);
            if (a.allow_exact_matches < 0) return fail_at(F.name, F.allow_line);
        } else {
            a.allow_exact_matches = record ? record->allow_exact_matches : 1;
        }
        PyObject *tolerance = values[arrays + 1];
        a.tolerance = tolerance ? tolerance : record ? record->tolerance : Py_None;
        return asserted_result(asof_impl<F, Key, By>(a));
    }
};

// A plain family's specializations take one key type for both key arrays.
template <const family_row &F, class Key>
using plain_asof_entry = asof_entry<F, Key, Key>;

}  // namespace

int intern_asof_names() noexcept {
    if (intern_parameters<asof_rows::backward, asof_rows::forward, asof_rows::nearest,
                          asof_rows::backward_by, asof_rows::forward_by, asof_rows::nearest_by>() <
        0)
        return -1;
    if (intern_grouped_names() < 0) return -1;
    return intern_nearest_callee_names();
}

const family_def &asof_join_backward_family() {
    return family_of<asof_rows::backward, plain_asof_entry, asof_key_types>();
}
const family_def &asof_join_forward_family() {
    return family_of<asof_rows::forward, plain_asof_entry, asof_key_types>();
}
const family_def &asof_join_nearest_family() {
    return family_of<asof_rows::nearest, plain_asof_entry, asof_key_types>();
}
const family_def &asof_join_backward_on_X_by_Y_family() {
    return pair_family_of<asof_rows::backward_by, asof_entry, asof_key_types, by_key_types>();
}
const family_def &asof_join_forward_on_X_by_Y_family() {
    return pair_family_of<asof_rows::forward_by, asof_entry, asof_key_types, by_key_types>();
}
const family_def &asof_join_nearest_on_X_by_Y_family() {
    return pair_family_of<asof_rows::nearest_by, asof_entry, asof_key_types, by_key_types>();
}

}  // namespace vardex::join
