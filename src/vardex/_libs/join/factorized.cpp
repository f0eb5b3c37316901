// The joins of factorized group labels (inner_join, left_outer_join,
// full_outer_join), their mapping back to row numbers (_get_result_indexer),
// and ffill_indexer.
#include <climits>
#include <cstdint>
#include <iterator>
#include <utility>

#include "arguments.hpp"
#include "buffer.hpp"
#include "context.hpp"
#include "entry.hpp"
#include "factorized_fused.hpp"
#include "families.hpp"
#include "family.hpp"
#include "load_bindings.hpp"
#include "module_frame.hpp"
#include "numpy_arrays.hpp"
#include "numpy_calls.hpp"
#include "ref.hpp"
#include "typed_view.hpp"

namespace vardex::join {

namespace {

namespace at = trace_lines::factorized_at;

// The rows of the three joins: plain functions, with neither a selection
// nor a code object. left_outer_join alone takes `sort`.
constexpr const char *factorized_parameters[] = {"left", "right", "max_groups"};
constexpr const char *left_outer_parameters[] = {"left", "right", "max_groups", "sort"};
namespace factorized_rows {
constexpr family_row inner = {"inner_join", factorized_parameters, 3, 3, line::inner_join};
constexpr family_row left_outer = {"left_outer_join", left_outer_parameters, 4, 3,
                                   line::left_outer_join};
constexpr family_row full_outer = {"full_outer_join", factorized_parameters, 3, 3,
                                   line::full_outer_join};
}  // namespace factorized_rows

template <factorized_kind Kind>
constexpr const family_row &row_of =
    Kind == factorized_kind::inner        ? factorized_rows::inner
    : Kind == factorized_kind::left_outer ? factorized_rows::left_outer
                                          : factorized_rows::full_outer;

// The parameters and the first line of each join.
template <factorized_kind Kind>
param_table &params_of() noexcept {
    return family_tables<row_of<Kind>>::params;
}
template <factorized_kind Kind>
constexpr int head_of = row_of<Kind>.line;

// Names read from the module namespace at each use, and attribute names.
enum name_id { groupsort_name, ensure_name, take_name, put_name, take_method_name, name_count };
const char *const name_text[name_count] = {"groupsort_indexer", "ensure_platform_int",
                                           "take_1d_int64_int64", "put", "take"};
PyObject *names[name_count];
PyObject *full_slice;  // slice(None, None, None)

global_site groupsort_site, ensure_site, take_site;

const element_info &int64_view = element_info_of<int64_tag>;

// groupsort_indexer(keys, n) split into its two arrays.
int call_groupsort(PyObject *keys, Py_ssize_t n, ref &first, ref &second) noexcept {
    ref groupsort = ref::steal(lookup_module_global(groupsort_site, names[groupsort_name]));
    if (!groupsort) return -1;
    ref count = ref::steal(PyLong_FromSsize_t(n));
    if (!count) return -1;
    PyObject *args[2] = {keys, count.get()};
    PyObject *result = call_object(groupsort.get(), args, 2);
    if (!result) return -1;
    return unpack_pair(result, first, second);
}

PyObject *call_ensure_platform_int(PyObject *array) noexcept {
    ref ensure = ref::steal(lookup_module_global(ensure_site, names[ensure_name]));
    if (!ensure) return nullptr;
    PyObject *args[1] = {array};
    return call_object(ensure.get(), args, 1);
}

// An entry that no row number or -1 can be: every entry of an array a
// callee is to fill holds it until the callee writes it.
constexpr int64_t unwritten_entry = INT64_MIN;

// `array` as an int64 view, or false (nothing raised) when it is none: an
// allocation rebound to give something else is passed on as before.
bool filled_view(PyObject *array, typed_view &view) noexcept {
    if (take_array_view(array, int64_view, true, view) == 0) return true;
    PyErr_Clear();
    return false;
}

// Marks every entry of `array` unwritten before a callee fills it.
void mark_unwritten(PyObject *array) noexcept {
    typed_view view;
    if (!filled_view(array, view)) return;
    const strided<int64_tag> entries(view);
    for (Py_ssize_t k = 0; k < view.length(); ++k) entries.set(k, unwritten_entry);
}

// What a callee was to fill: its name, the array's name in messages, and
// whether -1 (no row) is among the values it may write.
struct filled_by {
    const char *callee;
    const char *array;
    bool no_row_allowed;
};

// Whether the callee wrote every entry of `array` with a row below `rows`
// (or -1 where allowed); raises otherwise. Memory a callee left unwritten or
// filled with what is no row must never come back as row numbers.
int check_filled(PyObject *array, Py_ssize_t length, Py_ssize_t rows,
                 const filled_by &fill) noexcept {
    typed_view view;
    if (!filled_view(array, view)) return 0;
    if (view.length() != length) {
        raise_out_of_bounds(0);
        return -1;
    }
    const strided<int64_tag> entries(view);
    const int64_t least = fill.no_row_allowed ? -1 : 0;
    for (Py_ssize_t k = 0; k < length; ++k) {
        const int64_t row = entries[k];
        if (row >= least && row < rows) continue;
        if (row == unwritten_entry)
            PyErr_Format(PyExc_ValueError, "%s left entry %zd of %s unwritten", fill.callee, k,
                         fill.array);
        else
            PyErr_Format(PyExc_IndexError, "%s wrote %lld at entry %zd of %s, %s (%zd rows)",
                         fill.callee, (long long)row, k, fill.array,
                         fill.no_row_allowed ? "neither -1 nor a row of its side"
                                             : "not a row of the output",
                         rows);
        return -1;
    }
    return 0;
}

constexpr filled_by taken_rows = {"take_1d_int64_int64", "the result indexer", true};
constexpr filled_by left_row_order = {"put", "the left rows' order", false};

// _get_result_indexer(sorter, indexer): entry k of the result is
// sorter[indexer[k]], or -1 where indexer[k] is -1.
PyObject *get_result_indexer(PyObject *sorter, PyObject *indexer) noexcept {
    constexpr const char *name = "_get_result_indexer";
    typed_view sorter_view, indexer_view;
    if (take_array_view(sorter, int64_view, false, sorter_view) < 0 ||
        take_array_view(indexer, int64_view, false, indexer_view) < 0)
        return fail_at(name, at::result_indexer_views);
    Py_ssize_t sorter_length = PyObject_Length(sorter);
    if (sorter_length < 0) return fail_at(name, at::result_indexer_take);
    Py_ssize_t length = PyObject_Length(indexer);
    if (length < 0) return fail_at(name, at::result_indexer_take);
    // The result is sized by the rows the buffers hold: an array whose len()
    // says otherwise would leave rows of the result unwritten.
    if (sorter_length != sorter_view.length() || length != indexer_view.length()) {
        raise_out_of_bounds(0);
        return fail_at(name, at::result_indexer_take);
    }
    ref result = ref::steal(numpy_empty_int64(length));
    if (!result) return fail_at(name, at::result_indexer_take);
    if (sorter_length > 0) {
        ref take = ref::steal(lookup_module_global(take_site, names[take_name]));
        ref fill = ref::steal(PyLong_FromLong(-1));
        if (!take || !fill) return fail_at(name, at::result_indexer_take);
        mark_unwritten(result.get());
        PyObject *args[4] = {sorter, indexer, result.get(), fill.get()};
        ref ignored = ref::steal(call_object(take.get(), args, 4));
        if (!ignored || check_filled(result.get(), length, sorter_length, taken_rows) < 0)
            return fail_at(name, at::result_indexer_take);
    } else {
        // The side has no rows: every entry becomes -1.
        PyMappingMethods *mapping = Py_TYPE(result.get())->tp_as_mapping;
        if (!mapping || !mapping->mp_ass_subscript) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object does not support slice %.10s",
                         Py_TYPE(result.get())->tp_name, "assignment");
            return fail_at(name, at::result_indexer_fill);
        }
        ref minus_one = ref::steal(PyLong_FromLong(-1));
        if (!minus_one || PyObject_SetItem(result.get(), full_slice, minus_one.get()) < 0)
            return fail_at(name, at::result_indexer_fill);
    }
    return result.release();
}

struct factorized_call {
    typed_view left, right;
    Py_ssize_t max_groups;
    PyObject *sort;  // borrowed
};

// The sorter and counts of one side, as groupsort_indexer gives them.
struct grouped_side {
    ref sorter, counts;
    typed_view sorter_view, count_view;
};

int group_side(const typed_view &keys, Py_ssize_t max_groups, grouped_side &side) noexcept {
    ref keys_object = ref::steal(make_view_object(keys));
    if (!keys_object) return -1;
    if (call_groupsort(keys_object.get(), max_groups, side.sorter, side.counts) < 0) return -1;
    if (check_array_value(side.sorter.get()) < 0 || check_array_value(side.counts.get()) < 0)
        return -1;
    if (take_array_view(side.sorter.get(), int64_view, false, side.sorter_view) < 0 ||
        take_array_view(side.counts.get(), int64_view, false, side.count_view) < 0)
        return -1;
    return 0;
}

// Output rows of one group with lc left and rc right rows.
template <factorized_kind Kind>
inline int64_t group_rows(int64_t lc, int64_t rc, bool &overflow) {
    int64_t rows;
    if (lc > 0 && rc > 0) {
        overflow |= __builtin_mul_overflow(lc, rc, &rows);
        return rows;
    }
    if constexpr (Kind == factorized_kind::inner) return 0;
    if constexpr (Kind == factorized_kind::left_outer) return rc > 0 ? 0 : lc;
    overflow |= __builtin_add_overflow(lc, rc, &rows);
    return rows;
}

enum class count_fault { none, negative, overflow };

// Counting pass over groups 1..groups of both count arrays, without the lock:
// the number of output rows, with every count checked non-negative and every
// sum and product checked for overflow (the positions of both sides included).
template <factorized_kind Kind>
count_fault count_rows(const strided<int64_tag> &lcount, const strided<int64_tag> &rcount,
                       Py_ssize_t groups, int64_t &count) {
    bool overflow = false, negative = false;
    int64_t total = 0, left_total = lcount[0], right_total = rcount[0];
    negative = left_total < 0 || right_total < 0;
    for (Py_ssize_t i = 1; i <= groups; ++i) {
        int64_t lc = lcount[i], rc = rcount[i];
        negative |= lc < 0 || rc < 0;
        overflow |= __builtin_add_overflow(left_total, lc, &left_total);
        overflow |= __builtin_add_overflow(right_total, rc, &right_total);
        overflow |= __builtin_add_overflow(total, group_rows<Kind>(lc, rc, overflow), &total);
    }
    count = total;
    if (negative) return count_fault::negative;
    return overflow ? count_fault::overflow : count_fault::none;
}

// Filling pass, without the lock: group by group, the cross product of a
// group's left and right rows (left-major), or its unmatched rows paired with
// -1, as sorter positions. The counts are read again, and code ran since the
// counting pass (np may be rebound) or another thread may have changed them:
// a group is written only when its rows fit in what is left of the `count`
// rows allocated; false when the counts no longer add up to `count`.
template <factorized_kind Kind>
bool fill_rows(const strided<int64_tag> &lcount, const strided<int64_tag> &rcount,
               Py_ssize_t groups, int64_t left_pos, int64_t right_pos,
               const strided<int64_tag> &lout, const strided<int64_tag> &rout, int64_t count) {
    int64_t position = 0;
    for (Py_ssize_t i = 1; i <= groups; ++i) {
        const int64_t lc = lcount[i], rc = rcount[i];
        bool overflow = lc < 0 || rc < 0;
        const int64_t rows = group_rows<Kind>(lc, rc, overflow);
        if (overflow || rows > count - position) return false;
        if (lc > 0 && rc > 0) {
            for (int64_t j = 0; j < lc; ++j) {
                int64_t offset = position + j * rc;
                for (int64_t k = 0; k < rc; ++k) {
                    lout.set(offset + k, left_pos + j);
                    rout.set(offset + k, right_pos + k);
                }
            }
        } else if (Kind != factorized_kind::inner && rc == 0) {
            for (int64_t j = 0; j < lc; ++j) {
                lout.set(position + j, left_pos + j);
                rout.set(position + j, -1);
            }
        } else if (Kind == factorized_kind::full_outer && lc == 0) {
            for (int64_t j = 0; j < rc; ++j) {
                lout.set(position + j, -1);
                rout.set(position + j, right_pos + j);
            }
        }
        position += rows;
        left_pos += lc;
        right_pos += rc;
    }
    return position == count;
}

// Whether a value handed back by a callee holds exactly `rows` elements: an
// array by its buffer (None holds none), another sequence, which NumPy
// converts itself, by its length; IndexError when it does not. Values that
// disagree with the output would leave rows unwritten or drop some.
int expect_rows(PyObject *value, Py_ssize_t rows) noexcept {
    Py_ssize_t held = 0;
    if (PyObject_CheckBuffer(value)) {
        buffer_lease lease;
        if (lease.acquire(value, PyBUF_STRIDES) < 0) return -1;
        const Py_buffer &b = lease.view();
        held = b.itemsize > 0 ? b.len / b.itemsize : 0;
    } else if (value != Py_None) {
        held = PyObject_Length(value);
        if (held < 0) return -1;
    }
    if (held == rows) return 0;
    raise_out_of_bounds(0);
    return -1;
}

// left_outer_join with a false `sort`: puts the output rows in the order of
// the left rows. The inverse permutation of the left sorter does that only
// when every left row stands in the output exactly once: as many output rows
// as left rows and no left row labelled -1. Otherwise the output is sorted by
// left row through groupsort_indexer.
int reorder_by_left_row(const factorized_call &call, const grouped_side &left, ref &left_indexer,
                        typed_view &left_out, ref &right_indexer, typed_view &right_out) noexcept {
    const Py_ssize_t n = call.left.length();
    Py_ssize_t output_rows = PyObject_Length(left_indexer.get());
    if (output_rows < 0) return -1;
    // The choice of road rests on the rows the buffer holds.
    if (output_rows != left_out.length()) {
        raise_out_of_bounds(0);
        return -1;
    }
    const bool unlabelled_rows = strided<int64_tag>(left.count_view)[0] != 0;
    ref rev;
    if (n == output_rows && !unlabelled_rows) {
        rev = ref::steal(numpy_empty_intp(n));
        if (!rev || check_array_value(rev.get()) < 0) return -1;
        ref put = ref::steal(PyObject_GetAttr(rev.get(), names[put_name]));
        if (!put) return -1;
        ref platform_sorter = ref::steal(call_ensure_platform_int(left.sorter.get()));
        if (!platform_sorter || expect_rows(platform_sorter.get(), n) < 0) return -1;
        ref positions = ref::steal(numpy_arange(n));
        if (!positions || expect_rows(positions.get(), n) < 0) return -1;
        mark_unwritten(rev.get());
        PyObject *put_args[2] = {platform_sorter.get(), positions.get()};
        ref ignored = ref::steal(call_object(put.get(), put_args, 2));
        if (!ignored || check_filled(rev.get(), n, n, left_row_order) < 0) return -1;
    } else {
        ref unused;
        if (call_groupsort(left_indexer.get(), n, rev, unused) < 0) return -1;
        if (check_array_value(rev.get()) < 0) return -1;
    }
    rev = ref::steal(call_ensure_platform_int(rev.get()));
    if (!rev || check_array_value(rev.get()) < 0 || expect_rows(rev.get(), output_rows) < 0)
        return -1;
    for (auto side : {std::pair<ref *, typed_view *>{&right_indexer, &right_out},
                      std::pair<ref *, typed_view *>{&left_indexer, &left_out}}) {
        ref take = ref::steal(PyObject_GetAttr(side.first->get(), names[take_method_name]));
        if (!take) return -1;
        PyObject *take_args[1] = {rev.get()};
        PyObject *taken = call_object(take.get(), take_args, 1);
        if (!taken || retake_array_view(*side.first, *side.second, taken, int64_view, true) < 0)
            return -1;
        if (side.second->length() != output_rows) {
            raise_out_of_bounds(0);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// ---- when the fused road may stand in -----------------------------------------

// The fused road stands in for the namespace road only while no caller could
// tell them apart: the namespace still holds what loading bound, and testing
// the truth of `sort` runs no code.

namespace {

// The namespace entries the joins call, as loading bound them from brenta;
// np and the attributes the joins use are recorded once, by the support
// layer (remember_numpy).
enum binding_id { groupsort_binding, ensure_binding, take_binding, binding_count };
const char *const binding_text[binding_count] = {"groupsort_indexer", "ensure_platform_int",
                                                 "take_1d_int64_int64"};
PyObject *binding_name[binding_count];  // kept interned from load on
load_binding bound[binding_count];
constexpr unsigned numpy_uses = uses_empty | uses_int64 | uses_intp | uses_arange;

}  // namespace

void record_load_bindings() noexcept {
    if (intern_names(binding_name, binding_text, binding_count) < 0) {
        PyErr_Clear();
        for (load_binding &binding : bound) record_bound_value(binding, nullptr);
        return;
    }
    for (int i = 0; i < binding_count; ++i) record_load_binding(bound[i], binding_name[i]);
}

bool load_bindings_intact() noexcept {
    for (load_binding &binding : bound)
        if (!still_as_bound(binding)) return false;
    return numpy_as_loaded(numpy_uses);
}

int plain_truth(PyObject *sort) noexcept {
    if (sort == Py_True) return 1;
    if (sort == Py_False || sort == Py_None) return 0;
    if (PyLong_CheckExact(sort)) return PyObject_IsTrue(sort);  // runs no Python code
    return -1;
}

namespace {

template <factorized_kind Kind>
PyObject *factorized_impl(factorized_call &call) noexcept {
    const char *name = params_of<Kind>().public_name;
    constexpr int head = head_of<Kind>;
    // The fused road, while nothing a caller can see depends on the calls
    // below: it gives the same arrays, and declines whatever would raise.
    const int plainly_sorted = plain_truth(call.sort);
    if (plainly_sorted >= 0 && load_bindings_intact()) {
        PyObject *fused = fused_factorized_join(Kind, call.left, call.right, call.max_groups,
                                                plainly_sorted == 1);
        if (fused) return fused;
    }
    grouped_side left, right;
    if (group_side(call.left, call.max_groups, left) < 0)
        return fail_at(name, head + at::left_groups);
    if (group_side(call.right, call.max_groups, right) < 0)
        return fail_at(name, head + at::right_groups);

    // Both passes read counts 0..max_groups of both arrays: check before the
    // lock is released, since nothing may raise without it.
    const Py_ssize_t groups = call.max_groups > 0 ? call.max_groups : 0;
    if (left.count_view.length() <= groups || right.count_view.length() <= groups) {
        raise_out_of_bounds(0);
        return fail_at(name, head + at::counts);
    }
    strided<int64_tag> lcount(left.count_view), rcount(right.count_view);
    int64_t count = 0;
    count_fault fault;
    Py_BEGIN_ALLOW_THREADS;
    fault = count_rows<Kind>(lcount, rcount, groups, count);
    Py_END_ALLOW_THREADS;
    if (fault == count_fault::negative) {
        PyErr_SetString(PyExc_ValueError, "groupsort_indexer returned a negative group count");
        return fail_at(name, head + at::counts);
    }
    if (fault == count_fault::overflow || count > PY_SSIZE_T_MAX) {
        PyErr_SetString(PyExc_OverflowError,
                        "the join would produce more rows than an index holds");
        return fail_at(name, head + at::counts);
    }
    const int64_t left_pos = lcount[0], right_pos = rcount[0];

    ref left_indexer, right_indexer;
    typed_view left_out, right_out;
    if (allocate_int64((Py_ssize_t)count, left_indexer, left_out) < 0)
        return fail_at(name, head + at::allocate);
    if (allocate_int64((Py_ssize_t)count, right_indexer, right_out) < 0)
        return fail_at(name, head + at::allocate + 1);
    // np may have been rebound to something that hands back shorter arrays.
    if (left_out.length() < count || right_out.length() < count) {
        raise_out_of_bounds(0);
        return fail_at(name, head + at::allocate + 2);
    }
    strided<int64_tag> lout(left_out), rout(right_out);
    bool filled;
    Py_BEGIN_ALLOW_THREADS;
    filled = fill_rows<Kind>(lcount, rcount, groups, left_pos, right_pos, lout, rout, count);
    Py_END_ALLOW_THREADS;
    if (!filled) {
        PyErr_SetString(PyExc_RuntimeError, "the group counts changed while the join was written");
        return fail_at(name, head + at::allocate + 3);
    }

    if constexpr (Kind != factorized_kind::left_outer) {
        ref left_result = ref::steal(get_result_indexer(left.sorter.get(), left_indexer.get()));
        if (!left_result) return fail_at(name, head + at::map_left);
        ref right_result = ref::steal(get_result_indexer(right.sorter.get(), right_indexer.get()));
        if (!right_result) return fail_at(name, head + at::map_right);
        PyObject *result = PyTuple_Pack(2, left_result.get(), right_result.get());
        return result ? result : fail_at(name, head + at::map_right);
    } else {
        PyObject *mapped = get_result_indexer(left.sorter.get(), left_indexer.get());
        if (!mapped || retake_array_view(left_indexer, left_out, mapped, int64_view, true) < 0)
            return fail_at(name, head + at::map_left);
        mapped = get_result_indexer(right.sorter.get(), right_indexer.get());
        if (!mapped || retake_array_view(right_indexer, right_out, mapped, int64_view, true) < 0)
            return fail_at(name, head + at::map_right);
        int sorted = convert_truth(call.sort);
        if (sorted < 0) return fail_at(name, head + at::sort_test);
        if (!sorted) {
            if (reorder_by_left_row(call, left, left_indexer, left_out, right_indexer, right_out) <
                0)
                return fail_at(name, head + at::reorder);
        }
        PyObject *result = PyTuple_Pack(2, left_indexer.get(), right_indexer.get());
        return result ? result : fail_at(name, head + at::reorder);
    }
}

// The argument entry of the three joins: the keys as read-only int64 views,
// then max_groups as a signed size; `sort` is kept unconverted.
template <factorized_kind Kind>
PyObject *factorized_entry(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    param_table &params = params_of<Kind>();
    constexpr int head = head_of<Kind>;
    PyObject *values[std::size(left_outer_parameters)];
    if (parse_arguments(params, args, kwargs, values) < 0) return fail_at(params.public_name, head);
    factorized_call call;
    if (take_view(values[0], element_info_of<const_int64_tag>, 1, false, call.left) < 0 ||
        take_view(values[1], element_info_of<const_int64_tag>, 1, false, call.right) < 0 ||
        convert_ssize(values[2], call.max_groups) < 0)
        return fail_at(params.public_name, head);
    call.sort = Kind == factorized_kind::left_outer && values[3] ? values[3] : Py_True;
    return factorized_impl<Kind>(call);
}

// ffill_indexer(indexer): a copy in which every -1 takes the last earlier
// entry that is not -1 (or stays -1 when none precedes it).
PyObject *ffill_indexer(PyObject *, PyObject *indexer) noexcept {
    constexpr const char *name = "ffill_indexer";
    typed_view view;
    if (take_view(indexer, element_info_of<const_int64_tag>, 1, false, view) < 0)
        return fail_at(name, line::ffill_indexer);
    const Py_ssize_t n = view.length();
    ref result;
    typed_view out;
    if (allocate_int64(n, result, out) < 0) return fail_at(name, at::ffill_allocate);
    // A rebound np may hand back a shorter array: the write past its end raises.
    const Py_ssize_t limit = n < out.length() ? n : out.length();
    strided<int64_tag> in(view), dest(out);
    int64_t last_obs = -1;
    for (Py_ssize_t i = 0; i < limit; ++i) {
        int64_t val = in[i];
        if (val == -1) {
            dest.set(i, last_obs);
        } else {
            dest.set(i, val);
            last_obs = val;
        }
    }
    if (limit < n) {
        raise_out_of_bounds(0);
        return fail_at(name, at::ffill_write);
    }
    return result.release();
}

}  // namespace

PyMethodDef inner_join_def =
    function_def<factorized_rows::inner>(&factorized_entry<factorized_kind::inner>);
PyMethodDef left_outer_join_def =
    function_def<factorized_rows::left_outer>(&factorized_entry<factorized_kind::left_outer>);
PyMethodDef full_outer_join_def =
    function_def<factorized_rows::full_outer>(&factorized_entry<factorized_kind::full_outer>);
PyMethodDef ffill_indexer_def = {"ffill_indexer", ffill_indexer, METH_O, nullptr};

int intern_factorized_names() noexcept {
    if (intern_parameters<factorized_rows::inner, factorized_rows::left_outer,
                          factorized_rows::full_outer>() < 0 ||
        intern_names(names, name_text, name_count) < 0)
        return -1;
    PyObject *slice = PySlice_New(nullptr, nullptr, nullptr);
    if (!slice) return -1;
    Py_XSETREF(full_slice, slice);
    return 0;
}

}  // namespace vardex::join
