// The fused road of inner_join, left_outer_join and full_outer_join: the
// joins group, count and write their final row numbers in their own passes,
// with no sorter arrays and no second sort, while nothing a caller can see
// tells this road from the calls through the namespace.
//
// Rough map of the file:
//   load bindings     what the namespace held after load, and the test that it still does
//   right groups      counting sort of the right labels: group bounds, rows by group
//   left plan         one read of the left labels: staged and output rows per bucket
//   left staging      the left rows partitioned by bucket into the right result
//   bucket expansion  each bucket sorted by group in cache, then written out in place
//   by left row       left_outer_join with a false `sort`, written in left-row order
//   right by bucket   one thread, unique right labels: right rows partitioned like the left
//
// A bucket holds 2^bits consecutive labels, bits chosen so that a bucket's
// rows, output rows and per-group counts stay in a core's cache: no pass
// scatters over arrays of max_groups entries, whatever the number of groups.
#include "factorized_fused.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "arguments.hpp"
#include "context.hpp"
#include "large_pages.hpp"
#include "read_ahead.hpp"
#include "module_frame.hpp"
#include "numpy_arrays.hpp"
#include "numpy_calls.hpp"
#include "ref.hpp"
#include "scratch.hpp"
#include "workers.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vardex::join {

namespace {

// ---- load bindings -----------------------------------------------------------

// The namespace entries the joins call, as loading bound them from brenta;
// np and the attributes the joins use are recorded once, by the support
// layer (remember_numpy).
enum binding_id { groupsort_binding, ensure_binding, take_binding, binding_count };
const char *const binding_text[binding_count] = {"groupsort_indexer", "ensure_platform_int",
                                                 "take_1d_int64_int64"};
PyObject *binding_name[binding_count];  // kept interned from load on
state_ref bound[binding_count];
bool recorded = false;
global_site numpy_site;
constexpr unsigned numpy_uses = uses_empty | uses_int64 | uses_intp | uses_arange;

// Borrowed value of `key` in `dict`, or nullptr; raises nothing.
PyObject *peek(PyObject *dict, PyObject *key) noexcept {
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (!value) PyErr_Clear();
    return value;
}

}  // namespace

void record_load_bindings() noexcept {
    recorded = false;
    if (intern_names(binding_name, binding_text, binding_count) < 0) {
        PyErr_Clear();
        return;
    }
    PyObject *ns = context.namespace_.get();
    for (int i = 0; i < binding_count; ++i) {
        PyObject *value = peek(ns, binding_name[i]);
        if (!value) return;
        bound[i] = ref::borrow(value);
    }
    recorded = true;
}

bool load_bindings_intact() noexcept {
    if (!recorded) return false;
    PyObject *ns = context.namespace_.get();
    for (int i = 0; i < binding_count; ++i)
        if (peek(ns, binding_name[i]) != bound[i].get()) return false;
    return numpy_as_loaded(numpy_site, numpy_uses);
}

int plain_truth(PyObject *sort) noexcept {
    if (sort == Py_True) return 1;
    if (sort == Py_False || sort == Py_None) return 0;
    if (PyLong_CheckExact(sort)) return PyObject_IsTrue(sort);  // runs no Python code
    return -1;
}

namespace {

// Labels split into a bucket and a label within it. A bucket's work (its
// staged and output rows, 16 bytes each, and about 28 bytes of counts, bounds
// and partners per group) should fit in a core's cache; at least 2^10 labels
// a bucket keep the partition writing to few streams at once.
constexpr int least_bits = 10, most_bits = 16;
constexpr int64_t bucket_bytes = int64_t(1) << 20;

struct bucketing {
    int bits;
    uint64_t mask;
    int64_t width;

    bucketing(int64_t groups, int64_t rows) noexcept {
        auto bytes = [&](int b) {
            const int64_t per_bucket = groups > 0 ? (rows >> 4 << b) / groups * 16 : 0;
            return per_bucket * 16 + (int64_t(28) << b);
        };
        bits = least_bits;
        while (bits < most_bits && bytes(bits + 1) <= bucket_bytes) ++bits;
        width = int64_t(1) << bits;
        mask = uint64_t(width) - 1;
    }
    int64_t of(int64_t label) const { return label >> bits; }
};

inline bool outside(int64_t label, int64_t groups) { return label < -1 || label >= groups; }

inline bool has_bit(const uint64_t *bits, int64_t g) { return (bits[g >> 6] >> (g & 63)) & 1; }
inline void set_bit(uint64_t *bits, int64_t g) { bits[g >> 6] |= uint64_t(1) << (g & 63); }

// ---- parts on the workers ------------------------------------------------------
//
// Large joins run their reads of the labels in parts of consecutive rows, and
// their bucket pass a bucket at a time, on the workers, within the stretches
// where the lock is released anyway. Each part counts its own rows per bucket;
// those counts give it its own slots after the parts before it, so every row
// lands where one thread puts it: the results are the same for any number of
// parts. Workers touch the labels and the join's own memory, never an object.

// With fewer than `sparse_group_rows` rows a group, parts also give up the
// one-thread roads (right rows by bucket, left rows counted beside the right
// ones), and lose below about 2**20 rows (measured 1 against 8 threads at 4
// rows a group: 0.45x at 2**18, 0.6-0.8x at 2**19, even at 2**20): such
// sides split only from 2**20 rows, unless their caller asks them to split
// like any other (a sparse right side whose left side splits).
constexpr Py_ssize_t sparse_least_rows = 1 << 20;
constexpr int64_t sparse_group_rows = 16;
// Per-part counts of at most this many entries in all: fewer parts rather
// than a large scratch when there are many buckets.
constexpr int64_t most_part_entries = int64_t(1) << 20;

// Rows 0..n - 1 cut into `parts` parts of consecutive rows.
struct row_parts {
    Py_ssize_t n = 0, parts = 1;
    // `whole_when_sparse`: whether a sparse side may keep the one-thread
    // roads; without, it splits like any other.
    row_parts(Py_ssize_t rows, int64_t entries, int64_t groups,
              bool whole_when_sparse = true) noexcept
        : n(rows) {
        const bool sparse = whole_when_sparse && rows < sparse_group_rows * groups;
        parts = sparse && rows < sparse_least_rows ? 1 : split_parts(rows, split_grain);
        // Per-part counts stay a small share of the results, too.
        const int64_t most = std::min<int64_t>(most_part_entries, rows / 8);
        while (parts > 1 && parts * std::max<int64_t>(entries, 1) > most) parts /= 2;
    }
    Py_ssize_t first(Py_ssize_t p) const { return part_start(n, parts, p); }
};

// ---- right groups ---------------------------------------------------------------

// The right side grouped; `several` tells whether any group has more than
// one row. With several, start[g] and start[g + 1] bound the rows of group g
// in `rows`, ascending within each group, and `present` marks the groups
// that have right rows. Without, start[g] holds the group's one row plus one
// (0 where it has none) and `rows` is gone: the join then keeps 4 bytes a
// group, not 12 bytes a group and 8 a right row, beside its results.
struct right_groups {
    uint32_t *start;
    const int64_t *rows;
    const uint64_t *present;
    bool several;
    // Every group has right rows: an inner join then keeps every labelled
    // left row without asking `present` row by row.
    bool every = false;
    // Without several, `start` may hold the entries of groups from `base`
    // on only (one bucket's).
    int64_t base = 0;

    uint32_t count(int64_t g) const {
        return several ? start[g + 1] - start[g] : uint32_t(start[g - base] != 0);
    }
    // The first right row of a present group.
    int64_t first(int64_t g) const { return several ? rows[start[g]] : partner(g); }
    // Without several: the group's one right row, or -1.
    int64_t partner(int64_t g) const { return int64_t(start[g - base]) - 1; }
};

// The group entry of the row `Ahead` rows on is asked for now: by the time
// that row reaches it, its line has come in. `Write` when the row writes it.
constexpr Py_ssize_t place_ahead = 32;
template <bool Write, Py_ssize_t Ahead = place_ahead, class Labels>
inline void ask_for_entry(const Labels &labels, Py_ssize_t i, Py_ssize_t end, int64_t groups,
                          const uint32_t *start) {
    if (i + Ahead < end) {
        const int64_t next = labels[i + Ahead];
        if (!outside(next, groups) && next >= 0) __builtin_prefetch(start + next, Write);
    }
}

// Row i with `label` takes its group's entry: 1 when placed (or without a
// label), 0 for a label outside -1..groups-1, -1 when the group has a row.
template <bool Shared>
inline int place_row(int64_t label, Py_ssize_t i, int64_t groups, uint32_t *start,
                     int64_t &rows) {
    if (outside(label, groups)) return 0;
    if (label < 0) return 1;
    const uint32_t row = (uint32_t)i + 1;
    if constexpr (Shared) {
        uint32_t empty = 0;
        if (!__atomic_compare_exchange_n(start + label, &empty, row, false, __ATOMIC_RELAXED,
                                         __ATOMIC_RELAXED))
            return -1;
    } else {
        if (start[label]) return -1;
        start[label] = row;
    }
    ++rows;
    return 1;
}

// The right rows stepped through by `right_row(i)` and the left rows by
// `left_row(i)` in one loop, side by side, so that the reads of one side go
// on while the other waits. Stops at the first right step that returns 0 or
// less, and returns it, or at the first left step that returns false (0).
template <class RightRow, class LeftRow>
int side_by_side(Py_ssize_t right_rows, Py_ssize_t left_rows, RightRow right_row,
                 LeftRow left_row) noexcept {
    const Py_ssize_t both = std::min(right_rows, left_rows);
    for (Py_ssize_t i = 0; i < both; ++i) {
        const int stepped = right_row(i);
        if (stepped <= 0) return stepped;
        if (!left_row(i)) return 0;
    }
    for (Py_ssize_t i = both; i < right_rows; ++i) {
        const int stepped = right_row(i);
        if (stepped <= 0) return stepped;
    }
    for (Py_ssize_t i = both; i < left_rows; ++i)
        if (!left_row(i)) return 0;
    return 1;
}

// A left row counted in its bucket (`per_bucket`); false for a label outside
// -1..groups-1. Holds its own copies, which no store of a count can change.
template <class LeftLabels>
struct left_bucket_counter {
    const LeftLabels left;
    const int64_t groups;
    const int bits;
    uint64_t *const per_bucket;

    bool operator()(Py_ssize_t i) const {
        const int64_t label = left[i];
        if (outside(label, groups)) return false;
        if (label >= 0) ++per_bucket[label >> bits];
        return true;
    }
};

// Right rows one per group, as on a key: each row's group takes the row
// itself, in one read of the labels and with no right rows held grouped.
// 1 when no group has two rows: start[g] holds the row of each present
// group plus one, and `labelled` counts the rows with a label; 0 when a
// label lies outside -1..groups-1; -1 as soon as a group has two, with
// `start` zeroed again for the full grouping. The entry a row writes is the
// line it reads to find a row there before it, so no other array is touched
// at random. Rows begin..end - 1 of that read; with `Shared`, parts claim
// entries by exchange, so a group's entry is written by one row only.
template <bool Shared, class Labels>
int one_row_per_group_in(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                         uint32_t *start, int64_t &labelled) noexcept {
    int64_t rows = 0;
    for (Py_ssize_t i = begin; i < end; ++i) {
        ask_for_entry<true>(labels, i, end, groups, start);
        const int placed = place_row<Shared>(labels[i], i, groups, start, rows);
        if (placed <= 0) return placed;
    }
    labelled = rows;
    return 1;
}

// The same on one thread, with the left labels counted per bucket in the
// same loop (into `per_bucket`, zeroed): the left rows' reads go on while
// the right rows wait for their entries, and a join whose right rows turn
// out one per group needs no read of the left labels of its own to plan
// its staging. 0 also for a left label outside -1..groups-1; on -1 the
// left counts are incomplete.
template <class Labels, class LeftLabels>
int one_row_per_group_counting_left(const Labels &labels, const LeftLabels &left,
                                    int64_t groups, const bucketing &bucket, uint32_t *start,
                                    int64_t &labelled, uint64_t *per_bucket) noexcept {
    const Labels right = labels;
    const Py_ssize_t n = right.length;
    int64_t rows = 0;
    const int found = side_by_side(
        n, left.length,
        [&](Py_ssize_t i) {
            ask_for_entry<true>(right, i, n, groups, start);
            return place_row<false>(right[i], i, groups, start, rows);
        },
        left_bucket_counter<LeftLabels>{left, groups, bucket.bits, per_bucket});
    if (found > 0) labelled = rows;
    return found;
}

template <class Labels>
int one_row_per_group(const Labels &labels, int64_t groups, uint32_t *start, int64_t &labelled,
                      bool whole_when_sparse) noexcept {
    const row_parts rows(labels.length, 0, groups, whole_when_sparse);
    int found;
    labelled = 0;
    if (rows.parts > 1) {
        std::atomic<bool> outside_label{false}, two_rows{false};
        std::atomic<int64_t> all_rows{0};
        run_tasks(rows.parts, [&](Py_ssize_t p) noexcept {
            int64_t part_rows = 0;
            const int part = one_row_per_group_in<true>(labels, rows.first(p), rows.first(p + 1),
                                                        groups, start, part_rows);
            if (part == 0) outside_label.store(true, std::memory_order_relaxed);
            if (part < 0) two_rows.store(true, std::memory_order_relaxed);
            all_rows.fetch_add(part_rows, std::memory_order_relaxed);
        });
        found = outside_label.load() ? 0 : two_rows.load() ? -1 : 1;
        labelled = all_rows.load();
    } else {
        found = one_row_per_group_in<false>(labels, 0, labels.length, groups, start, labelled);
    }
    if (found < 0) std::fill(start, start + groups + 2, uint32_t(0));
    return found;
}

// Whether every one of the groups has right rows.
bool every_group_present(const uint64_t *present, int64_t groups) noexcept {
    int64_t count = 0;
    for (int64_t w = 0; w < (groups + 63) / 64; ++w) count += __builtin_popcountll(present[w]);
    return count == groups;
}

// Each present group's bounds replaced by its one row, when no group has two.
void keep_one_row_per_group(right_groups &right, int64_t groups) noexcept {
    if (right.several || !right.rows) return;
    for (int64_t g = 0; g < groups; ++g)
        right.start[g] =
            has_bit(right.present, g) ? (uint32_t)right.rows[right.start[g]] + 1 : uint32_t(0);
    right.rows = nullptr;
}

// Counting sort of the right labels by group, in row order: counts first go to
// start[g + 2], whose running sums leave start[g + 1] at the first slot of g;
// placing row by row moves it to the end of g, the first slot of g + 1.
// The labels are read twice and another thread may rewrite them in between:
// each placement is bounds-checked, and every slot (first -1) must have been
// written exactly once, which holds only when both reads counted alike.
template <class Labels>
bool group_right(const Labels &labels, int64_t groups, uint32_t *start, int64_t *rows,
                 uint64_t *present, bool &several) noexcept {
    const Py_ssize_t n = labels.length;
    int64_t total = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label >= 0) {
            ++start[label + 2];
            ++total;
        }
    }
    bool many = false;
    for (int64_t g = 0; g < groups; ++g) {
        const uint32_t c = start[g + 2];
        many |= c > 1;
        if (c) set_bit(present, g);
        start[g + 2] = start[g + 1] + c;
    }
    std::fill(rows, rows + total, int64_t(-1));
    int64_t placed = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label < 0) continue;
        const uint32_t slot = start[label + 1]++;
        if (slot >= total) return false;
        rows[slot] = i;
        ++placed;
    }
    if (placed != total) return false;
    for (int64_t s = 0; s < total; ++s)
        if (rows[s] < 0) return false;
    several = many;
    return true;
}

// Calls visit(row, label) for each labelled row that keep(label) accepts, in
// row order. False as soon as a label lies outside -1..groups-1 or visit
// returns false: each read of the labels checks them again, since another
// thread may rewrite them between reads.
template <class Labels, class Keep, class Visit>
bool each_kept_row(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                   Keep keep, Visit visit) noexcept {
    for (Py_ssize_t i = begin; i < end; ++i) {
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label < 0 || !keep(label)) continue;
        if (!visit(i, label)) return false;
    }
    return true;
}

template <class Labels, class Keep, class Visit>
bool each_kept_row(const Labels &labels, int64_t groups, Keep keep, Visit visit) noexcept {
    return each_kept_row(labels, 0, labels.length, groups, keep, visit);
}

// ---- line writer ----------------------------------------------------------------
//
// The partition of the right rows by bucket stores to as many places at
// once as there are buckets, and each store to a line that is not in cache
// waits for that line to be read. Through a line writer, each bucket's
// entries gather in a line-sized buffer of its own, which stays in the
// core's first cache, and each line of slots filled whole is written at once
// with streaming stores, which read nothing. The slots of a bucket's first
// and last lines that it shares with its neighbours' are written one by one.
// (The left rows' staging, 8 bytes a row into a result, measured slower
// through one, and stores directly.)

// Buffers of at most this many buckets (64 KiB), which still fit beside the
// reads in a core's first caches; more buckets store directly.
constexpr int64_t most_line_buckets = 1024;

template <class T>
class line_writer {
  public:
    static constexpr unsigned per_line = 64 / sizeof(T);

    // Entries go to into[slot]; bucket b's slots start at first[b]. Check
    // `ready()`: without memory for the buffers, or with `into` not aligned
    // to its entries, the writer is not to be used.
    line_writer(T *into, const uint64_t *first, int64_t buckets) noexcept
        : into_(into), first_(first) {
        if (buckets > most_line_buckets || reinterpret_cast<uintptr_t>(into) % sizeof(T)) return;
        memory_.reset(PyMem_RawMalloc((size_t)std::max<int64_t>(buckets, 1) * 64 + 63));
        const uintptr_t at = reinterpret_cast<uintptr_t>(memory_.get());
        if (at) lines_ = reinterpret_cast<T *>((at + 63) & ~uintptr_t(63));
    }
    // Streamed stores are ordered before whatever the thread stores next.
    ~line_writer() {
#ifdef __SSE2__
        if (lines_) _mm_sfence();
#endif
    }
    line_writer(const line_writer &) = delete;
    line_writer &operator=(const line_writer &) = delete;

    bool ready() const { return lines_ != nullptr; }

    // Slots of one bucket come in order, each one after the last.
    void put(int64_t b, uint64_t slot, T value) noexcept {
        const unsigned k = within(slot);
        T *line = lines_ + b * per_line;
        line[k] = value;
        if (k != per_line - 1) return;
        if (slot + 1 >= first_[b] + per_line) {
            store_line(into_ + (slot + 1 - per_line), line);
        } else {
            const unsigned from = within(first_[b]);
            std::copy(line + from, line + per_line, into_ + first_[b]);
        }
    }

    // Each bucket's last line, up to the slot before end[b].
    void finish(const uint64_t *end, int64_t buckets) noexcept {
        for (int64_t b = 0; b < buckets; ++b) {
            const unsigned k = within(end[b]);
            if (end[b] == first_[b] || k == 0) continue;
            // (the line may start before slot 0, where `into` is not aligned to lines)
            const uint64_t from = end[b] >= k ? std::max<uint64_t>(first_[b], end[b] - k)
                                              : first_[b];
            const T *line = lines_ + b * per_line;
            std::copy(line + within(from), line + k, into_ + from);
        }
    }

  private:
    // The place of a slot within its line.
    unsigned within(uint64_t slot) const {
        return (unsigned)((reinterpret_cast<uintptr_t>(into_ + slot) / sizeof(T)) & (per_line - 1));
    }
    static void store_line(T *to, const T *line) noexcept {
#ifdef __SSE2__
        auto *dst = reinterpret_cast<__m128i *>(to);
        auto *src = reinterpret_cast<const __m128i *>(line);
        for (int k = 0; k < 4; ++k) _mm_stream_si128(dst + k, _mm_load_si128(src + k));
#else
        std::copy(line, line + per_line, to);
#endif
    }

    T *const into_;
    const uint64_t *const first_;
    std::unique_ptr<void, pymem_raw_free> memory_;
    T *lines_ = nullptr;
};

// Counts per bucket into starts: entry b becomes the sum of entries 0..b-1,
// entry `buckets` the total.
uint64_t running_starts(uint64_t *counts, int64_t buckets) noexcept {
    uint64_t sum = 0;
    for (int64_t b = 0; b <= buckets; ++b) {
        const uint64_t c = b < buckets ? counts[b] : 0;
        counts[b] = sum;
        sum += c;
    }
    return sum;
}

// Rows partitioned by bucket, row order kept: bucket b fills slots
// edge[b]..edge[b + 1] - 1 of `into`, each entry the row shifted above the
// label's bits within its bucket; `keep(label)` chooses among the labelled
// rows. The labels are read again since they were counted per bucket: a row
// that finds its bucket full, or a bucket left short, means they were
// rewritten meanwhile.
// Rows begin..end - 1 of such a partition: bucket b fills slots cursor[b]
// up to stop[b]. With `Ahead` (one thread), its reads ask for the labels'
// lines ahead.
template <bool Ahead = false, class Labels, class Keep>
bool partition_rows_in(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                       const bucketing &bucket, int64_t buckets, uint64_t *cursor,
                       const uint64_t *stop, int64_t *into, Keep keep) noexcept {
    if (!each_kept_row(labels, begin, end, groups, keep, [&](Py_ssize_t i, int64_t label) {
            if constexpr (Ahead) read_ahead(labels, i, end);
            const int64_t b = bucket.of(label);
            const uint64_t slot = cursor[b];
            if (slot >= stop[b]) return false;
            into[slot] = (int64_t)(((uint64_t)i << bucket.bits) | ((uint64_t)label & bucket.mask));
            // Each bucket's next lines are asked for ahead of its stores,
            // never past the bucket's own slots.
            if (slot + 32 < stop[b]) __builtin_prefetch(into + slot + 32, 1);
            cursor[b] = slot + 1;
            return true;
        }))
        return false;
    for (int64_t b = 0; b < buckets; ++b)
        if (cursor[b] != stop[b]) return false;
    return true;
}

template <bool Ahead = false, class Labels, class Keep>
bool partition_rows(const Labels &labels, int64_t groups, const bucketing &bucket,
                    int64_t buckets, const uint64_t *edge, uint64_t *cursor, int64_t *into,
                    Keep keep) noexcept {
    std::copy(edge, edge + buckets, cursor);
    return partition_rows_in<Ahead>(labels, 0, labels.length, groups, bucket, buckets, cursor,
                                    edge + 1, into, keep);
}

// The same sort for many groups, in cache-sized pieces: the rows are first
// partitioned by bucket into `rows` itself; then each bucket is copied aside
// (into `piece`, as large as the largest bucket), counted, and placed back as
// row numbers. False when the labels were rewritten between the two reads,
// or `piece` cannot be had.
template <class Labels>
bool group_right_by_bucket(const Labels &labels, int64_t groups, const bucketing &bucket,
                           int64_t buckets, uint64_t *edge, uint64_t *cursor, int64_t *local,
                           uint32_t *start, int64_t *rows, uint64_t *present,
                           bool &several) noexcept {
    const Py_ssize_t n = labels.length;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label >= 0) ++edge[bucket.of(label)];
    }
    uint64_t largest = 0;
    for (int64_t b = 0; b < buckets; ++b) largest = std::max(largest, edge[b]);
    const uint64_t total = running_starts(edge, buckets);
    if (!partition_rows(labels, groups, bucket, buckets, edge, cursor, rows,
                        [](int64_t) { return true; }))
        return false;
    std::unique_ptr<uint64_t[], pymem_raw_free> piece(
        static_cast<uint64_t *>(PyMem_RawMalloc(sizeof(uint64_t) * (largest ? largest : 1))));
    if (!piece) return false;
    bool many = false;
    for (int64_t b = 0; b < buckets; ++b) {
        const int64_t first = b << bucket.bits;
        const int64_t width = std::min(bucket.width, groups - first);
        const uint64_t size = edge[b + 1] - edge[b];
        std::copy(rows + edge[b], rows + edge[b + 1], reinterpret_cast<int64_t *>(piece.get()));
        std::fill(local, local + width, int64_t(0));
        for (uint64_t s = 0; s < size; ++s) ++local[piece[s] & bucket.mask];
        int64_t at = (int64_t)edge[b];
        for (int64_t g = 0; g < width; ++g) {
            const int64_t c = local[g];
            many |= c > 1;
            if (c) set_bit(present, first + g);
            start[first + g] = (uint32_t)at;
            local[g] = at;
            at += c;
        }
        for (uint64_t s = 0; s < size; ++s)
            rows[local[piece[s] & bucket.mask]++] = (int64_t)(piece[s] >> bucket.bits);
    }
    start[groups] = (uint32_t)total;
    several = many;
    return true;
}

// Output rows that each left row of group g yields: its right partners, or
// one row paired with -1 where an outer join keeps an unmatched left row.
template <factorized_kind Kind>
struct row_weight {
    const right_groups &right;
    uint64_t operator()(int64_t g) const {
        if (!right.several) {
            if constexpr (Kind == factorized_kind::inner)
                return right.every || right.count(g) != 0;
            return 1;
        }
        const uint64_t rc = right.count(g);
        if constexpr (Kind == factorized_kind::inner) return rc;
        return rc ? rc : 1;
    }
};

// The rows an inner join keeps: those of groups with right rows.
template <factorized_kind Kind>
auto kept_by(const row_weight<Kind> &weight) {
    return [&weight](int64_t label) {
        if constexpr (Kind == factorized_kind::inner)
            return weight.right.every || weight(label) != 0;
        return true;
    };
}

// ---- left plan ------------------------------------------------------------------

// One read of the left labels. With one bucket: the left rows of each group
// (`lc`). With several: for each bucket the left rows to stage and the output
// rows they yield; full_outer_join also marks the groups with left rows.
template <factorized_kind Kind, class Count, class Labels>
bool count_left_rows(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                     const row_weight<Kind> &weight, Count *lc) noexcept {
    return each_kept_row(labels, begin, end, groups, kept_by(weight),
                         [&](Py_ssize_t, int64_t label) {
                             ++lc[label];
                             return true;
                         });
}

// The left rows in parts, when they are many: per part and bucket, the rows
// the part stages and the output rows they yield; once planned, the part's
// first slot and the slot after its last in each bucket.
struct left_parts {
    row_parts rows;
    uint64_t *staged = nullptr;    // parts x buckets
    uint64_t *produced = nullptr;  // parts x buckets
};

// With one bucket: each part's rows per group, and their sum in lc.
template <factorized_kind Kind, class Labels>
bool count_left_rows(const Labels &labels, int64_t groups, const row_weight<Kind> &weight,
                     int64_t *lc, const left_parts &parts) noexcept {
    const Py_ssize_t count = parts.rows.parts;
    if (count <= 1)
        return count_left_rows<Kind>(labels, 0, labels.length, groups, weight, lc);
    std::atomic<bool> counted{true};
    run_tasks(count, [&](Py_ssize_t p) noexcept {
        if (!count_left_rows<Kind>(labels, parts.rows.first(p), parts.rows.first(p + 1), groups,
                                   weight, parts.staged + p * groups))
            counted.store(false, std::memory_order_relaxed);
    });
    for (Py_ssize_t p = 0; p < count; ++p)
        for (int64_t g = 0; g < groups; ++g) lc[g] += (int64_t)parts.staged[p * groups + g];
    return counted.load();
}

// full_outer_join's marks of the groups with left rows: one bit a group.
// Planned in parts, the marks are kept in `sets` sets of `words` words, one
// per task, each set by the parts its task takes: no line of the marks
// passes from core to core while they are set. A group has left rows when
// its bit is set in any set (the sets are joined in add_right_only), so the
// marks do not depend on which task took which part.
struct left_marks {
    uint64_t *bits = nullptr;
    int64_t words = 0;
    int64_t sets = 1;

    uint64_t any(int64_t w) const {
        uint64_t word = 0;
        for (int64_t s = 0; s < sets; ++s) word |= bits[s * words + w];
        return word;
    }
};

template <factorized_kind Kind, class Labels>
bool plan_left_in(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                  const bucketing &bucket, int64_t buckets, const row_weight<Kind> &weight,
                  uint64_t *staged, uint64_t *produced, uint64_t *left_present) noexcept {
    // With no group of two right rows, each row kept yields one output row
    // (an inner join keeps them all when every group has a right row): only
    // the staged rows are counted, in a loop of copies that no store of a
    // count can change, and the output rows are those (both start at 0).
    if (!weight.right.several &&
        (Kind != factorized_kind::inner || weight.right.every)) {
        const Labels rows = labels;
        const int bits = bucket.bits;
        uint64_t *const counts = staged;
        uint64_t *const marks = left_present;
        const uint64_t most = (uint64_t)groups;
        for (Py_ssize_t i = begin; i < end; ++i) {
            read_ahead(rows, i, end);
            const int64_t label = rows[i];
            // (within -1..groups-1 when the label, unsigned, plus one is at
            // most groups; the sum wraps to 0 for -1 only)
            if ((uint64_t)label + 1 > most) return false;
            if (label < 0) continue;
            ++counts[label >> bits];
            if constexpr (Kind == factorized_kind::full_outer) set_bit(marks, label);
        }
        std::copy(staged, staged + buckets, produced);
        return true;
    }
    return each_kept_row(labels, begin, end, groups, kept_by(weight),
                         [&](Py_ssize_t, int64_t label) {
                             const int64_t b = bucket.of(label);
                             ++staged[b];
                             produced[b] += weight(label);
                             if constexpr (Kind == factorized_kind::full_outer)
                                 set_bit(left_present, label);
                             return true;
                         });
}

// With parts, `marks` holds one set per task (a task takes parts one after
// another until none is left; each set is zeroed by its own task).
template <factorized_kind Kind, class Labels>
bool plan_left(const Labels &labels, int64_t groups, const bucketing &bucket, int64_t buckets,
               const row_weight<Kind> &weight, uint64_t *staged, uint64_t *produced,
               const left_marks &marks, const left_parts &parts) noexcept {
    const Py_ssize_t count = parts.rows.parts;
    if (count <= 1) {
        if constexpr (Kind == factorized_kind::full_outer)
            std::fill(marks.bits, marks.bits + marks.words, uint64_t(0));
        return plan_left_in<Kind>(labels, 0, labels.length, groups, bucket, buckets, weight,
                                  staged, produced, marks.bits);
    }
    std::atomic<bool> planned{true};
    std::atomic<Py_ssize_t> next{0};
    run_tasks(marks.sets, [&](Py_ssize_t t) noexcept {
        uint64_t *own = marks.bits + t * marks.words;
        if constexpr (Kind == factorized_kind::full_outer)
            std::fill(own, own + marks.words, uint64_t(0));
        for (Py_ssize_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < count;)
            if (!plan_left_in<Kind>(labels, parts.rows.first(p), parts.rows.first(p + 1), groups,
                                    bucket, buckets, weight, parts.staged + p * buckets,
                                    parts.produced + p * buckets, own))
                planned.store(false, std::memory_order_relaxed);
    });
    for (Py_ssize_t p = 0; p < count; ++p)
        for (int64_t b = 0; b < buckets; ++b) {
            staged[b] += parts.staged[p * buckets + b];
            produced[b] += parts.produced[p * buckets + b];
        }
    return planned.load();
}

// full_outer_join: the rows of the groups present on the right alone, added
// to each bucket's output rows; with several tasks, each takes whole
// buckets (a bucket's groups are whole words of marks).
void add_right_only(int64_t groups, const bucketing &bucket, int64_t buckets,
                    const right_groups &right, const left_marks &marks, int64_t tasks,
                    uint64_t *produced) noexcept {
    auto add = [&](int64_t b0, int64_t b1) {
        const int64_t w1 = std::min((b1 << bucket.bits) >> 6, marks.words);
        for (int64_t w = (b0 << bucket.bits) >> 6; w < w1; ++w) {
            uint64_t alone = ~marks.any(w);
            if (w == (groups - 1) >> 6 && (groups & 63)) alone &= (uint64_t(1) << (groups & 63)) - 1;
            for (; alone; alone &= alone - 1) {
                const int64_t g = (w << 6) + __builtin_ctzll(alone);
                produced[bucket.of(g)] += right.count(g);
            }
        }
    };
    if (tasks <= 1) return add(0, buckets);
    run_tasks(tasks, [&](Py_ssize_t t) noexcept {
        add(part_start(buckets, tasks, t), part_start(buckets, tasks, t + 1));
    });
}

// ---- left staging ---------------------------------------------------------------

// The left rows partitioned by bucket into the right result (as many slots
// as output rows, at least one per staged row); an inner join leaves out the
// rows of groups without right rows.
template <factorized_kind Kind, class Labels>
bool stage_left(const Labels &labels, int64_t groups, const bucketing &bucket,
                const row_weight<Kind> &weight, const uint64_t *stage, const uint64_t *out,
                uint64_t *cursor, int64_t buckets, int64_t *staging,
                const left_parts &parts) noexcept {
    const Py_ssize_t count = parts.rows.parts;
    if (count <= 1)
        return partition_rows(labels, groups, bucket, buckets, stage, cursor, staging,
                              kept_by(weight));
    // In parts, each bucket is staged at the start of its own output rows, so
    // that buckets can be written in any order; each part's slots in a
    // bucket follow those of the parts before it.
    for (int64_t b = 0; b < buckets; ++b) {
        uint64_t at = out[b];
        for (Py_ssize_t p = 0; p < count; ++p) {
            const uint64_t rows = parts.staged[p * buckets + b];
            parts.staged[p * buckets + b] = at;
            at += rows;
            parts.produced[p * buckets + b] = at;
        }
        if (at - out[b] != stage[b + 1] - stage[b]) return false;
    }
    std::atomic<bool> staged{true};
    run_tasks(count, [&](Py_ssize_t p) noexcept {
        if (!partition_rows_in(labels, parts.rows.first(p), parts.rows.first(p + 1), groups, bucket,
                               buckets, parts.staged + p * buckets, parts.produced + p * buckets,
                               staging, kept_by(weight)))
            staged.store(false, std::memory_order_relaxed);
    });
    return staged.load();
}

// ---- group placement ------------------------------------------------------------

// The groups first..first + width - 1, with lc[g] left rows each, laid out
// from output row `at` in label order: cur[g] becomes the first output row of
// group g. Returns the output row after the last group; -1 when a group holds
// left rows an inner join would drop (counts that no longer agree).
template <factorized_kind Kind>
int64_t place_groups(const right_groups &right, int64_t first, int64_t width, const int64_t *lc,
                     int64_t at, int64_t *cur) noexcept {
    for (int64_t g = 0; g < width; ++g) {
        const int64_t l = lc[g], rc = right.count(first + g);
        cur[g] = at;
        if (l > 0 && rc > 0) {
            at += l * rc;
        } else if (l > 0) {
            if constexpr (Kind == factorized_kind::inner) return -1;
            at += l;
        } else if (Kind == factorized_kind::full_outer) {
            at += rc;
        }
    }
    return at;
}

// Output rows between two left rows of group g: its right rows, or one.
template <bool Several>
inline int64_t row_step(const right_groups &right, int64_t g) {
    if constexpr (!Several) return 1;
    const int64_t rc = right.count(g);
    return rc ? rc : 1;
}

// Each group's left rows are in place (the first output row of each); now
// the rest: each left row repeated over its right partners, the partners in
// the right result, -1 where a side has no row.
template <factorized_kind Kind>
void fill_groups(const right_groups &right, int64_t first, int64_t width, const int64_t *lc,
                 int64_t at, int64_t *lout, int64_t *rout) noexcept {
    for (int64_t g = 0; g < width; ++g) {
        const int64_t l = lc[g], rc = right.count(first + g);
        if (l > 0 && rc == 1) {
            std::fill(rout + at, rout + at + l, right.first(first + g));
            at += l;
        } else if (l > 0 && rc > 0) {
            const int64_t *partners = right.rows + right.start[first + g];
            for (int64_t j = 0; j < l; ++j, at += rc) {
                const int64_t row = lout[at];
                std::fill(lout + at + 1, lout + at + rc, row);
                std::copy(partners, partners + rc, rout + at);
            }
        } else if (l > 0) {
            std::fill(rout + at, rout + at + l, int64_t(-1));
            at += l;
        } else if (Kind == factorized_kind::full_outer && rc == 1) {
            lout[at] = -1;
            rout[at] = right.first(first + g);
            ++at;
        } else if (Kind == factorized_kind::full_outer && rc > 0) {
            const int64_t *partners = right.rows + right.start[first + g];
            std::fill(lout + at, lout + at + rc, int64_t(-1));
            std::copy(partners, partners + rc, rout + at);
            at += rc;
        }
    }
}

// ---- one bucket -----------------------------------------------------------------

// A bucket of unique right rows is written through a copy of its staging
// when the copy stays small (at most 2 MB) and the bucket holds at most
// `sparse_rows` left rows a group on average: with more, the runs of a
// group's rows make the pass over the groups cheaper than a second scatter.
constexpr int64_t most_aside_rows = int64_t(1) << 18;
constexpr int64_t sparse_rows = 4;

// Whether a bucket of `rows` staged left rows over `width` groups of unique
// right rows, of an inner or left join, is written through a copy.
inline bool written_aside(int64_t rows, int64_t width) {
    return rows <= most_aside_rows && rows <= sparse_rows * width;
}

// Right rows one per group, and an inner or left join: each staged left row
// yields exactly one output row, so the bucket's output rows are its staged
// slots, s0..s1 - 1. The staging is copied aside first; then each left row
// is written with its partner (the group's one right row, or -1) in one
// scatter, and no pass over the groups fills the right result. Each group's
// next output row (from s0, below 2^32) and its partner plus one (below
// 2^31) share one entry of `lc`, so that a row reads one line for both.
template <factorized_kind Kind>
bool write_unique_bucket(const right_groups &right, int64_t first, int64_t width,
                         const bucketing &bucket, int64_t s0, int64_t s1, int64_t end,
                         int64_t *lout, int64_t *rout, int64_t *lc, uint64_t *aside) noexcept {
    const int64_t size = s1 - s0;
    std::copy(rout + s0, rout + s1, reinterpret_cast<int64_t *>(aside));
    std::fill(lc, lc + width, int64_t(0));
    // The left rows are written at random places within the bucket's output
    // rows next: their lines are asked for while the rows are counted.
    for (int64_t s = 0; s < size; ++s) {
        if ((s & 7) == 0) __builtin_prefetch(lout + s0 + s, 1);
        ++lc[aside[s] & bucket.mask];
    }
    constexpr int64_t low = (int64_t(1) << 32) - 1;
    int64_t at = 0;
    for (int64_t g = 0; g < width; ++g) {
        const int64_t rows = lc[g];
        lc[g] = ((right.partner(first + g) + 1) << 32) | at;
        at += rows;
    }
    if (at != size || end != s1) return false;
    for (int64_t s = 0; s < size; ++s) {
        const uint64_t entry = aside[s];
        const int64_t next = lc[entry & bucket.mask]++;
        const int64_t p = s0 + (next & low);
        lout[p] = (int64_t)(entry >> bucket.bits);
        rout[p] = (next >> 32) - 1;
    }
    return true;
}

// Bucket b owns output rows out[b]..out[b + 1] - 1 and was staged in slots
// stage[b]..stage[b + 1] - 1 of the right result, with stage[b] <= out[b] (a
// staged row yields at least one output row): taken from the last to the
// first, writing bucket b never touches what earlier buckets staged. Staged
// in parts (`at_out`), its rows sit at the start of its own output rows
// instead, and buckets may be written in any order.
// Within the bucket, the staged rows are counted by group, each placed at
// the first output row of its own (the left result holds no staging), and
// only then are the right rows written over the bucket's own staging.
template <factorized_kind Kind, bool Several>
bool write_bucket(int64_t b, int64_t groups, const bucketing &bucket, const right_groups &right,
                  const uint64_t *stage, const uint64_t *out, bool at_out, int64_t *lout,
                  int64_t *rout, int64_t *lc, int64_t *cur, uint64_t *aside,
                  int64_t aside_rows) noexcept {
    const int64_t first = b << bucket.bits;
    const int64_t width = std::min(bucket.width, groups - first);
    const int64_t s0 = (int64_t)(at_out ? out[b] : stage[b]);
    const int64_t s1 = s0 + (int64_t)(stage[b + 1] - stage[b]);
    if constexpr (!Several && Kind != factorized_kind::full_outer) {
        if (s1 - s0 <= aside_rows && written_aside(s1 - s0, width)) {
            return write_unique_bucket<Kind>(right, first, width, bucket, s0, s1,
                                             (int64_t)out[b + 1], lout, rout, lc, aside);
        }
    }
    std::fill(lc, lc + width, int64_t(0));
    // The bucket's left results are written at random places next: their
    // lines are asked for while the rows are counted.
    const int64_t o0 = (int64_t)out[b], span = (int64_t)out[b + 1] - o0;
    for (int64_t o = 0; o < span; o += 8) __builtin_prefetch(lout + o0 + o, 1);
    for (int64_t s = s0; s < s1; ++s) ++lc[(uint64_t)rout[s] & bucket.mask];
    // The rows the bucket yields must be the rows planned for it.
    if (place_groups<Kind>(right, first, width, lc, (int64_t)out[b], cur) !=
        (int64_t)out[b + 1])
        return false;
    for (int64_t s = s0; s < s1; ++s) {
        const uint64_t entry = (uint64_t)rout[s];
        const int64_t g = (int64_t)(entry & bucket.mask);
        lout[cur[g]] = (int64_t)(entry >> bucket.bits);
        cur[g] += row_step<Several>(right, first + g);
    }
    fill_groups<Kind>(right, first, width, lc, (int64_t)out[b], lout, rout);
    return true;
}

// Scratch of one task of the bucket pass: counts and cursors of a bucket's
// groups, and room for a bucket's staging.
struct bucket_scratch {
    int64_t *lc, *cur;
    uint64_t *aside;
};

template <factorized_kind Kind, bool Several>
bool write_buckets(int64_t groups, const bucketing &bucket, int64_t buckets,
                   const right_groups &right, const uint64_t *stage, const uint64_t *out,
                   int64_t *lout, int64_t *rout, bool at_out, const bucket_scratch *scratch,
                   int64_t tasks, int64_t aside_rows) noexcept {
    if (tasks <= 1) {
        for (int64_t b = buckets - 1; b >= 0; --b)
            if (!write_bucket<Kind, Several>(b, groups, bucket, right, stage, out, at_out, lout,
                                             rout, scratch->lc, scratch->cur, scratch->aside,
                                             aside_rows))
                return false;
        return true;
    }
    std::atomic<int64_t> next{0};
    std::atomic<bool> written{true};
    run_tasks(tasks, [&](Py_ssize_t t) noexcept {
        const bucket_scratch &own = scratch[t];
        for (int64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < buckets;)
            if (!write_bucket<Kind, Several>(b, groups, bucket, right, stage, out, at_out, lout,
                                             rout, own.lc, own.cur, own.aside, aside_rows))
                written.store(false, std::memory_order_relaxed);
    });
    return written.load();
}

// The same in parts of rows: each part's rows of a group follow those of the
// parts before it (per-part cursors and ends, from the per-part counts);
// then the groups are filled in ranges. cur[g] holds each group's first
// output row.
template <factorized_kind Kind, bool Several, class Labels>
bool write_direct_in_parts(const Labels &labels, int64_t groups, const row_weight<Kind> &weight,
                           const right_groups &right, const int64_t *lc, int64_t *lout,
                           int64_t *rout, const int64_t *cur, const left_parts &parts) noexcept {
    const Py_ssize_t count = parts.rows.parts;
    uint64_t *next = parts.produced, *stop = parts.staged;
    for (int64_t g = 0; g < groups; ++g) {
        const uint64_t step = (uint64_t)row_step<Several>(right, g);
        uint64_t at = (uint64_t)cur[g];
        for (Py_ssize_t p = 0; p < count; ++p) {
            const uint64_t rows = stop[p * groups + g];
            next[p * groups + g] = at;
            at += rows * step;
            stop[p * groups + g] = at;
        }
    }
    std::atomic<bool> written{true};
    run_tasks(count, [&](Py_ssize_t p) noexcept {
        uint64_t *own = next + p * groups;
        const uint64_t *end = stop + p * groups;
        const bool placed = each_kept_row(
            labels, parts.rows.first(p), parts.rows.first(p + 1), groups, kept_by(weight),
            [&](Py_ssize_t i, int64_t label) {
                const uint64_t at = own[label];
                if (at >= end[label]) return false;
                lout[at] = i;
                own[label] = at + (uint64_t)row_step<Several>(right, label);
                return true;
            });
        if (!placed || !std::equal(own, own + groups, end))
            written.store(false, std::memory_order_relaxed);
    });
    if (!written.load()) return false;
    run_tasks(count, [&](Py_ssize_t p) noexcept {
        const int64_t g0 = part_start(groups, count, p), g1 = part_start(groups, count, p + 1);
        if (g1 > g0) fill_groups<Kind>(right, g0, g1 - g0, lc + g0, cur[g0], lout, rout);
    });
    return true;
}

// With one bucket the left labels are read again in place of a staging: each
// row goes to its group's next output row. Every group must end where the
// next begins, and no row may pass the end, or the labels were rewritten.
template <factorized_kind Kind, bool Several, class Labels>
bool write_direct(const Labels &labels, int64_t groups, const row_weight<Kind> &weight,
                  const right_groups &right, const int64_t *lc, int64_t count, int64_t *lout,
                  int64_t *rout, int64_t *cur, const left_parts &parts) noexcept {
    if (place_groups<Kind>(right, 0, groups, lc, 0, cur) != count) return false;
    if (parts.rows.parts > 1)
        return write_direct_in_parts<Kind, Several>(labels, groups, weight, right, lc, lout, rout,
                                                    cur, parts);
    if (!each_kept_row(labels, groups, kept_by(weight), [&](Py_ssize_t i, int64_t label) {
            const int64_t at = cur[label];
            if (at >= count) return false;
            lout[at] = i;
            cur[label] = at + row_step<Several>(right, label);
            return true;
        }))
        return false;
    int64_t at = 0;
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t l = lc[g], rc = right.count(g);
        const int64_t start = at;
        if (l > 0) at += rc > 0 ? l * rc : l;
        else if (Kind == factorized_kind::full_outer) at += rc;
        if (cur[g] != (l > 0 ? start + l * row_step<Several>(right, g) : start)) return false;
    }
    fill_groups<Kind>(right, 0, groups, lc, 0, lout, rout);
    return true;
}

// ---- by left row ----------------------------------------------------------------

// left_outer_join with a false `sort`: left row by left row, each labelled
// row with its right partners in order (or -1), straight into the results.
// Rows begin..end - 1 write output rows q..count - 1.
template <class Labels>
bool write_by_left_row(const Labels &labels, Py_ssize_t begin, Py_ssize_t end, int64_t groups,
                       const right_groups &right, int64_t *lout, int64_t *rout, int64_t q,
                       int64_t count) noexcept {
    for (Py_ssize_t i = begin; i < end; ++i) {
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label < 0) continue;
        const int64_t rc = right.count(label);
        if (rc == 0) {
            if (q >= count) return false;
            lout[q] = i;
            rout[q] = -1;
            ++q;
            continue;
        }
        if (rc > count - q) return false;
        const int64_t *partners = right.rows + right.start[label];
        for (int64_t k = 0; k < rc; ++k) {
            lout[q + k] = i;
            rout[q + k] = partners[k];
        }
        q += rc;
    }
    return q == count;
}

// The same when no group has two right rows: one look-up of the group's row
// per left row, fetched a few rows ahead.
template <class Labels>
bool write_unique_by_left_row(const Labels &labels, Py_ssize_t begin, Py_ssize_t end,
                              int64_t groups, const right_groups &right, int64_t *lout,
                              int64_t *rout, int64_t q, int64_t count) noexcept {
    for (Py_ssize_t i = begin; i < end; ++i) {
        ask_for_entry<false, 16>(labels, i, end, groups, right.start);
        const int64_t label = labels[i];
        if (outside(label, groups)) return false;
        if (label < 0) continue;
        if (q >= count) return false;
        lout[q] = i;
        rout[q] = right.partner(label);
        ++q;
    }
    return q == count;
}

// Either, on the whole left side or in the parts it was planned in: each
// part's output rows follow those the parts before it yield, as planned.
template <bool Unique, class Labels>
bool write_in_left_order(const Labels &labels, int64_t groups, const right_groups &right,
                         int64_t *lout, int64_t *rout, int64_t count, const left_parts &parts,
                         int64_t buckets) noexcept {
    auto write = [&](Py_ssize_t begin, Py_ssize_t end, int64_t q, int64_t stop) {
        if constexpr (Unique)
            return write_unique_by_left_row(labels, begin, end, groups, right, lout, rout, q, stop);
        return write_by_left_row(labels, begin, end, groups, right, lout, rout, q, stop);
    };
    const Py_ssize_t count_parts = parts.rows.parts;
    if (count_parts <= 1) return write(0, labels.length, 0, count);
    // The first output row of each part, then the end of the last.
    int64_t first[max_parts + 1];
    first[0] = 0;
    for (Py_ssize_t p = 0; p < count_parts; ++p) {
        uint64_t rows = 0;
        for (int64_t b = 0; b < buckets; ++b) rows += parts.produced[p * buckets + b];
        if (rows > (uint64_t)(count - first[p])) return false;
        first[p + 1] = first[p] + (int64_t)rows;
    }
    if (first[count_parts] != count) return false;
    std::atomic<bool> written{true};
    run_tasks(count_parts, [&](Py_ssize_t p) noexcept {
        if (!write(parts.rows.first(p), parts.rows.first(p + 1), first[p], first[p + 1]))
            written.store(false, std::memory_order_relaxed);
    });
    return written.load();
}

// ---- the road -------------------------------------------------------------------

// A new int64 array of `length` entries from np.empty, which is NumPy's own
// (checked by the caller), with its packed data; nullptr on failure.
PyObject *new_result(Py_ssize_t length, int64_t *&data) noexcept {
    ref array;
    typed_view view;
    if (allocate_int64(length, array, view) < 0) return nullptr;
    if (view.length() != length || !is_packed(view)) return nullptr;
    data = reinterpret_cast<int64_t *>(view.data);
    return array.release();
}

// The left rows written in place, once the results are allocated.
template <factorized_kind Kind, bool Several, class Labels>
bool write_sorted(const Labels &labels, int64_t groups, const bucketing &bucket, int64_t buckets,
                  const row_weight<Kind> &weight, const right_groups &right,
                  const uint64_t *stage, uint64_t *cursor, const uint64_t *out, int64_t count,
                  int64_t *lout, int64_t *rout, const left_parts &parts,
                  const bucket_scratch *scratch, int64_t tasks, int64_t aside_rows) noexcept {
    if (buckets <= 1)
        return write_direct<Kind, Several>(labels, groups, weight, right, scratch->lc, count,
                                           lout, rout, scratch->cur, parts);
    return stage_left<Kind>(labels, groups, bucket, weight, stage, out, cursor, buckets, rout,
                            parts) &&
           write_buckets<Kind, Several>(groups, bucket, buckets, right, stage, out, lout, rout,
                                        parts.rows.parts > 1, scratch, tasks, aside_rows);
}

// ---- right rows by bucket ------------------------------------------------------
//
// With many groups, placing each right row at its group's entry writes
// lines at random over 4 bytes a group. On one thread, a sorted inner or
// left join instead partitions its right rows by bucket, as it does its left
// rows, and builds each bucket's entries in cache when it writes that
// bucket. An entry is 32 bits: the label within its bucket and the row
// within a chunk of 2^(32 - bits) rows; the partition is ordered by bucket,
// then chunk, so `segment` (the first entry of each bucket and chunk) gives
// back each row. The rows of one chunk are consecutive, so a chunk's rows
// count into one segment per bucket: those counts are kept by chunk, then
// bucket (`fill`), where those of one chunk share few lines; and since the
// chunks follow each other within a bucket, one next entry per bucket
// places every row.
// Its 4 bytes a right row are no more than the 4 bytes a
// group it replaces, since it is kept only when every right row is alone in
// its group and, for an inner join, every group has one: then each labelled
// left row yields exactly one output row.

struct right_by_bucket {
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
};

// Per-segment counts of the right rows (into `fill`, zeroed) and per
// bucket counts of the left rows (into `per_bucket`, zeroed), in one loop.
// False for a label outside -1..groups-1 on either side. The loop runs
// chunk by chunk, so a right row finds its chunk's counts without index
// arithmetic of its own, and the left rows go beside the right ones, so
// that the reads of one side go on while the other waits.
template <class Labels, class LeftLabels>
bool count_by_bucket(const Labels &labels, const LeftLabels &left, int64_t groups,
                     const bucketing &bucket, int64_t buckets, const right_by_bucket &right,
                     uint64_t *per_bucket) noexcept {
    // (copies, which no store of a count can change)
    const Labels rights = labels;
    const LeftLabels lefts = left;
    uint64_t *const fill = right.fill;
    uint64_t *const left_counts = per_bucket;
    const int bits = bucket.bits, chunk_bits = right.chunk_bits;
    const int64_t chunks = right.chunks;
    // A label lies within -1..groups-1 when the label, unsigned, plus one is at
    // most groups (the sum wraps to 0 for -1 only; no signed sum overflows).
    const uint64_t most = (uint64_t)groups;
    const Py_ssize_t rn = rights.length, ln = lefts.length;
    for (int64_t c = 0; c < chunks; ++c) {
        uint64_t *const counts = fill + c * buckets;
        const Py_ssize_t begin = (Py_ssize_t)c << chunk_bits;
        const Py_ssize_t end = std::min<Py_ssize_t>(rn, begin + ((Py_ssize_t)1 << chunk_bits));
        const Py_ssize_t both = std::max(begin, std::min(end, ln));
        for (Py_ssize_t i = begin; i < both; ++i) {
            read_ahead(rights, i, both);
            read_ahead(lefts, i, both);
            const int64_t r = rights[i], l = lefts[i];
            if ((uint64_t)r + 1 > most || (uint64_t)l + 1 > most) return false;
            if (r >= 0) ++counts[r >> bits];
            if (l >= 0) ++left_counts[l >> bits];
        }
        for (Py_ssize_t i = both; i < end; ++i) {
            read_ahead(rights, i, end);
            const int64_t r = rights[i];
            if ((uint64_t)r + 1 > most) return false;
            if (r >= 0) ++counts[r >> bits];
        }
    }
    for (Py_ssize_t i = std::min(rn, ln); i < ln; ++i) {
        read_ahead(lefts, i, ln);
        const int64_t l = lefts[i];
        if ((uint64_t)l + 1 > most) return false;
        if (l >= 0) ++left_counts[l >> bits];
    }
    return true;
}

// The counts in `fill` made into the first entry of each segment in
// `segment`. Returns the entries in all.
uint64_t segment_starts(int64_t buckets, const right_by_bucket &right) noexcept {
    uint64_t sum = 0;
    for (int64_t b = 0; b < buckets; ++b)
        for (int64_t c = 0; c < right.chunks; ++c) {
            right.segment[b * right.chunks + c] = sum;
            sum += right.fill[c * buckets + b];
        }
    right.segment[buckets * right.chunks] = sum;
    return sum;
}

// The right rows into their segments, in row order, chunk by chunk; fill[b]
// holds bucket b's next entry. An entry past the last, or a chunk whose rows
// of a bucket do not end where the next chunk's begin, means the labels
// were rewritten since they were counted. Each entry goes through
// store(bucket, slot, entry).
template <class Labels, class Store>
bool partition_right_with(const Labels &labels, int64_t groups, const bucketing &bucket,
                          int64_t buckets, const right_by_bucket &right, Store store) noexcept {
    const uint64_t total = right.segment[buckets * right.chunks];
    // (copies, which no store of an entry can change)
    const Labels rights = labels;
    const bucketing by = bucket;
    const right_by_bucket into = right;
    uint64_t *const fill = into.fill;
    for (int64_t b = 0; b < buckets; ++b) fill[b] = into.segment[b * into.chunks];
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

// Through a line writer where it can have one (`first`, one entry per
// bucket, is its scratch).
template <class Labels>
bool partition_right(const Labels &labels, int64_t groups, const bucketing &bucket,
                     int64_t buckets, const right_by_bucket &right, uint64_t *first) noexcept {
    uint32_t *const entries = right.entries;
    for (int64_t b = 0; b < buckets; ++b) first[b] = right.segment[b * right.chunks];
    line_writer<uint32_t> writer(entries, first, buckets);
    if (!writer.ready())
        return partition_right_with(labels, groups, bucket, buckets, right,
                                    [entries](int64_t, uint64_t slot, uint32_t entry) {
                                        entries[slot] = entry;
                                    });
    if (!partition_right_with(labels, groups, bucket, buckets, right,
                              [&writer](int64_t b, uint64_t slot, uint32_t entry) {
                                  writer.put(b, slot, entry);
                              }))
        return false;
    writer.finish(right.fill, buckets);
    return true;
}

// Bucket b's entries, read from `from` (its first entry on): table[g]
// becomes the row of group first + g plus one (0 where it has none). False
// when a group has two rows.
bool bucket_entries(int64_t b, int64_t width, const bucketing &bucket,
                    const right_by_bucket &right, const uint32_t *from, uint32_t *table) noexcept {
    std::fill(table, table + width, uint32_t(0));
    const uint64_t base = right.segment[b * right.chunks];
    for (int64_t c = 0; c < right.chunks; ++c) {
        const int64_t k = b * right.chunks + c;
        const uint64_t chunk_first = (uint64_t)c << right.chunk_bits;
        for (uint64_t s = right.segment[k] - base; s < right.segment[k + 1] - base; ++s) {
            const uint32_t e = from[s];
            uint32_t &entry = table[e & bucket.mask];
            if (entry) return false;
            entry = (uint32_t)(chunk_first + (e >> bucket.bits) + 1);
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
                       const right_by_bucket &right, uint32_t *copy) noexcept {
    for (int64_t b = 0; b < buckets; ++b) {
        const int64_t first = b << bucket.bits;
        const int64_t width = std::min(bucket.width, groups - first);
        uint32_t *table = right.entries + first;
        std::copy(table, table + width, copy);
        if (!bucket_entries(b, width, bucket, right, copy, table)) return false;
    }
    return true;
}

// Whether each bucket's entries start at its first group: then every bucket
// holds as many entries as groups, and the entries as many as the groups.
bool tables_fit_entries(int64_t groups, const bucketing &bucket, int64_t buckets,
                        const right_by_bucket &right) noexcept {
    for (int64_t b = 0; b <= buckets; ++b)
        if (right.segment[b * right.chunks] != (uint64_t)std::min(b << bucket.bits, groups))
            return false;
    return true;
}

// Partitioned right rows need segments at most this many in all, and one
// chunk per 2^16 rows at least.
constexpr int64_t most_segments = int64_t(1) << 18;

// Whether the right rows' entries can be held at the start of the left
// result, whose rows the buckets write last to first: bucket b writes its
// rows from out[b] on, 8 bytes each, after the entries of the buckets before
// it (4 bytes each, up to the first entry of b) have been read, and after its
// own, unless its table is built over its own entries and its write reads
// that table again after writing rows (a bucket not written aside).
bool entries_fit_in_left_result(const bucketing &bucket, int64_t groups, int64_t buckets,
                                const right_by_bucket &right, bool in_place,
                                const uint64_t *stage, const uint64_t *out) noexcept {
    const uint64_t total = right.segment[buckets * right.chunks];
    if (total > 2 * out[buckets]) return false;
    for (int64_t b = 0; b < buckets; ++b) {
        const int64_t rows = (int64_t)(out[b + 1] - out[b]);
        if (rows == 0) continue;
        const int64_t width = std::min(bucket.width, groups - (b << bucket.bits));
        const bool own_table_read_after = in_place && !written_aside(
                                              (int64_t)(stage[b + 1] - stage[b]), width);
        const uint64_t read_before = right.segment[(b + (own_table_read_after ? 1 : 0)) *
                                                   right.chunks];
        if (2 * out[b] < read_before) return false;
    }
    return true;
}

// The sorted inner or left join with its right rows partitioned by bucket.
// nullptr with `declined` set when the labels are outside the range or
// rewritten (or memory is short), as the other road would; nullptr alone
// when a group has two right rows (then with `two_rows` set) or an inner
// join misses a group: the caller then takes the other road.
// The results are taken once both sides are counted; the right rows'
// entries go to the start of the left result where they fit below what the
// buckets write (entries_fit_in_left_result), so that the join touches no
// fresh memory beyond its results.
template <factorized_kind Kind, class LeftLabels>
PyObject *join_with_right_by_bucket(const LeftLabels &left,
                                    const strided<const_int64_tag> &right_labels, int64_t groups,
                                    const bucketing &bucket, int64_t buckets, bool &declined,
                                    bool &two_rows) noexcept {
    declined = true;
    two_rows = false;
    right_by_bucket right{32 - bucket.bits, 0, nullptr, nullptr, nullptr};
    right.chunks = std::max<int64_t>(1, right.of(right_labels.length - 1) + 1);
    const int64_t segments = buckets * right.chunks;
    auto segment = new_scratch<uint64_t>((size_t)segments + 1, false);
    auto fill = new_scratch<uint64_t>((size_t)segments, true);
    auto stage = new_scratch<uint64_t>((size_t)buckets + 1, true);
    auto out = new_scratch<uint64_t>((size_t)buckets + 1, false);
    auto cursor = new_scratch<uint64_t>((size_t)buckets, false);
    auto table = new_scratch<uint32_t>((size_t)bucket.width, false);
    auto lc = new_scratch<int64_t>((size_t)bucket.width, false);
    auto cur = new_scratch<int64_t>((size_t)bucket.width, false);
    if (!segment || !fill || !stage || !out || !cursor || !table || !lc || !cur) return nullptr;
    right.segment = segment.get();
    right.fill = fill.get();
    // 1 planned; 0 declined; -1 for the other road.
    int planned = 1;
    uint64_t labelled = 0;
    Py_BEGIN_ALLOW_THREADS;
    if (!count_by_bucket(right_labels, left, groups, bucket, buckets, right, stage.get()))
        planned = 0;
    if (planned) labelled = segment_starts(buckets, right);
    // Every group has its one row when the rows are as many as the groups
    // and no group has two.
    if (planned && Kind == factorized_kind::inner && labelled != (uint64_t)groups) planned = -1;
    Py_END_ALLOW_THREADS;
    if (planned <= 0) {
        declined = planned == 0;
        return nullptr;
    }
    // Each labelled left row is staged once and yields one output row.
    std::copy(stage.get(), stage.get() + buckets + 1, out.get());
    running_starts(stage.get(), buckets);
    const uint64_t count = running_starts(out.get(), buckets);
    if (count > (uint64_t)PY_SSIZE_T_MAX) return nullptr;
    int64_t aside_rows = 0;
    for (int64_t b = 0; b < buckets; ++b) {
        const int64_t rows = (int64_t)(stage.get()[b + 1] - stage.get()[b]);
        if (written_aside(rows, std::min(bucket.width, groups - (b << bucket.bits))))
            aside_rows = std::max(aside_rows, rows);
    }
    auto aside = new_scratch<uint64_t>((size_t)aside_rows, false);
    if (!aside) return nullptr;
    // Each bucket's table built over its own entries, when each bucket holds
    // as many entries as groups.
    const bool in_place = tables_fit_entries(groups, bucket, buckets, right);
    std::unique_ptr<uint32_t[], pymem_raw_free> entries;
    if (!entries_fit_in_left_result(bucket, groups, buckets, right, in_place, stage.get(),
                                    out.get())) {
        entries.reset(static_cast<uint32_t *>(
            PyMem_RawMalloc(sizeof(uint32_t) * std::max<uint64_t>(labelled, 1))));
        if (!entries) return nullptr;
        prefer_large_pages(entries.get(), sizeof(uint32_t) * labelled);
    }
    if (!load_bindings_intact()) {
        declined = false;
        return nullptr;
    }
    int64_t *lout, *rout;
    ref left_result = ref::steal(new_result((Py_ssize_t)count, lout));
    if (!left_result) return nullptr;
    ref right_result = ref::steal(new_result((Py_ssize_t)count, rout));
    if (!right_result) return nullptr;
    right.entries = entries ? entries.get() : reinterpret_cast<uint32_t *>(lout);
    right_groups groups_of_bucket{in_place ? right.entries : table.get(), nullptr, nullptr, false};
    groups_of_bucket.every = Kind == factorized_kind::inner;
    Py_BEGIN_ALLOW_THREADS;
    if (!partition_right(right_labels, groups, bucket, buckets, right, cursor.get()))
        planned = 0;
    if (planned > 0 && in_place && !entries_as_tables(groups, bucket, buckets, right, table.get()))
        planned = -1;
    for (int64_t b = 0; planned > 0 && !in_place && b < buckets; ++b)
        if (!bucket_entries(b, std::min(bucket.width, groups - (b << bucket.bits)), bucket, right,
                            right.entries + right.segment[b * right.chunks], table.get()))
            planned = -1;
    if (planned > 0 && !partition_rows<true>(left, groups, bucket, buckets, stage.get(),
                                             cursor.get(), rout, [](int64_t) { return true; }))
        planned = 0;
    for (int64_t b = buckets - 1; planned > 0 && b >= 0; --b) {
        const int64_t first = b << bucket.bits;
        if (!in_place) {
            if (!bucket_entries(b, std::min(bucket.width, groups - first), bucket, right,
                                right.entries + right.segment[b * right.chunks], table.get()))
                planned = 0;
            groups_of_bucket.base = first;
        }
        if (planned > 0 &&
            !write_bucket<Kind, false>(b, groups, bucket, groups_of_bucket, stage.get(), out.get(),
                                       false, lout, rout, lc.get(), cur.get(), aside.get(),
                                       aside_rows))
            planned = 0;
    }
    Py_END_ALLOW_THREADS;
    if (planned < 0) {
        // (the results, touched only by the entries, go back unused)
        declined = false;
        two_rows = true;
    }
    if (planned <= 0) return nullptr;
    return PyTuple_Pack(2, left_result.get(), right_result.get());
}

template <factorized_kind Kind, class LeftLabels>
PyObject *fused_join(const LeftLabels &left, const strided<const_int64_tag> &right_labels,
                     int64_t groups, bool sorted) noexcept {
    // One bucket: the groups' own counts, read in place. Several: the rows
    // staged by bucket, each bucket counted on its own.
    const bucketing bucket(groups, left.length);
    const int64_t buckets = (groups + bucket.width - 1) >> bucket.bits;
    const bool direct = buckets <= 1;
    // A group with two right rows, found by the road by bucket: the right
    // rows are then grouped at once, with no search for a second row.
    bool two_rows = false;
    // (an inner join with fewer right rows than groups misses one)
    if (Kind != factorized_kind::full_outer && sorted && !direct &&
        (Kind == factorized_kind::left_outer || right_labels.length >= groups) &&
        row_parts(left.length, buckets, groups).parts <= 1 &&
        row_parts(right_labels.length, 0, groups).parts <= 1 &&
        buckets * ((right_labels.length >> (32 - bucket.bits)) + 1) <= most_segments) {
        bool declined;
        PyObject *joined = join_with_right_by_bucket<Kind>(left, right_labels, groups, bucket,
                                                           buckets, declined, two_rows);
        if (joined || declined) return joined;
    }
    const size_t words = (size_t)(groups + 63) / 64;
    auto start = new_scratch<uint32_t>((size_t)groups + 2, true);
    // Taken only when a group has two right rows.
    std::unique_ptr<int64_t[], pymem_raw_free> right_rows;
    auto right_present = new_scratch<uint64_t>(words, true);
    auto stage = new_scratch<uint64_t>((size_t)buckets + 1, true);
    auto out = new_scratch<uint64_t>((size_t)buckets + 1, true);
    auto cursor = new_scratch<uint64_t>((size_t)buckets, false);
    auto lc = new_scratch<int64_t>((size_t)bucket.width, true);
    auto cur = new_scratch<int64_t>((size_t)bucket.width, false);
    if (start) prefer_large_pages(start.get(), sizeof(uint32_t) * ((size_t)groups + 2));
    if (!start || !right_present || !stage || !out || !cursor || !lc || !cur) return nullptr;
    // Many left rows are planned and written in parts: counts per part and
    // group (one bucket) or per part and bucket (several). Unsorted with one
    // bucket, the count per group gives no part its first output row, so
    // those joins are written whole.
    left_parts parts{
        row_parts(direct && !sorted ? 0 : left.length, direct ? groups : buckets, groups)};
    const size_t part_entries =
        parts.rows.parts > 1 ? (size_t)(parts.rows.parts * (direct ? groups : buckets)) : 0;
    auto part_counts = new_scratch<uint64_t>(2 * part_entries, true);
    if (!part_counts) return nullptr;
    parts.staged = part_counts.get();
    parts.produced = part_counts.get() + part_entries;
    // full_outer_join's marks: a set per task of the plan, while they take
    // at most 4 bytes a left row (they are dropped before the results are
    // taken); fewer tasks otherwise.
    left_marks marks{nullptr, (int64_t)words, 1};
    if (parts.rows.parts > 1) {
        marks.sets = std::min<int64_t>(worker_threads(), parts.rows.parts);
        if (Kind == factorized_kind::full_outer)
            marks.sets = std::max<int64_t>(
                1, std::min<int64_t>(marks.sets, left.length / 2 / std::max<int64_t>(marks.words, 1)));
    }
    auto mark_memory = new_scratch<uint64_t>(
        Kind == factorized_kind::full_outer && !direct ? (size_t)(marks.sets * marks.words) : 0,
        false);
    if (!mark_memory) return nullptr;
    marks.bits = mark_memory.get();

    right_groups right{start.get(), nullptr, right_present.get(), false};
    row_weight<Kind> weight{right};
    bool planned;
    int64_t direct_count = 0;
    // On one thread, an inner or left join with several buckets counts its
    // left rows per bucket while the right rows are placed; those counts are
    // its plan when the right rows are one per group (and, for an inner
    // join, every group has one), since each left row then stages once and
    // yields one output row.
    const bool count_left_early = !direct && Kind != factorized_kind::full_outer &&
                                  parts.rows.parts <= 1 &&
                                  row_parts(right_labels.length, 0, groups).parts <= 1;
    bool left_counted = false;
    Py_BEGIN_ALLOW_THREADS;
    int64_t right_labelled = 0;
    const int unique = two_rows           ? -1
                       : count_left_early ? one_row_per_group_counting_left(
                                                right_labels, left, groups, bucket, start.get(),
                                                right_labelled, out.get())
                                          : one_row_per_group(right_labels, groups, start.get(),
                                                              right_labelled,
                                                              parts.rows.parts <= 1);
    planned = unique != 0;
    if (unique < 0) {
        right_rows.reset(static_cast<int64_t *>(
            PyMem_RawMalloc(sizeof(int64_t) * std::max<size_t>(right_labels.length, 1))));
        right.rows = right_rows.get();
        planned = right_rows != nullptr;
    }
    if (planned && unique < 0 && direct)
        planned = group_right(right_labels, groups, start.get(), right_rows.get(),
                              right_present.get(), right.several);
    else if (planned && unique < 0)
        planned = group_right_by_bucket(right_labels, groups, bucket, buckets, stage.get(),
                                        cursor.get(), lc.get(), start.get(), right_rows.get(),
                                        right_present.get(), right.several);
    if (planned) keep_one_row_per_group(right, groups);
    // One row per group and as many rows as groups: every entry was taken.
    if (planned)
        right.every = unique > 0 ? right_labelled == groups
                                 : every_group_present(right.present, groups);
    if (!direct) std::fill(stage.get(), stage.get() + buckets + 1, uint64_t(0));
    if (count_left_early && planned) {
        left_counted = unique > 0 && (Kind == factorized_kind::left_outer || right.every);
        if (left_counted)
            std::copy(out.get(), out.get() + buckets, stage.get());
        else
            std::fill(out.get(), out.get() + buckets + 1, uint64_t(0));
    }
    if (planned && !left_counted && direct) {
        planned = count_left_rows<Kind>(left, groups, weight, lc.get(), parts);
        if (planned) direct_count = place_groups<Kind>(right, 0, groups, lc.get(), 0, cur.get());
        planned = planned && direct_count >= 0;
    } else if (planned && !left_counted) {
        planned = plan_left<Kind>(left, groups, bucket, buckets, weight, stage.get(), out.get(),
                                  marks, parts);
        if (planned && Kind == factorized_kind::full_outer)
            add_right_only(groups, bucket, buckets, right, marks,
                           parts.rows.parts > 1 ? marks.sets : 1, out.get());
    }
    Py_END_ALLOW_THREADS;
    mark_memory.reset();
    if (!planned) return nullptr;
    if (!right.rows) right_rows.reset();  // a grouping that found no group with two rows
    running_starts(stage.get(), buckets);
    const uint64_t count = direct ? (uint64_t)direct_count : running_starts(out.get(), buckets);
    if (count > (uint64_t)PY_SSIZE_T_MAX) return nullptr;
    // A false sort with unique right rows looks up each left row's partner.
    const bool by_partner = !sorted && !right.several;

    // Buckets of unique right rows are written through a copy of their
    // staging, for those that fit in it; larger ones (few, on skewed labels)
    // take the pass over their groups.
    int64_t aside_rows = 0;
    if (sorted && !direct && !right.several && Kind != factorized_kind::full_outer) {
        for (int64_t b = 0; b < buckets; ++b) {
            const int64_t rows = (int64_t)(stage.get()[b + 1] - stage.get()[b]);
            if (written_aside(rows, std::min(bucket.width, groups - (b << bucket.bits))))
                aside_rows = std::max(aside_rows, rows);
        }
    }
    // The bucket pass runs on the workers when the left rows were staged in parts.
    int64_t tasks = 1;
    if (sorted && !direct && parts.rows.parts > 1)
        tasks = std::min<int64_t>(worker_threads(), buckets);
    const size_t task_words = 2 * (size_t)bucket.width + (size_t)aside_rows;
    auto task_memory = new_scratch<int64_t>(tasks > 1 ? (size_t)tasks * task_words : 0, false);
    auto aside = new_scratch<uint64_t>(tasks > 1 ? 0 : (size_t)aside_rows, false);
    if (!task_memory || !aside) return nullptr;
    bucket_scratch one_task{lc.get(), cur.get(), aside.get()};
    auto each_task = new_scratch<bucket_scratch>(tasks > 1 ? (size_t)tasks : 0, false);
    if (!each_task) return nullptr;
    for (int64_t t = 0; t < (tasks > 1 ? tasks : 0); ++t) {
        int64_t *own = task_memory.get() + t * task_words;
        each_task[t] = {own, own + bucket.width,
                        reinterpret_cast<uint64_t *>(own + 2 * bucket.width)};
    }
    const bucket_scratch *scratch = tasks > 1 ? each_task.get() : &one_task;

    // Another thread may have rebound a name while the lock was released: the
    // results then come from the namespace road, which calls what is bound.
    if (!load_bindings_intact()) return nullptr;
    int64_t *lout, *rout;
    ref left_result = ref::steal(new_result((Py_ssize_t)count, lout));
    if (!left_result) return nullptr;
    ref right_result = ref::steal(new_result((Py_ssize_t)count, rout));
    if (!right_result) return nullptr;
    bool written;
    Py_BEGIN_ALLOW_THREADS;
    // Sorted in parts, every thread writes both results all over: each
    // first faults whole 2 MiB blocks of its own share of them instead.
    if (sorted && parts.rows.parts > 1) {
        const Py_ssize_t shares = worker_threads();
        const size_t bytes = sizeof(int64_t) * (size_t)count;
        run_tasks(shares, [&](Py_ssize_t t) noexcept {
            touch_own_blocks(lout, bytes, shares, t);
            touch_own_blocks(rout, bytes, shares, t);
        });
    }
    if (sorted && right.several)
        written = write_sorted<Kind, true>(left, groups, bucket, buckets, weight, right,
                                           stage.get(), cursor.get(), out.get(), (int64_t)count,
                                           lout, rout, parts, scratch, tasks, aside_rows);
    else if (sorted)
        written = write_sorted<Kind, false>(left, groups, bucket, buckets, weight, right,
                                            stage.get(), cursor.get(), out.get(), (int64_t)count,
                                            lout, rout, parts, scratch, tasks, aside_rows);
    else if (by_partner)
        written = write_in_left_order<true>(left, groups, right, lout, rout, (int64_t)count,
                                            parts, buckets);
    else
        written = write_in_left_order<false>(left, groups, right, lout, rout, (int64_t)count,
                                             parts, buckets);
    Py_END_ALLOW_THREADS;
    if (!written) return nullptr;
    return PyTuple_Pack(2, left_result.get(), right_result.get());
}

// Sizes the road takes: group bounds and counts as 32-bit offsets.
constexpr int64_t largest_side = (int64_t(1) << 31) - 1;
constexpr int64_t most_groups = (int64_t(1) << 31) - 2;

template <factorized_kind Kind>
PyObject *fused_for_layout(const typed_view &left, const typed_view &right, int64_t groups,
                           bool sorted) noexcept {
    const strided<const_int64_tag> right_labels(right);
    if (is_packed(left))
        return fused_join<Kind>(strided<const_int64_tag, true>(left), right_labels, groups,
                                sorted);
    return fused_join<Kind>(strided<const_int64_tag>(left), right_labels, groups, sorted);
}

}  // namespace

PyObject *fused_factorized_join(factorized_kind kind, const typed_view &left,
                                const typed_view &right, Py_ssize_t max_groups,
                                bool sorted) noexcept {
    if (max_groups < 0 || max_groups > most_groups || left.length() > largest_side ||
        right.length() > largest_side)
        return nullptr;
    PyObject *result;
    switch (kind) {
        case factorized_kind::inner:
            result = fused_for_layout<factorized_kind::inner>(left, right, max_groups, true);
            break;
        case factorized_kind::left_outer:
            result = fused_for_layout<factorized_kind::left_outer>(left, right, max_groups, sorted);
            break;
        default:
            result = fused_for_layout<factorized_kind::full_outer>(left, right, max_groups, true);
            break;
    }
    // Declining leaves nothing behind: the namespace road raises its own errors.
    if (!result) PyErr_Clear();
    return result;
}

}  // namespace vardex::join
