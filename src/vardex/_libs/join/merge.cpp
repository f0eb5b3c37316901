// The merge-join indexer families: left_join_indexer_unique,
// left_join_indexer, inner_join_indexer and outer_join_indexer, one
// specialization per join key type.
#include <iterator>

#include "arguments.hpp"
#include "entry.hpp"
#include "families.hpp"
#include "family.hpp"
#include "generic_function.hpp"
#include "merge_lookup.hpp"
#include "merge_walk.hpp"
#include "numpy_arrays.hpp"
#include "typed_view.hpp"

namespace vardex::join {

namespace {

constexpr char merge_doc[] =
    "\n    Two-pass algorithm for monotonic indexes. Handles many-to-one merges.\n    ";

// Every merge family selects by the element type of `left`.
constexpr selection_place merge_places[] = {place_over<join_key_types>("left", 0, 1)};

// One row per family: its public name and code object's names, its two
// parameters, both required, its first line, its deciding place and its doc.
// clang-format off
namespace merge_rows {
constexpr family_row unique = {"left_join_indexer_unique", varnames::left_join_indexer_unique,
                               2, 2, line::left_join_indexer_unique, merge_places};
constexpr family_row left = {"left_join_indexer", varnames::left_join_indexer, 2, 2,
                             line::left_join_indexer, merge_places, merge_doc};
constexpr family_row inner = {"inner_join_indexer", varnames::inner_join_indexer, 2, 2,
                              line::inner_join_indexer, merge_places, merge_doc};
constexpr family_row outer = {"outer_join_indexer", varnames::outer_join_indexer, 2, 2,
                              line::outer_join_indexer, merge_places};
}  // namespace merge_rows
// clang-format on

// ---- left_join_indexer_unique ----------------------------------------------

namespace at = trace_lines::merge_at;

// A new int64 array of `length` entries from np.empty, taken as a writable
// view; a shorter array (from a rebound np) is refused before any write.
int allocate_indexer(Py_ssize_t length, ref &array, typed_view &view) noexcept {
    if (allocate_int64(length, array, view) < 0) return -1;
    if (view.length() < length) {
        raise_out_of_bounds(0);
        return -1;
    }
    return 0;
}

template <class Tag>
PyObject *left_join_indexer_unique_impl(typed_view left, typed_view right) noexcept {
    const char *const name = merge_rows::unique.name;
    const int head = merge_rows::unique.line;
    const Py_ssize_t nleft = left.length(), nright = right.length();
    ref indexer;
    typed_view out;
    if (allocate_indexer(nleft, indexer, out) < 0) return fail_at(name, head + at::allocate);
    if (nleft == 0) return indexer.release();
    if constexpr (!Tag::is_object) {
        // The lanes read keys that an indexer over them (from a rebound np)
        // would have changed; the walk reads each before it writes.
        const bool apart = !views_overlap(out, left) && !views_overlap(out, right);
        if (apart && lookup_lanes<Tag>::suits(nleft, nright)) {
            if (is_packed(left) && is_packed(right) && is_packed(out))
                lookup_lanes<Tag, true>(strided<Tag, true>(left), nleft, strided<Tag, true>(right),
                                        nright)
                    .fill_indexer(strided<int64_tag, true>(out));
            else
                lookup_lanes<Tag>(strided<Tag>(left), nleft, strided<Tag>(right), nright)
                    .fill_indexer(strided<int64_tag>(out));
            return indexer.release();
        }
    }
    if (unique_walk<Tag>(strided<Tag>(left), nleft, strided<Tag>(right), nright,
                         strided<int64_tag>(out)) < 0)
        return fail_at(name, head + at::count_pass);
    return indexer.release();
}

template <const family_row &F, class Tag>
struct unique_entry {
    // Both key arrays are taken as writable buffer-form views.
    static PyObject *call(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
        const char *const name = F.name;
        const int head = F.line;
        PyObject *values[F.parameters];
        if (parse_arguments(family_tables<F>::params, args, kwargs, values) < 0)
            return fail_at(name, head);
        typed_view left, right;
        if (take_view(values[0], element_info_of<Tag>, 1, true, left) < 0 ||
            take_view(values[1], element_info_of<Tag>, 1, true, right) < 0)
            return fail_at(name, head);
        return left_join_indexer_unique_impl<Tag>(std::move(left), std::move(right));
    }
};

// ---- the two-pass families ---------------------------------------------------

// The rest of the two-pass frame: the counting pass, the three arrays at
// their exact length, the filling pass, the tuple (result, lindexer, rindexer).
template <const family_row &F, merge_kind Kind, class Tag, class Passes>
PyObject *run_passes(PyObject *left_arg, const typed_view &left, const typed_view &right,
                     Passes &passes) noexcept {
    const int64_t count = passes.count();
    if (count < 0) return fail_at(F.name, F.line + at::count_pass);
    ref lindexer, rindexer, result;
    typed_view lout, rout, kout;
    if (allocate_indexer(count, lindexer, lout) < 0 || allocate_indexer(count, rindexer, rout) < 0)
        return fail_at(F.name, F.line + at::allocate);
    ref dtype = ref::steal(PyObject_GetAttrString(left_arg, "dtype"));
    if (!dtype) return fail_at(F.name, F.line + at::allocate + 1);
    result = ref::steal(numpy_empty_as(count, dtype.get()));
    if (!result || check_array_value(result.get()) < 0 ||
        take_array_view(result.get(), element_info_of<Tag>, true, kout) < 0)
        return fail_at(F.name, F.line + at::allocate + 1);
    if (kout.length() < count) {
        raise_out_of_bounds(0);
        return fail_at(F.name, F.line + at::allocate + 1);
    }
    // A rebound np may hand back arrays that are the keys, or one another;
    // only walks in lanes need to know.
    const bool apart =
        !Passes::in_lanes ||
        (!views_overlap(lout, left) && !views_overlap(lout, right) && !views_overlap(rout, left) &&
         !views_overlap(rout, right) && !views_overlap(kout, left) && !views_overlap(kout, right) &&
         !views_overlap(lout, rout) && !views_overlap(lout, kout) && !views_overlap(rout, kout));
    if (passes.fill(strided<int64_tag>(lout), strided<int64_tag>(rout), strided<Tag>(kout), count,
                    apart) < 0)
        return fail_at(F.name, F.line + at::fill_pass);
    PyObject *tuple = PyTuple_Pack(3, result.get(), lindexer.get(), rindexer.get());
    return tuple ? tuple : fail_at(F.name, F.line + at::fill_pass);
}

// The two-pass frame: views and lengths, then the passes.
template <const family_row &F, merge_kind Kind, class Tag>
PyObject *two_pass_impl(PyObject *left_arg, PyObject *right_arg) noexcept {
    typed_view left, right;
    if (take_array_view(left_arg, element_info_of<Tag>, false, left) < 0 ||
        take_array_view(right_arg, element_info_of<Tag>, false, right) < 0)
        return fail_at(F.name, F.line + at::views);
    const Py_ssize_t nleft = PyObject_Length(left_arg);
    if (nleft < 0) return fail_at(F.name, F.line + at::lengths);
    const Py_ssize_t nright = PyObject_Length(right_arg);
    if (nright < 0) return fail_at(F.name, F.line + at::lengths);
    // An array subclass may claim more rows than its buffer holds.
    if (nleft > left.length() || nright > right.length()) {
        raise_out_of_bounds(0);
        return fail_at(F.name, F.line + at::lengths);
    }
    const strided<Tag> lkeys(left), rkeys(right);
    if constexpr (!Tag::is_object) {
        // Large numeric inputs run faster walks; the rows are the same.
        if (numeric_passes<Kind, Tag, false>::suits(nleft, nright)) {
            if (is_packed(left) && is_packed(right)) {
                numeric_passes<Kind, Tag, true> passes(lkeys, nleft, rkeys, nright);
                return run_passes<F, Kind, Tag>(left_arg, left, right, passes);
            }
            numeric_passes<Kind, Tag, false> passes(lkeys, nleft, rkeys, nright);
            return run_passes<F, Kind, Tag>(left_arg, left, right, passes);
        }
    }
    walk_passes<Kind, Tag> passes{lkeys, rkeys, nleft, nright};
    return run_passes<F, Kind, Tag>(left_arg, left, right, passes);
}

// The entry of a two-pass family that runs the `Kind` merge. The arrays are
// tested as NumPy arrays here; the implementation takes their views.
template <merge_kind Kind>
struct two_pass {
    template <const family_row &F, class Tag>
    struct entry {
        static PyObject *call(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
            PyObject *values[F.parameters];
            if (parse_arguments(family_tables<F>::params, args, kwargs, values) < 0)
                return fail_at(F.name, F.line);
            // A refused array type adds no traceback entry of the function.
            if (check_array_argument(values[0], "left") < 0 ||
                check_array_argument(values[1], "right") < 0)
                return nullptr;
            return two_pass_impl<F, Kind, Tag>(values[0], values[1]);
        }
    };
};

}  // namespace

int intern_merge_names() noexcept {
    return intern_parameters<merge_rows::unique, merge_rows::left, merge_rows::inner,
                             merge_rows::outer>();
}

const family_def &left_join_indexer_unique_family() {
    return family_of<merge_rows::unique, unique_entry, join_key_types>();
}

const family_def &left_join_indexer_family() {
    return family_of<merge_rows::left, two_pass<merge_kind::left>::entry, join_key_types>();
}

const family_def &inner_join_indexer_family() {
    return family_of<merge_rows::inner, two_pass<merge_kind::inner>::entry, join_key_types>();
}

const family_def &outer_join_indexer_family() {
    return family_of<merge_rows::outer, two_pass<merge_kind::outer>::entry, join_key_types>();
}

}  // namespace vardex::join
