// The nearest joins by their calls (asof_join_nearest and
// asof_join_nearest_on_X_by_Y): each calls the backward and forward joins
// through the namespace, then takes the nearer of their matches for each row,
// every access checked; unless its one pass may stand for the calls.
//
// Map of the file:
//   call_directional   one call of a backward or forward join, with view
//                      objects over the arrays, and views of what it returns
//   combine_matches    the nearer of the two calls' matches, row by row
//   nearest_impl,      the frames: the results, the one pass or the calls,
//   nearest_by_impl    the combination; the tables at the end
#include "asof_nearest.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "arguments.hpp"
#include "asof.hpp"
#include "asof_families.hpp"
#include "contract.hpp"
#include "entry.hpp"
#include "numpy_arrays.hpp"
#include "typed_view.hpp"

namespace vardex::join {

namespace {

namespace at = trace_lines::asof_at;

// Calls the join bound to the callee's name in the namespace with view
// objects over the arrays that its family takes (their base is the caller's array), the
// truth value and the tolerance, and takes read-only int64 views of the two
// arrays it returns. `failed_view` tells which view object could not be made
// (-1 for any other failure).
int call_directional(nearest_callee &callee, asof_arguments &a, ref &first, ref &second,
                     typed_view &first_view, typed_view &second_view, int &failed_view) noexcept {
    failed_view = -1;
    ref join = ref::steal(lookup_module_global(callee.site, callee.name));
    if (!join) return -1;
    const typed_view *views[4] = {&a.left_values, &a.right_values, &a.left_by_values,
                                  &a.right_by_values};
    const int arrays = callee.family.required;
    VARDEX_ASSERT(arrays <= int(std::size(views)));
    ref objects[std::size(views)];
    PyObject *args[std::size(views) + 2];
    for (int k = 0; k < arrays; ++k) {
        objects[k] = ref::steal(make_view_object(*views[k]));
        if (!objects[k]) {
            failed_view = k;
            return -1;
        }
        args[k] = objects[k].get();
    }
    args[arrays] = a.allow_exact_matches ? Py_True : Py_False;
    args[arrays + 1] = a.tolerance;
    PyObject *result = call_object(join.get(), args, (size_t)arrays + 2);
    if (!result || unpack_pair(result, first, second) < 0) return -1;
    if (check_array_value(first.get()) < 0 || check_array_value(second.get()) < 0) return -1;
    const element_info &int64_type = element_info_of<int64_tag>;
    if (take_array_view(first.get(), int64_type, false, first_view) < 0 ||
        take_array_view(second.get(), int64_type, false, second_view) < 0)
        return -1;
    return 0;
}

// A row number read from a result, checked against the length of the array
// it indexes (negative numbers count from the end).
bool checked_row(int64_t row, Py_ssize_t length, Py_ssize_t &out) noexcept {
    if (row < 0) row += length;
    if (row < 0 || row >= length) {
        raise_out_of_bounds(0);
        return false;
    }
    out = (Py_ssize_t)row;
    return true;
}

using trace_lines::combine_lines;

// The nearer of the two called joins' matches for each row of bri, every
// access checked: a rebound join may return anything. The distances are
// exact for every key type (signed keys through a wider type), so keys far
// apart never wrap; a tie keeps the backward match and a NaN distance
// takes the forward one. Rows the called joins do not cover would be
// returned unwritten, so results shorter than the left keys are refused.
template <class Tag>
PyObject *combine_matches(const family_row &F, asof_arguments &a, const combine_lines &at,
                          ref &left_indexer, ref &right_indexer, const typed_view &lout,
                          const typed_view &rout, const typed_view &bli_v, const ref &bri,
                          const typed_view &bri_v, const typed_view &fli_v,
                          const typed_view &fri_v) noexcept {
    using M = key_math<Tag>;
    const Py_ssize_t left_size = a.left_values.length();
    const Py_ssize_t n = PyObject_Length(bri.get());
    if (n < 0) return fail_at(F.name, F.line + at.length);
    if (n < left_size) {
        PyErr_Format(PyExc_ValueError, "%s: the backward join returned %zd rows for %zd left rows",
                     F.name, n, left_size);
        return fail_at(F.name, F.line + at.length);
    }
    const strided<int64_tag> b_left(bli_v), b_right(bri_v), f_left(fli_v), f_right(fri_v);
    const strided<int64_tag> lidx(lout), ridx(rout);
    const strided<Tag> left(a.left_values), right(a.right_values);
    const Py_ssize_t nleft = a.left_values.length(), nright = a.right_values.length();
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t at_b, at_f, l, r;
        if (!checked_row(i, b_right.length, at_b)) return fail_at(F.name, F.line + at.test);
        const int64_t br = b_right[at_b];
        int64_t chosen;
        int64_t fr = -1;
        if (br != -1) {
            if (!checked_row(i, f_right.length, at_f)) return fail_at(F.name, F.line + at.test);
            fr = f_right[at_f];
        }
        if (br != -1 && fr != -1) {
            if (!checked_row(i, b_left.length, at_b) || !checked_row(b_left[at_b], nleft, l) ||
                !checked_row(br, nright, r))
                return fail_at(F.name, F.line + at.bdiff);
            const auto bdiff = M::difference(left[l], right[r]);
            if (!checked_row(fr, nright, r) || !checked_row(i, f_left.length, at_f) ||
                !checked_row(f_left[at_f], nleft, l))
                return fail_at(F.name, F.line + at.fdiff);
            const auto fdiff = M::difference(right[r], left[l]);
            chosen = bdiff <= fdiff ? br : fr;  // a tie keeps the backward match, NaN does not
            Py_ssize_t out;
            if (!checked_row(i, ridx.length, out)) return fail_at(F.name, F.line + at.write);
            ridx.set(out, chosen);
        } else {
            if (br == -1) {
                if (!checked_row(i, f_right.length, at_f))
                    return fail_at(F.name, F.line + at.other);
                fr = f_right[at_f];
            }
            chosen = br != -1 ? br : fr;
            Py_ssize_t out;
            if (!checked_row(i, ridx.length, out)) return fail_at(F.name, F.line + at.other);
            ridx.set(out, chosen);
        }
        Py_ssize_t out;
        if (!checked_row(i, b_left.length, at_b) || !checked_row(i, lidx.length, out))
            return fail_at(F.name, F.line + at.left);
        lidx.set(out, b_left[at_b]);
    }
    PyObject *result = PyTuple_Pack(2, left_indexer.get(), right_indexer.get());
    return result ? result : fail_at(F.name, F.line + at.result);
}

// asof_join_nearest: its one pass when that may stand for the calls (the
// table asof_nearest_scan.cpp holds), else the calls and their combination.
template <class Tag>
PyObject *nearest_impl(asof_arguments &a) noexcept {
    const family_row &F = asof_rows::nearest;
    const Py_ssize_t left_size = a.left_values.length();
    ref left_indexer, right_indexer;
    typed_view lout, rout;
    if (allocate_int64(left_size, left_indexer, lout) < 0 ||
        allocate_int64(left_size, right_indexer, rout) < 0)
        return fail_at(F.name, F.line + at::allocate);
    if (asof_join_nearest_one_passes[index_in<Tag>(asof_key_types{})](a, lout, rout)) {
        PyObject *result = PyTuple_Pack(2, left_indexer.get(), right_indexer.get());
        return result ? result : fail_at(F.name, F.line + at::combine);
    }
    ref bli, bri, fli, fri;
    typed_view bli_v, bri_v, fli_v, fri_v;
    int failed_view;
    if (call_directional(backward_callee, a, bli, bri, bli_v, bri_v, failed_view) < 0)
        return fail_at(F.name, F.line + at::backward_call);
    if (call_directional(forward_callee, a, fli, fri, fli_v, fri_v, failed_view) < 0)
        return fail_at(F.name, F.line + at::forward_call);
    const combine_lines lines = {at::combine, at::combine, at::combine, at::combine,
                                 at::combine, at::combine, at::combine, at::combine};
    return combine_matches<Tag>(F, a, lines, left_indexer, right_indexer, lout, rout, bli_v, bri,
                                bri_v, fli_v, fri_v);
}

namespace by_near = trace_lines::nearest_by_at;

// asof_join_nearest_on_X_by_Y: asof_nearest_by.cpp's grouped nearest merge when the
// one pass may stand for the calls, else the calls and their combination.
template <class Key, class By>
PyObject *nearest_by_impl(asof_arguments &a) noexcept {
    const family_row &F = asof_rows::nearest_by;
    const Py_ssize_t left_size = a.left_values.length();
    ref left_indexer, right_indexer;
    typed_view lout, rout;
    if (allocate_int64(left_size, left_indexer, lout) < 0)
        return fail_at(F.name, F.line + by_near::left_indexer);
    if (allocate_int64(left_size, right_indexer, rout) < 0)
        return fail_at(F.name, F.line + by_near::right_indexer);
    if (nearest_by_calls_own(a, Key::key, By::key) &&
        grouped_nearest_merges[grouped_index<Key, By>()](a, lout, rout)) {
        PyObject *result = PyTuple_Pack(2, left_indexer.get(), right_indexer.get());
        return result ? result : fail_at(F.name, F.line + by_near::combine.result);
    }
    ref bli, bri, fli, fri;
    typed_view bli_v, bri_v, fli_v, fri_v;
    int failed_view;
    if (call_directional(backward_by_callee, a, bli, bri, bli_v, bri_v, failed_view) < 0)
        return fail_at(F.name, F.line + by_near::backward + std::max(failed_view, 0));
    if (call_directional(forward_by_callee, a, fli, fri, fli_v, fri_v, failed_view) < 0)
        return fail_at(F.name, F.line + by_near::forward + std::max(failed_view, 0));
    return combine_matches<Key>(F, a, by_near::combine, left_indexer, right_indexer, lout, rout,
                                bli_v, bri, bri_v, fli_v, fri_v);
}

template <class... Keys>
constexpr std::array<plain_implementation, sizeof...(Keys)> nearest_table(
    type_list<Keys...>) noexcept {
    return {&nearest_impl<Keys>...};
}

template <class Key, class By>
struct nearest_by_pick {
    static constexpr grouped_implementation value = &nearest_by_impl<Key, By>;
};

constexpr auto nearest_implementations = nearest_table(asof_key_types{});
constexpr auto nearest_by_implementations =
    pair_table<grouped_implementation, nearest_by_pick>(asof_key_types{}, by_key_types{});

}  // namespace

const plain_implementation *const asof_join_nearest_implementations =
    nearest_implementations.data();
const grouped_implementation *const asof_join_nearest_on_X_by_Y_implementations =
    nearest_by_implementations.data();

}  // namespace vardex::join
