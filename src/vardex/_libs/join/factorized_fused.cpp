// The fused road of inner_join, left_outer_join and full_outer_join: the
// joins group, count and write their final row numbers in their own passes,
// with no sorter arrays and no second sort.
//
// Rough map of the road (fused_join), phase by phase:
//   plan             plan_fused_join: what the call does, from its sizes (fused_plan)
//   right by bucket  tried first by sorted inner and left joins of many groups on
//                    one thread (factorized_right_by_bucket.cpp), which may hand on
//   right grouping   group_right_side (factorized_right_groups.hpp)
//   left plan        plan_left_side: rows per group or bucket (factorized_left_plan.hpp)
//   merge            settle_output_rows: each bucket's first staged and output row
//   results          per-task scratch (write_scratch), then both results from np.empty
//   bucket write     write_sorted: staging (factorized_left_plan.hpp), then each
//                    bucket written in place (factorized_bucket_write.hpp)
//   by left row      left_outer_join with a false `sort` (factorized_left_order.hpp)
// The grouping and the plan run in one stretch without the lock, the write
// in another: both touch the labels, the road's own memory and its results,
// never an object.
//
// A bucket holds 2^bits consecutive labels, bits chosen so that a bucket's
// rows, output rows and per-group counts stay in a core's cache: no pass
// scatters over arrays of max_groups entries, whatever the number of groups.
#include "factorized_fused.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "factorized_bucket_write.hpp"
#include "factorized_left_order.hpp"
#include "factorized_left_plan.hpp"
#include "factorized_right_by_bucket.hpp"
#include "factorized_right_groups.hpp"
#include "factorized_shared.hpp"
#include "large_pages.hpp"
#include "ref.hpp"
#include "scratch.hpp"
#include "workers.hpp"

namespace vardex::join {

namespace fused {

namespace {

// ---- the plan ---------------------------------------------------------------------

// What the plan decided, from the sizes of the call alone.
struct fused_plan {
    int64_t groups;
    bool sorted;
    bucketing bucket;
    int64_t buckets = 0;
    // One bucket: the groups' own counts are read in place, and the left
    // rows written with no staging. Several: the rows are staged by bucket,
    // each bucket counted on its own.
    bool direct = false;
    // The left rows, in parts when many: planned, staged and written part by
    // part, with counts per part and group (direct) or per part and bucket.
    label_parts left_parts;
    int64_t part_width = 0;
    // The right rows, in parts when many (a sparse side keeps the one-thread
    // roads only while the left side is whole).
    label_parts right_parts;
    // The road of right rows by bucket is tried first.
    bool right_by_bucket = false;
    // On one thread, an inner or left join with several buckets counts its
    // left rows per bucket while the right rows are placed.
    bool count_left_beside_right = false;
    // full_outer_join's marks of the groups with left rows: `mark_sets` sets
    // of `mark_words` words, one per task of the plan.
    int64_t mark_words = 0, mark_sets = 1;
    // Tasks of the bucket pass: the workers, when the left rows are staged in parts.
    int64_t write_tasks = 1;

    fused_plan(int64_t groups, bool sorted, const bucketing &bucket) noexcept
        : groups(groups), sorted(sorted), bucket(bucket) {}
};

template <factorized_kind Kind>
fused_plan plan_fused_join(int64_t groups, Py_ssize_t left_rows, Py_ssize_t right_rows,
                           bool sorted) noexcept {
    constexpr bool full = Kind == factorized_kind::full_outer;
    fused_plan plan(groups, sorted, bucketing(groups, left_rows));
    plan.buckets = (groups + plan.bucket.width - 1) >> plan.bucket.bits;
    plan.direct = plan.buckets <= 1;
    plan.part_width = plan.direct ? groups : plan.buckets;
    // Unsorted with one bucket, the count per group gives no part its first
    // output row, so those joins are written whole.
    plan.left_parts = label_parts(plan.direct && !sorted ? 0 : left_rows, plan.part_width, groups);
    const bool left_whole = plan.left_parts.parts <= 1;
    plan.right_parts = label_parts(right_rows, 0, groups, left_whole);
    const bool one_thread = left_whole && plan.right_parts.parts <= 1;
    // (an inner join with fewer right rows than groups misses one)
    plan.right_by_bucket = !full && sorted && !plan.direct &&
                           (Kind == factorized_kind::left_outer || right_rows >= groups) &&
                           one_thread &&
                           right_by_bucket_fits(plan.buckets, plan.bucket, right_rows);
    plan.count_left_beside_right = !plan.direct && !full && one_thread;
    // The marks take a set per task of the plan while they take at most
    // 4 bytes a left row (they are dropped before the results are taken);
    // fewer tasks otherwise.
    plan.mark_words = (groups + 63) / 64;
    if (!left_whole) {
        plan.mark_sets = std::min<int64_t>(worker_threads(), plan.left_parts.parts);
        if (full)
            plan.mark_sets = std::max<int64_t>(
                1, std::min<int64_t>(plan.mark_sets,
                                     left_rows / 2 / std::max<int64_t>(plan.mark_words, 1)));
    }
    plan.write_tasks = sorted && !plan.direct && !left_whole
                           ? std::min<int64_t>(worker_threads(), plan.buckets)
                           : 1;
    return plan;
}

// ---- the state of the grouping and the plan ----------------------------------------

// The memory the right grouping and the left plan work in, and what they
// found. Taken with the lock held, before their stretch.
struct fused_state {
    scratch<uint32_t> start;        // groups + 2: right group bounds, or one row a group
    scratch<uint64_t> present;      // a bit a group: the groups with right rows
    scratch<uint64_t> stage, out;   // buckets + 1: staged and output rows per bucket
    scratch<uint64_t> cursor;       // buckets
    scratch<int64_t> left_counts;   // a bucket's groups: their left rows
    scratch<int64_t> next_out;      // a bucket's groups: their next output row
    scratch<uint64_t> part_counts;  // the left parts' staged and produced rows
    scratch<uint64_t> mark_memory;  // full_outer_join's left marks
    // The right rows by group, taken only when a group has two.
    std::unique_ptr<int64_t[], pymem_raw_free> right_rows;

    right_groups right{nullptr, nullptr, nullptr, false};
    left_parts parts;
    left_marks marks;
    // The left rows were counted beside the right ones, and those counts
    // are the plan.
    bool left_counted = false;
    // One bucket: the output rows.
    int64_t direct_rows = 0;
};

template <factorized_kind Kind>
bool take_state(const fused_plan &plan, fused_state &state) noexcept {
    const size_t groups = (size_t)plan.groups, buckets = (size_t)plan.buckets;
    const size_t width = (size_t)plan.bucket.width;
    state.start = new_scratch<uint32_t>(groups + 2, true);
    state.present = new_scratch<uint64_t>((size_t)plan.mark_words, true);
    state.stage = new_scratch<uint64_t>(buckets + 1, true);
    state.out = new_scratch<uint64_t>(buckets + 1, true);
    state.cursor = new_scratch<uint64_t>(buckets, false);
    state.left_counts = new_scratch<int64_t>(width, true);
    state.next_out = new_scratch<int64_t>(width, false);
    if (state.start) prefer_large_pages(state.start.get(), sizeof(uint32_t) * (groups + 2));
    if (!state.start || !state.present || !state.stage || !state.out || !state.cursor ||
        !state.left_counts || !state.next_out)
        return false;
    const Py_ssize_t parts = plan.left_parts.parts;
    const size_t part_entries = parts > 1 ? (size_t)(parts * plan.part_width) : 0;
    state.part_counts = new_scratch<uint64_t>(2 * part_entries, true);
    if (!state.part_counts) return false;
    state.parts = {plan.left_parts, state.part_counts.get(),
                   state.part_counts.get() + part_entries};
    const bool marked = Kind == factorized_kind::full_outer && !plan.direct;
    state.mark_memory =
        new_scratch<uint64_t>(marked ? (size_t)(plan.mark_sets * plan.mark_words) : 0, false);
    if (!state.mark_memory) return false;
    state.marks = {state.mark_memory.get(), plan.mark_words, plan.mark_sets};
    state.right = {state.start.get(), nullptr, state.present.get(), false};
    return true;
}

// ---- right grouping -------------------------------------------------------------------

// The full grouping, once a group has two right rows: by a counting sort,
// in place (one bucket) or bucket by bucket; a sort that found no group of
// two after all keeps one row a group.
bool group_right_rows(const fused_plan &plan, const labels_view &labels,
                      fused_state &state) noexcept {
    right_groups &right = state.right;
    state.right_rows.reset(static_cast<int64_t *>(
        PyMem_RawMalloc(sizeof(int64_t) * std::max<size_t>(labels.length, 1))));
    if (!state.right_rows) return false;
    right.rows = state.right_rows.get();
    if (plan.direct) {
        if (!group_right(labels, plan.groups, right.start, state.right_rows.get(),
                         state.present.get(), right.several))
            return false;
    } else {
        if (!group_right_by_bucket(labels, plan.groups, plan.bucket, plan.buckets,
                                   state.stage.get(), state.cursor.get(), state.left_counts.get(),
                                   right.start, state.right_rows.get(), state.present.get(),
                                   right.several))
            return false;
        // (the sort's own counts, which the plan starts from zero)
        std::fill(state.stage.get(), state.stage.get() + plan.buckets + 1, uint64_t(0));
    }
    keep_one_row_per_group(right, plan.groups);
    return true;
}

// The left counts taken beside the right rows are the plan when each
// labelled left row stages once and yields one output row: the right rows
// are one per group and, for an inner join, every group has one. Otherwise
// they are dropped (after a group of two rows, they are incomplete).
template <factorized_kind Kind>
bool keep_left_counts(const fused_plan &plan, bool one_per_group, fused_state &state) noexcept {
    uint64_t *const staged = state.stage.get(), *const produced = state.out.get();
    if (one_per_group && (Kind == factorized_kind::left_outer || state.right.every)) {
        std::copy(produced, produced + plan.buckets, staged);
        return true;
    }
    std::fill(produced, produced + plan.buckets + 1, uint64_t(0));
    return false;
}

// The right rows grouped: one row a group while no group has two (one read
// of the labels, beside the left ones when the plan counts them there);
// otherwise, or when the road by bucket found a group of two (`pairs_known`),
// by a counting sort. False when a label lies outside -1..groups-1 or was
// rewritten, or memory is short.
template <factorized_kind Kind, class LeftLabels>
bool group_right_side(const fused_plan &plan, const labels_view &labels, const LeftLabels &left,
                      bool pairs_known, fused_state &state) noexcept {
    right_groups &right = state.right;
    int64_t labelled = 0;
    const int one_per_group =
        pairs_known ? -1
        : plan.count_left_beside_right
            ? one_row_per_group_counting_left(labels, left, plan.groups, plan.bucket, right.start,
                                              labelled, state.out.get())
            : one_row_per_group(labels, plan.groups, right.start, labelled, plan.right_parts);
    if (one_per_group == 0) return false;
    if (one_per_group < 0 && !group_right_rows(plan, labels, state)) return false;
    // One row per group and as many rows as groups: every entry was taken.
    right.every = one_per_group > 0 ? labelled == plan.groups
                                    : every_group_present(right.present, plan.groups);
    if (plan.count_left_beside_right)
        state.left_counted = keep_left_counts<Kind>(plan, one_per_group > 0, state);
    return true;
}

// ---- left plan ------------------------------------------------------------------------

// One bucket: the left rows of each group, and each group's first output
// row. Several: each bucket's staged and output rows (full_outer_join adds
// the groups on the right alone).
template <factorized_kind Kind, class LeftLabels>
bool plan_left_side(const fused_plan &plan, const LeftLabels &left, fused_state &state) noexcept {
    if (state.left_counted) return true;
    const right_groups &right = state.right;
    const row_weight<Kind> weight{right};
    if (plan.direct) {
        if (!count_left_rows<Kind>(left, plan.groups, weight, state.left_counts.get(), state.parts))
            return false;
        state.direct_rows = place_groups<Kind>(right, 0, plan.groups, state.left_counts.get(), 0,
                                               state.next_out.get());
        return state.direct_rows >= 0;
    }
    if (!plan_left<Kind>(left, plan.groups, plan.bucket, plan.buckets, weight, state.stage.get(),
                         state.out.get(), state.marks, state.parts))
        return false;
    if constexpr (Kind == factorized_kind::full_outer)
        add_right_only(plan.groups, plan.bucket, plan.buckets, right, state.marks,
                       plan.left_parts.parts > 1 ? plan.mark_sets : 1, state.out.get());
    return true;
}

// The merge: each bucket's first staged and output row from the counts, and
// the output rows in all. Memory the write does not read goes back first.
uint64_t settle_output_rows(const fused_plan &plan, fused_state &state) noexcept {
    state.mark_memory.reset();
    // (a grouping that found no group with two rows)
    if (!state.right.rows) state.right_rows.reset();
    running_starts(state.stage.get(), plan.buckets);
    return plan.direct ? (uint64_t)state.direct_rows
                       : running_starts(state.out.get(), plan.buckets);
}

// ---- the write ------------------------------------------------------------------------

// Scratch of the bucket pass: a record per task (one task uses the plan's
// own counts), and each bucket written through a copy of its staging when
// it fits: those of unique right rows that written_aside takes (larger
// ones, few, on skewed labels, take the pass over their groups).
struct write_scratch {
    scratch<int64_t> task_memory;
    scratch<uint64_t> aside;
    scratch<bucket_scratch> each_task;
    bucket_scratch one_task;
    const bucket_scratch *tasks = nullptr;
    int64_t aside_rows = 0;
};

template <factorized_kind Kind>
bool take_write_scratch(const fused_plan &plan, const fused_state &state,
                        write_scratch &scratch) noexcept {
    if (plan.sorted && !plan.direct && !state.right.several && Kind != factorized_kind::full_outer)
        scratch.aside_rows =
            largest_aside_bucket(plan.bucket, plan.groups, plan.buckets, state.stage.get());
    const int64_t tasks = plan.write_tasks, width = plan.bucket.width;
    const size_t task_words = 2 * (size_t)width + (size_t)scratch.aside_rows;
    scratch.task_memory = new_scratch<int64_t>(tasks > 1 ? (size_t)tasks * task_words : 0, false);
    scratch.aside = new_scratch<uint64_t>(tasks > 1 ? 0 : (size_t)scratch.aside_rows, false);
    scratch.each_task = new_scratch<bucket_scratch>(tasks > 1 ? (size_t)tasks : 0, false);
    if (!scratch.task_memory || !scratch.aside || !scratch.each_task) return false;
    scratch.one_task = {state.left_counts.get(), state.next_out.get(), scratch.aside.get()};
    for (int64_t t = 0; t < (tasks > 1 ? tasks : 0); ++t) {
        int64_t *own = scratch.task_memory.get() + t * task_words;
        scratch.each_task[t] = {own, own + width, reinterpret_cast<uint64_t *>(own + 2 * width)};
    }
    scratch.tasks = tasks > 1 ? scratch.each_task.get() : &scratch.one_task;
    return true;
}

// Sorted: with one bucket, the left rows written straight from the labels;
// with several, staged by bucket into the right result, then each bucket
// written in place.
template <factorized_kind Kind, bool Several, class LeftLabels>
bool write_sorted(const fused_plan &plan, const LeftLabels &left, const fused_state &state,
                  const write_scratch &scratch, int64_t *left_out, int64_t *right_out,
                  int64_t count) noexcept {
    const row_weight<Kind> weight{state.right};
    if (plan.direct)
        return write_direct<Kind, Several>(left, plan.groups, weight, state.right,
                                           state.left_counts.get(), count, left_out, right_out,
                                           state.next_out.get(), state.parts);
    return stage_left<Kind>(left, plan.groups, plan.bucket, weight, state.stage.get(),
                            state.out.get(), state.cursor.get(), plan.buckets, right_out,
                            state.parts) &&
           write_buckets<Kind, Several>(plan.groups, plan.bucket, plan.buckets, state.right,
                                        state.stage.get(), state.out.get(), left_out, right_out,
                                        plan.left_parts.parts > 1, scratch.tasks, plan.write_tasks,
                                        scratch.aside_rows);
}

// Both results written, without the lock. Sorted in parts, every thread
// writes both results all over: each first faults whole 2 MiB blocks of its
// own share of them instead. A false sort with unique right rows looks up
// each left row's partner.
template <factorized_kind Kind, class LeftLabels>
bool write_results(const fused_plan &plan, const LeftLabels &left, const fused_state &state,
                   const write_scratch &scratch, int64_t *left_out, int64_t *right_out,
                   int64_t count) noexcept {
    if (plan.sorted && plan.left_parts.parts > 1) {
        const Py_ssize_t shares = worker_threads();
        const size_t bytes = sizeof(int64_t) * (size_t)count;
        run_tasks(shares, [&](Py_ssize_t t) noexcept {
            touch_own_blocks(left_out, bytes, shares, t);
            touch_own_blocks(right_out, bytes, shares, t);
        });
    }
    const bool several = state.right.several;
    if (plan.sorted && several)
        return write_sorted<Kind, true>(plan, left, state, scratch, left_out, right_out, count);
    if (plan.sorted)
        return write_sorted<Kind, false>(plan, left, state, scratch, left_out, right_out, count);
    if (!several)
        return write_in_left_order<true>(left, plan.groups, state.right, left_out, right_out, count,
                                         state.parts, plan.buckets);
    return write_in_left_order<false>(left, plan.groups, state.right, left_out, right_out, count,
                                      state.parts, plan.buckets);
}

// ---- the road ---------------------------------------------------------------------

// The road by bucket first where the plan tries it: it joins, declines for
// both roads (nullptr, `declined`), or hands on to the phases below.
template <factorized_kind Kind, class LeftLabels>
PyObject *try_right_by_bucket(const fused_plan &plan, const LeftLabels &left,
                              const labels_view &right_labels, bool &declined,
                              bool &pairs_known) noexcept {
    PyObject *joined = nullptr;
    by_bucket_step step = by_bucket_step::handed_on;
    if constexpr (Kind != factorized_kind::full_outer)
        step = join_with_right_by_bucket<Kind>(left, right_labels, plan.groups, plan.bucket,
                                               plan.buckets, joined);
    declined = step == by_bucket_step::declined;
    pairs_known = step == by_bucket_step::handed_on_pairs;
    return joined;
}

template <factorized_kind Kind, class LeftLabels>
PyObject *fused_join(const LeftLabels &left, const labels_view &right_labels, int64_t groups,
                     bool sorted) noexcept {
    const fused_plan plan = plan_fused_join<Kind>(groups, left.length, right_labels.length, sorted);
    bool pairs_known = false;
    if (plan.right_by_bucket) {
        bool declined;
        PyObject *joined =
            try_right_by_bucket<Kind>(plan, left, right_labels, declined, pairs_known);
        if (joined || declined) return joined;
    }
    fused_state state;
    if (!take_state<Kind>(plan, state)) return nullptr;
    bool planned;
    Py_BEGIN_ALLOW_THREADS;
    planned = group_right_side<Kind>(plan, right_labels, left, pairs_known, state) &&
              plan_left_side<Kind>(plan, left, state);
    Py_END_ALLOW_THREADS;
    if (!planned) return nullptr;
    const uint64_t count = settle_output_rows(plan, state);
    if (count > (uint64_t)PY_SSIZE_T_MAX) return nullptr;
    write_scratch scratch;
    if (!take_write_scratch<Kind>(plan, state, scratch)) return nullptr;
    // Another thread may have rebound a name while the lock was released: the
    // results then come from the namespace road, which calls what is bound.
    if (!load_bindings_intact()) return nullptr;
    int64_t *left_out = nullptr, *right_out = nullptr;
    ref left_result = ref::steal(new_result((Py_ssize_t)count, left_out));
    if (!left_result) return nullptr;
    ref right_result = ref::steal(new_result((Py_ssize_t)count, right_out));
    if (!right_result) return nullptr;
    bool written;
    Py_BEGIN_ALLOW_THREADS;
    written = write_results<Kind>(plan, left, state, scratch, left_out, right_out, (int64_t)count);
    Py_END_ALLOW_THREADS;
    if (!written) return nullptr;
    return PyTuple_Pack(2, left_result.get(), right_result.get());
}

template <factorized_kind Kind>
PyObject *fused_for_layout(const typed_view &left, const typed_view &right, int64_t groups,
                           bool sorted) noexcept {
    const labels_view right_labels(right);
    if (is_packed(left))
        return fused_join<Kind>(strided<const_int64_tag, true>(left), right_labels, groups, sorted);
    return fused_join<Kind>(labels_view(left), right_labels, groups, sorted);
}

}  // namespace

}  // namespace fused

PyObject *fused_factorized_join(factorized_kind kind, const typed_view &left,
                                const typed_view &right, Py_ssize_t max_groups,
                                bool sorted) noexcept {
    if (max_groups < 0 || max_groups > fused::most_groups || left.length() > fused::largest_side ||
        right.length() > fused::largest_side)
        return nullptr;
    PyObject *result;
    switch (kind) {
        case factorized_kind::inner:
            result = fused::fused_for_layout<factorized_kind::inner>(left, right, max_groups, true);
            break;
        case factorized_kind::left_outer:
            result = fused::fused_for_layout<factorized_kind::left_outer>(left, right, max_groups,
                                                                          sorted);
            break;
        default:
            result =
                fused::fused_for_layout<factorized_kind::full_outer>(left, right, max_groups, true);
            break;
    }
    // Declining leaves nothing behind: the namespace road raises its own errors.
    if (!result) PyErr_Clear();
    return result;
}

}  // namespace vardex::join
