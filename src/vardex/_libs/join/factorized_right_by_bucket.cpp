// The road of right rows by bucket: a sorted inner or left join of many
// groups, on one thread, whose right rows are one per group, partitions its
// right rows by bucket as it does its left rows, and builds each bucket's
// partners in cache when it writes that bucket.
//
// Rough map of the file:
//   right_segments              the right rows' entries, by bucket then chunk
//   count_by_bucket             one read of both sides: right rows per segment, left per bucket
//   partition_right             the right rows into their segments, through a line writer
//   bucket_entries              a bucket's table of partners, from its entries
//   entries_fit_in_left_result  where the entries can be held
//   join_with_right_by_bucket   the phases: count, plan, results, partition, tables, stage, write
//
// With many groups, placing each right row at its group's entry writes
// lines at random over 4 bytes a group; here an entry is 32 bits: the label
// within its bucket and the row within a chunk of 2^(32 - bits) rows; the
// partition is ordered by bucket, then chunk, so `segment` (the first entry
// of each bucket and chunk) gives back each row. The rows of one chunk are
// consecutive, so a chunk's rows count into one segment per bucket: those
// counts are kept by chunk, then bucket (`fill`), where those of one chunk
// share few lines; and since the chunks follow each other within a bucket,
// one next entry per bucket places every row.
// Its 4 bytes a right row are no more than the 4 bytes a group it replaces,
// since it is kept only when every right row is alone in its group and, for
// an inner join, every group has one: then each labelled left row yields
// exactly one output row.
#include "factorized_right_by_bucket.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "factorized_bucket_write.hpp"
#include "factorized_shared.hpp"
#include "large_pages.hpp"
#include "line_writer.hpp"
#include "read_ahead.hpp"
#include "ref.hpp"
#include "scratch.hpp"

namespace vardex::join::fused {

namespace {

struct right_segments {
    int chunk_bits;
    int64_t chunks;
    uint64_t *segment;  // buckets x chunks + 1
    uint64_t *fill;     // chunks x buckets: counts, then each bucket's next entry
    uint32_t *entries;

    int64_t of(int64_t row) const { return row >> chunk_bits; }
    uint32_t entry(Py_ssize_t row, int64_t label, const bucketing &bucket) const {
        const uint64_t within = (uint64_t)row & ((uint64_t(1) << chunk_bits) - 1);
        return (uint32_t)((within << bucket.bits) | ((uint64_t)label & bucket.mask));
    }
    // The first entry of bucket b (b == buckets: the entries in all).
    uint64_t bucket_start(int64_t b) const { return segment[b * chunks]; }
};

// ---- counting -------------------------------------------------------------------------

// Per-segment counts of the right rows (into `fill`, zeroed) and per
// bucket counts of the left rows (into `per_bucket`, zeroed), in one loop.
// False for a label outside -1..groups-1 on either side. The loop runs
// chunk by chunk, so a right row finds its chunk's counts without index
// arithmetic of its own, and the left rows go beside the right ones, so
// that the reads of one side go on while the other waits.
template <class LeftLabels>
bool count_by_bucket(const labels_view &labels, const LeftLabels &left, int64_t groups,
                     const bucketing &bucket, int64_t buckets, const right_segments &right,
                     uint64_t *per_bucket) noexcept {
    // (copies, which no store of a count can change)
    const labels_view rights = labels;
    const LeftLabels lefts = left;
    uint64_t *const fill = right.fill;
    uint64_t *const left_counts = per_bucket;
    const int bits = bucket.bits, chunk_bits = right.chunk_bits;
    const int64_t chunks = right.chunks;
    // A label lies within -1..groups-1 when the label, unsigned, plus one is at
    // most groups (the sum wraps to 0 for -1 only; no signed sum overflows).
    const uint64_t most = (uint64_t)groups;
    const Py_ssize_t right_length = rights.length, left_length = lefts.length;
    for (int64_t c = 0; c < chunks; ++c) {
        uint64_t *const counts = fill + c * buckets;
        const Py_ssize_t begin = (Py_ssize_t)c << chunk_bits;
        const Py_ssize_t end =
            std::min<Py_ssize_t>(right_length, begin + ((Py_ssize_t)1 << chunk_bits));
        const Py_ssize_t both = std::max(begin, std::min(end, left_length));
        for (Py_ssize_t i = begin; i < both; ++i) {
            read_ahead(rights, i, both);
            read_ahead(lefts, i, both);
            const int64_t right_label = rights[i], left_label = lefts[i];
            if ((uint64_t)right_label + 1 > most || (uint64_t)left_label + 1 > most) return false;
            if (right_label >= 0) ++counts[right_label >> bits];
            if (left_label >= 0) ++left_counts[left_label >> bits];
        }
        for (Py_ssize_t i = both; i < end; ++i) {
            read_ahead(rights, i, end);
            const int64_t right_label = rights[i];
            if ((uint64_t)right_label + 1 > most) return false;
            if (right_label >= 0) ++counts[right_label >> bits];
        }
    }
    for (Py_ssize_t i = std::min(right_length, left_length); i < left_length; ++i) {
        read_ahead(lefts, i, left_length);
        const int64_t left_label = lefts[i];
        if ((uint64_t)left_label + 1 > most) return false;
        if (left_label >= 0) ++left_counts[left_label >> bits];
    }
    return true;
}

// The counts in `fill` made into the first entry of each segment in
// `segment`. Returns the entries in all.
uint64_t segment_starts(int64_t buckets, const right_segments &right) noexcept {
    uint64_t sum = 0;
    for (int64_t b = 0; b < buckets; ++b)
        for (int64_t c = 0; c < right.chunks; ++c) {
            right.segment[b * right.chunks + c] = sum;
            sum += right.fill[c * buckets + b];
        }
    right.segment[buckets * right.chunks] = sum;
    return sum;
}

// ---- the partition of the right rows ------------------------------------------------

// The right rows into their segments, in row order, chunk by chunk; fill[b]
// holds bucket b's next entry. An entry past the last, or a chunk whose rows
// of a bucket do not end where the next chunk's begin, means the labels
// were rewritten since they were counted. Each entry goes through
// store(bucket, slot, entry).
template <class Store>
bool partition_right_with(const labels_view &labels, int64_t groups, const bucketing &bucket,
                          int64_t buckets, const right_segments &right, Store store) noexcept {
    const uint64_t total = right.bucket_start(buckets);
    // (copies, which no store of an entry can change)
    const labels_view rights = labels;
    const bucketing by = bucket;
    const right_segments into = right;
    uint64_t *const fill = into.fill;
    for (int64_t c = 0; c < into.chunks; ++c) {
        const Py_ssize_t end =
            std::min<Py_ssize_t>(rights.length, (Py_ssize_t)(c + 1) << into.chunk_bits);
        for (Py_ssize_t i = (Py_ssize_t)c << into.chunk_bits; i < end; ++i) {
            read_ahead(rights, i, end);
            const int64_t label = rights[i];
            if (outside(label, groups)) return false;
            if (label < 0) continue;
            const int64_t b = by.of(label);
            const uint64_t slot = fill[b];
            if (slot >= total) return false;
            store(b, slot, into.entry(i, label, by));
            fill[b] = slot + 1;
        }
        for (int64_t b = 0; b < buckets; ++b)
            if (fill[b] != into.segment[b * into.chunks + c + 1]) return false;
    }
    return true;
}

// The partition stores to as many places at once as there are buckets:
// through a line writer (working in `lines`) where there are few enough
// buckets for its lines to stay in a core's first cache, directly otherwise.
// (The left rows' staging, 8 bytes a row into a result, measured slower
// through one, and stores directly.)
constexpr int64_t most_line_buckets = 1024;

bool partition_right(const labels_view &labels, int64_t groups, const bucketing &bucket,
                     int64_t buckets, const right_segments &right, void *lines) noexcept {
    uint32_t *const entries = right.entries;
    for (int64_t b = 0; b < buckets; ++b) right.fill[b] = right.bucket_start(b);
    if (!lines)
        return partition_right_with(
            labels, groups, bucket, buckets, right,
            [entries](int64_t, uint64_t slot, uint32_t entry) { entries[slot] = entry; });
    line_writer<uint32_t> writer(lines, entries, right.fill, buckets);
    if (!partition_right_with(
            labels, groups, bucket, buckets, right,
            [&writer](int64_t b, uint64_t slot, uint32_t entry) { writer.put(b, slot, entry); }))
        return false;
    writer.finish(right.fill);
    return true;
}

// ---- tables of partners -------------------------------------------------------------

// Bucket b's entries, read from `from` (its first entry on): table[g]
// becomes the row of group first + g plus one (0 where it has none). False
// when a group has two rows.
bool bucket_entries(int64_t b, int64_t width, const bucketing &bucket, const right_segments &right,
                    const uint32_t *from, uint32_t *table) noexcept {
    std::fill(table, table + width, uint32_t(0));
    const uint64_t base = right.bucket_start(b);
    for (int64_t c = 0; c < right.chunks; ++c) {
        const int64_t segment = b * right.chunks + c;
        const uint64_t chunk_first = (uint64_t)c << right.chunk_bits;
        for (uint64_t s = right.segment[segment] - base; s < right.segment[segment + 1] - base;
             ++s) {
            const uint32_t entry = from[s];
            uint32_t &row = table[entry & bucket.mask];
            if (row) return false;
            row = (uint32_t)(chunk_first + (entry >> bucket.bits) + 1);
        }
    }
    return true;
}

// When the right rows are as many as the groups and each bucket holds as
// many as its groups (as when every group has one), each bucket's table
// fits over its own entries: built there (through a copy of the entries),
// the entries become every group's row plus one, in one pass, and the
// write needs no table of its own. False when a group has two rows.
bool entries_as_tables(int64_t groups, const bucketing &bucket, int64_t buckets,
                       const right_segments &right, uint32_t *copy) noexcept {
    for (int64_t b = 0; b < buckets; ++b) {
        const int64_t width = bucket.width_of(b, groups);
        uint32_t *table = right.entries + bucket.first(b);
        std::copy(table, table + width, copy);
        if (!bucket_entries(b, width, bucket, right, copy, table)) return false;
    }
    return true;
}

// Whether each bucket's entries start at its first group: then every bucket
// holds as many entries as groups, and the entries as many as the groups.
bool tables_fit_entries(int64_t groups, const bucketing &bucket, int64_t buckets,
                        const right_segments &right) noexcept {
    for (int64_t b = 0; b <= buckets; ++b)
        if (right.bucket_start(b) != (uint64_t)std::min(bucket.first(b), groups)) return false;
    return true;
}

// Whether the right rows' entries can be held at the start of the left
// result, whose rows the buckets write last to first: bucket b writes its
// rows from out[b] on, 8 bytes each, after the entries of the buckets before
// it (4 bytes each, up to the first entry of b) have been read, and after its
// own, unless its table is built over its own entries and its write reads
// that table again after writing rows (a bucket not written aside).
bool entries_fit_in_left_result(const bucketing &bucket, int64_t groups, int64_t buckets,
                                const right_segments &right, bool in_place, const uint64_t *stage,
                                const uint64_t *out) noexcept {
    const uint64_t total = right.bucket_start(buckets);
    if (total > 2 * out[buckets]) return false;
    for (int64_t b = 0; b < buckets; ++b) {
        const int64_t rows = (int64_t)(out[b + 1] - out[b]);
        if (rows == 0) continue;
        const bool own_table_read_after =
            in_place &&
            !written_aside((int64_t)(stage[b + 1] - stage[b]), bucket.width_of(b, groups));
        if (2 * out[b] < right.bucket_start(b + (own_table_read_after ? 1 : 0))) return false;
    }
    return true;
}

// ---- the road ---------------------------------------------------------------------

// The memory of the road: taken with the lock held, before each stretch.
struct by_bucket_memory {
    scratch<uint64_t> segment, fill;         // the right rows' segments
    scratch<uint64_t> stage, out, cursor;    // per bucket: left rows, output rows, next
    scratch<uint32_t> table;                 // a bucket's partners (one bucket's groups)
    scratch<int64_t> left_counts, next_out;  // a bucket's groups
    scratch<uint64_t> aside;                 // a bucket's staging, written through a copy
    std::unique_ptr<uint32_t[], pymem_raw_free> entries;  // when not in the left result
    std::unique_ptr<void, pymem_raw_free> lines;          // the right partition's line writer
};

// What the road decided once both sides are counted.
struct by_bucket_plan {
    uint64_t count;      // output rows
    int64_t aside_rows;  // the largest staging written through a copy
    bool in_place;       // each bucket's table built over its own entries
};

bool take_counting_memory(const bucketing &bucket, int64_t buckets, right_segments &right,
                          by_bucket_memory &memory) noexcept {
    const int64_t segments = buckets * right.chunks;
    memory.segment = new_scratch<uint64_t>((size_t)segments + 1, false);
    memory.fill = new_scratch<uint64_t>((size_t)segments, true);
    memory.stage = new_scratch<uint64_t>((size_t)buckets + 1, true);
    memory.out = new_scratch<uint64_t>((size_t)buckets + 1, false);
    memory.cursor = new_scratch<uint64_t>((size_t)buckets, false);
    memory.table = new_scratch<uint32_t>((size_t)bucket.width, false);
    memory.left_counts = new_scratch<int64_t>((size_t)bucket.width, false);
    memory.next_out = new_scratch<int64_t>((size_t)bucket.width, false);
    right.segment = memory.segment.get();
    right.fill = memory.fill.get();
    return memory.segment && memory.fill && memory.stage && memory.out && memory.cursor &&
           memory.table && memory.left_counts && memory.next_out;
}

// Both sides counted, without the lock: handed on when an inner join
// misses a group (every group has its one row only when the rows are as
// many as the groups and no group has two).
template <factorized_kind Kind, class LeftLabels>
by_bucket_step count_sides(const LeftLabels &left, const labels_view &right_labels, int64_t groups,
                           const bucketing &bucket, int64_t buckets, const right_segments &right,
                           uint64_t *stage, uint64_t &labelled) noexcept {
    if (!count_by_bucket(right_labels, left, groups, bucket, buckets, right, stage))
        return by_bucket_step::declined;
    labelled = segment_starts(buckets, right);
    if (Kind == factorized_kind::inner && labelled != (uint64_t)groups)
        return by_bucket_step::handed_on;
    return by_bucket_step::on;
}

// The plan from the counts: each labelled left row is staged once and
// yields one output row. The right rows' entries go to the start of the
// left result where they fit below what the buckets write, so that the join
// touches no fresh memory beyond its results; memory apart otherwise. False
// when the results would be too long or memory is short.
bool plan_by_bucket(int64_t groups, const bucketing &bucket, int64_t buckets,
                    const right_segments &right, uint64_t labelled, by_bucket_memory &memory,
                    by_bucket_plan &plan) noexcept {
    uint64_t *const stage = memory.stage.get(), *const out = memory.out.get();
    std::copy(stage, stage + buckets + 1, out);
    running_starts(stage, buckets);
    plan.count = running_starts(out, buckets);
    if (plan.count > (uint64_t)PY_SSIZE_T_MAX) return false;
    plan.aside_rows = largest_aside_bucket(bucket, groups, buckets, stage);
    memory.aside = new_scratch<uint64_t>((size_t)plan.aside_rows, false);
    if (!memory.aside) return false;
    plan.in_place = tables_fit_entries(groups, bucket, buckets, right);
    if (buckets <= most_line_buckets) {
        // (without its memory the partition stores directly)
        memory.lines.reset(PyMem_RawMalloc(line_writer<uint32_t>::bytes_for(buckets)));
    }
    if (entries_fit_in_left_result(bucket, groups, buckets, right, plan.in_place, stage, out))
        return true;
    memory.entries.reset(static_cast<uint32_t *>(
        PyMem_RawMalloc(sizeof(uint32_t) * std::max<uint64_t>(labelled, 1))));
    if (!memory.entries) return false;
    prefer_large_pages(memory.entries.get(), sizeof(uint32_t) * labelled);
    return true;
}

// Every bucket written, last to first; without tables in place, each
// bucket's table is built from its entries first.
template <factorized_kind Kind>
bool write_each_bucket(int64_t groups, const bucketing &bucket, int64_t buckets,
                       const right_segments &right, const by_bucket_plan &plan,
                       const by_bucket_memory &memory, int64_t *left_out,
                       int64_t *right_out) noexcept {
    right_groups partners{plan.in_place ? right.entries : memory.table.get(), nullptr, nullptr,
                          false};
    partners.every = Kind == factorized_kind::inner;
    const bucket_scratch scratch{memory.left_counts.get(), memory.next_out.get(),
                                 memory.aside.get()};
    for (int64_t b = buckets - 1; b >= 0; --b) {
        if (!plan.in_place) {
            if (!bucket_entries(b, bucket.width_of(b, groups), bucket, right,
                                right.entries + right.bucket_start(b), memory.table.get()))
                return false;
            partners.base = bucket.first(b);
        }
        if (!write_bucket<Kind, false>(b, groups, bucket, partners, memory.stage.get(),
                                       memory.out.get(), false, left_out, right_out, scratch,
                                       plan.aside_rows))
            return false;
    }
    return true;
}

// The second stretch without the lock: the right rows partitioned, the
// tables checked for a group of two rows before anything is written, the
// left rows staged into the right result, and every bucket written.
template <factorized_kind Kind, class LeftLabels>
by_bucket_step write_by_bucket(const LeftLabels &left, const labels_view &right_labels,
                               int64_t groups, const bucketing &bucket, int64_t buckets,
                               const right_segments &right, const by_bucket_plan &plan,
                               const by_bucket_memory &memory, int64_t *left_out,
                               int64_t *right_out) noexcept {
    uint32_t *const table = memory.table.get();
    if (!partition_right(right_labels, groups, bucket, buckets, right, memory.lines.get()))
        return by_bucket_step::declined;
    if (plan.in_place && !entries_as_tables(groups, bucket, buckets, right, table))
        return by_bucket_step::handed_on_pairs;
    for (int64_t b = 0; !plan.in_place && b < buckets; ++b)
        if (!bucket_entries(b, bucket.width_of(b, groups), bucket, right,
                            right.entries + right.bucket_start(b), table))
            return by_bucket_step::handed_on_pairs;
    if (!partition_rows<true>(left, groups, bucket, buckets, memory.stage.get(),
                              memory.cursor.get(), right_out, [](int64_t) { return true; }))
        return by_bucket_step::declined;
    if (!write_each_bucket<Kind>(groups, bucket, buckets, right, plan, memory, left_out, right_out))
        return by_bucket_step::declined;
    return by_bucket_step::on;
}

}  // namespace

template <factorized_kind Kind, class LeftLabels>
by_bucket_step join_with_right_by_bucket(const LeftLabels &left, const labels_view &labels,
                                         int64_t groups, const bucketing &bucket, int64_t buckets,
                                         PyObject *&joined) noexcept {
    joined = nullptr;
    right_segments right{32 - bucket.bits, 0, nullptr, nullptr, nullptr};
    right.chunks = std::max<int64_t>(1, right.of(labels.length - 1) + 1);
    by_bucket_memory memory;
    if (!take_counting_memory(bucket, buckets, right, memory)) return by_bucket_step::declined;
    uint64_t labelled = 0;
    by_bucket_step step;
    Py_BEGIN_ALLOW_THREADS;
    step = count_sides<Kind>(left, labels, groups, bucket, buckets, right, memory.stage.get(),
                             labelled);
    Py_END_ALLOW_THREADS;
    if (step != by_bucket_step::on) return step;
    by_bucket_plan plan;
    if (!plan_by_bucket(groups, bucket, buckets, right, labelled, memory, plan))
        return by_bucket_step::declined;
    if (!load_bindings_intact()) return by_bucket_step::handed_on;
    int64_t *left_out = nullptr, *right_out = nullptr;
    ref left_result = ref::steal(new_result((Py_ssize_t)plan.count, left_out));
    if (!left_result) return by_bucket_step::declined;
    ref right_result = ref::steal(new_result((Py_ssize_t)plan.count, right_out));
    if (!right_result) return by_bucket_step::declined;
    right.entries = memory.entries ? memory.entries.get() : reinterpret_cast<uint32_t *>(left_out);
    Py_BEGIN_ALLOW_THREADS;
    step = write_by_bucket<Kind>(left, labels, groups, bucket, buckets, right, plan, memory,
                                 left_out, right_out);
    Py_END_ALLOW_THREADS;
    // (handed on, the results, touched only by the entries, go back unused)
    if (step != by_bucket_step::on) return step;
    joined = PyTuple_Pack(2, left_result.get(), right_result.get());
    return joined ? by_bucket_step::on : by_bucket_step::declined;
}

using packed_labels = strided<const_int64_tag, true>;
template by_bucket_step join_with_right_by_bucket<factorized_kind::inner>(
    const packed_labels &, const labels_view &, int64_t, const bucketing &, int64_t,
    PyObject *&) noexcept;
template by_bucket_step join_with_right_by_bucket<factorized_kind::inner>(
    const labels_view &, const labels_view &, int64_t, const bucketing &, int64_t,
    PyObject *&) noexcept;
template by_bucket_step join_with_right_by_bucket<factorized_kind::left_outer>(
    const packed_labels &, const labels_view &, int64_t, const bucketing &, int64_t,
    PyObject *&) noexcept;
template by_bucket_step join_with_right_by_bucket<factorized_kind::left_outer>(
    const labels_view &, const labels_view &, int64_t, const bucketing &, int64_t,
    PyObject *&) noexcept;

}  // namespace vardex::join::fused
