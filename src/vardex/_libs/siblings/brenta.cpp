// vardex._libs.brenta: the grouping helpers that the factorized joins call
// through the join module's namespace: a stable counting sort of group labels,
// the conversion to the platform index type, and a bounds-checked int64 take.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define PY_ARRAY_UNIQUE_SYMBOL vardex_brenta_ARRAY_API
#include <numpy/arrayobject.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bucket_sort.hpp"
#include "buffer.hpp"
#include "byte_span.hpp"
#include "large_pages.hpp"
#include "line_writer.hpp"
#include "ref.hpp"
#include "scratch.hpp"
#include "workers.hpp"

namespace {

using vardex::buffer_lease;
using vardex::int64_vector;
using vardex::pymem_free;
using vardex::ref;
using vardex::span_of;
using vardex::spans_overlap;

// A non-negative Py_ssize_t from an integer-like object; -1 with an error set.
Py_ssize_t nonnegative_size(PyObject *obj, const char *function, const char *argument) {
    Py_ssize_t v = PyNumber_AsSsize_t(obj, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v < 0) {
        PyErr_Format(PyExc_ValueError, "%s(): '%s' must be non-negative, got %zd", function,
                     argument, v);
        return -1;
    }
    return v;
}

PyObject *new_int64_array(Py_ssize_t length) {
    npy_intp dims[1] = {length};
    return PyArray_EMPTY(1, dims, NPY_INT64, 0);
}

// Reads labels through copies of the view's address and stride, which then
// stay in registers across the loops' stores (the build lets any store alias
// the view itself).
struct label_reader {
    const char *data;
    Py_ssize_t stride;

    explicit label_reader(const int64_vector &labels) noexcept
        : data(labels.data), stride(labels.stride) {}
    int64_t operator()(Py_ssize_t i) const noexcept {
        int64_t v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
};

// Labels of at most this many groups (the -1 label included) are sorted in
// one scatter: the counts and slots then stay in the caches. More groups are
// first partitioned by the high bits of the label.
constexpr int64_t direct_keys = int64_t(1) << 16;
constexpr int local_bits = 14;

// Bits of the key within its bucket, for n labels of `keys` keys: buckets of
// 2^local_bits keys (their counts and slots stay in the caches), or of fewer
// keys when the rows are many a key, so that a bucket of evenly spread keys
// holds about 2^local_bits rows (its rows and their copy stay in the caches
// too). Depends only on the input's size.
int bucket_bits(Py_ssize_t n, int64_t keys) noexcept {
    int bits = local_bits;
    while (bits > 6 && (double)n * (double)(int64_t(1) << bits) > (double)keys * (1 << local_bits))
        --bits;
    return bits;
}

// The first read of rows [from, to): one more in tally[(label + 1) >> shift]
// for each row, up to the first row whose label lies outside -1..limit-1,
// which it returns (its label in `bad_label`); -1 when there is none.
// `read(i)` gives row i's label.
template <class Read>
inline Py_ssize_t tally_labels(const Read read, Py_ssize_t from, Py_ssize_t to, int64_t limit,
                               int shift, int64_t *tally, int64_t &bad_label) noexcept {
    // Eight rows at a time: their range checks fold into one branch, so the
    // loads of a group of rows overlap; a group holding a label outside is
    // read again row by row below, which finds the first one.
    const uint64_t keys = (uint64_t)limit + 1;
    Py_ssize_t i = from;
    for (; i + 8 <= to; i += 8) {
        uint64_t key[8];
        bool outside = false;
        for (int j = 0; j < 8; ++j) {
            key[j] = (uint64_t)read(i + j) + 1;
            outside |= key[j] >= keys;
        }
        if (outside) break;
        for (int j = 0; j < 8; ++j) ++tally[key[j] >> shift];
    }
    for (; i < to; ++i) {
        const int64_t l = read(i);
        if (l < -1 || l >= limit) {
            bad_label = l;
            return i;
        }
        ++tally[(uint64_t)(l + 1) >> shift];
    }
    return -1;
}

// Places rows [from, to), in row order, each at next[e]++ for its entry e:
// its key k = label + 1 (direct), or the key's bucket k >> bits (Staged),
// where the row is written as (row << bits) | (k & (2^bits - 1)).
// Invariant: next[e] stays below stop[e], the slot after the entry's share.
// The labels are read a second time: an exporter shared with another thread
// could change them, so every slot is checked before the write. False when
// they changed. Each row goes out through store(entry, slot, value).
template <bool Staged, class Read, class Store>
__attribute__((always_inline)) inline bool place_rows_with(const Read read, Py_ssize_t from,
                                                           Py_ssize_t to, int64_t limit, int bits,
                                                           int64_t *next, const int64_t *stop,
                                                           Store store) noexcept {
    const uint64_t mask = (uint64_t(1) << bits) - 1;
    for (Py_ssize_t i = from; i < to; ++i) {
        const int64_t label = read(i);
        if (label < -1 || label >= limit) return false;
        const uint64_t key = (uint64_t)(label + 1);
        const int64_t entry = Staged ? (int64_t)(key >> bits) : (int64_t)key, slot = next[entry];
        if (slot >= stop[entry]) return false;
        next[entry] = slot + 1;
        store(entry, slot, Staged ? (int64_t)(((uint64_t)i << bits) | (key & mask)) : i);
    }
    return true;
}

// The same, each entry ending exactly at its stop. With Combine, each entry's
// rows go to `out` through a line writer working in `lines` (a plain store of
// a row to a slot not in the caches reads the whole line from memory first);
// its lines stay in the caches only while the entries are few: the direct
// sort's, up to 2**16 keys, take up to 4 MiB a task. What holds at any
// width is that no full line of `out` is read before it is written.
template <bool Staged, bool Combine, class Read>
bool place_rows(const Read read, Py_ssize_t from, Py_ssize_t to, int64_t limit, int bits,
                int64_t width, int64_t *next, const int64_t *stop, void *lines,
                int64_t *out) noexcept {
    if constexpr (Combine) {
        vardex::line_writer<int64_t> writer(lines, out, next, width);
        if (!place_rows_with<Staged>(read, from, to, limit, bits, next, stop,
                                     [&writer](int64_t entry, int64_t slot, int64_t value) {
                                         writer.put(entry, (uint64_t)slot, value);
                                     }) ||
            !std::equal(next, next + width, stop))
            return false;
        writer.finish(next);
        return true;
    } else {
        (void)lines;
        return place_rows_with<Staged>(
                   read, from, to, limit, bits, next, stop,
                   [out](int64_t, int64_t slot, int64_t value) { out[slot] = value; }) &&
               std::equal(next, next + width, stop);
    }
}

// ---- the sort, in parts --------------------------------------------------------
//
// A counting sort: counts[l + 1] = number of rows labelled l; the running
// sums of the counts give each group's first sorter slot; rows are placed in
// row order, so each group lists its rows ascending (stable).
//
// The rows are cut into parts of consecutive rows (one part for small
// inputs or one thread). Each part counts its rows per entry: per key
// (direct), or, when the keys are many, per bucket of 2^bits keys
// (partitioned), so that the counts and lines of the scatter stay in the
// caches. The parts' counts give each part its first slot in every entry,
// after the rows of the parts before it, and each part places its rows
// (place_rows) where the one-part sort puts them.
// - Direct: the placed rows are the sorter.
// - Partitioned: each row is staged in its bucket's stretch of the sorter
//   itself, row order kept; each bucket is then copied to scratch that stays
//   in the caches, counted per key and placed back into its own stretch
//   (sort_bucket), any thread taking the next bucket.
// Either way the results are those of the one-part sort, for any number of
// parts or threads.

// Per-part counts of at most this many entries in all, so that the direct
// sort of many keys keeps its scratch small: fewer parts rather than more.
constexpr int64_t most_tally_entries = int64_t(1) << 20;

struct parted_sort {
    const int64_vector &labels;
    Py_ssize_t n, parts;
    int64_t limit;    // ngroups: labels run -1..limit-1
    int64_t width;    // entries of a part: one per key, or per bucket
    bool staged;      // partitioned: entries are buckets, rows are staged
    int bits;         // partitioned: bits of a key within its bucket
    bool combine;     // rows go out through line writers (place_rows)
    int64_t *cursor;  // parts x width: counts, then each part's next slot
    int64_t *end;     // parts x width: the slot after each part's last
    Py_ssize_t bad[vardex::max_parts];
    int64_t bad_label[vardex::max_parts];

    Py_ssize_t first(Py_ssize_t p) const { return vardex::part_start(n, parts, p); }

    // The first row of `out` at or past `row` that starts a 2 MiB block of
    // memory (n when none does); row 0 stands for the block it lies in.
    Py_ssize_t block_start(Py_ssize_t row, const int64_t *out) const noexcept {
        return vardex::large_block_row(out, sizeof(int64_t), row, n);
    }

    // First read of part p: its counts, or the first row whose label lies outside.
    // The part also first touches the pages of `out` that the scatter writes
    // (from every part) later: the page faults of the fresh sorter are then
    // taken by all threads evenly, rather than by whichever parts' scattered
    // writes reach a page first, waiting on each other. Each 2 MiB block goes
    // to the part its first row lies in, whole: a block faulted as one large
    // page by two threads at once is cleared by both, and kept from one.
    // Its own row of counts comes unwritten, and is zeroed here.
    void count(Py_ssize_t p, int64_t *out) noexcept {
        for (Py_ssize_t i = block_start(first(p), out), e = block_start(first(p + 1), out); i < e;
             i += 4096 / sizeof(int64_t))
            out[i] = 0;
        std::memset(cursor + p * width, 0, sizeof(int64_t) * (size_t)width);
        bad[p] = tally_labels(label_reader(labels), first(p), first(p + 1), limit,
                              staged ? bits : 0, cursor + p * width, bad_label[p]);
    }

    // The parts' counts as first slots, entry by entry, parts in row order
    // within each entry, in two passes over ranges of entries that threads
    // take apart. First each entry's rows, in `total`, and the range's sum:
    int64_t sum_range(int64_t from, int64_t to, int64_t *total) const noexcept {
        const int64_t *counted = cursor, w = width;
        std::memcpy(total + from, counted + from, sizeof(int64_t) * (size_t)(to - from));
        for (Py_ssize_t p = 1, ps = parts; p < ps; ++p)
            for (int64_t k = from; k < to; ++k) total[k] += counted[p * w + k];
        int64_t rows = 0;
        for (int64_t k = from; k < to; ++k) rows += total[k];
        return rows;
    }

    // Then the slots, `start` being the first of entry `from`. The tables
    // are walked part by part, in memory order: the last part's row of `end`
    // holds each entry's next slot meanwhile, and ends as that part's own.
    void place_range(int64_t from, int64_t to, int64_t start, const int64_t *total) noexcept {
        int64_t *const counted = cursor, *const ends = end;
        const int64_t w = width;
        const Py_ssize_t ps = parts;
        int64_t *at = ends + (ps - 1) * w;
        for (int64_t k = from; k < to; ++k) {
            at[k] = start;
            start += total[k];
        }
        for (Py_ssize_t p = 0; p < ps; ++p) {
            int64_t *next = counted + p * w, *stop = ends + p * w;
            for (int64_t k = from; k < to; ++k) {
                const int64_t c = next[k];
                next[k] = at[k];
                at[k] += c;
                stop[k] = at[k];
            }
        }
    }

    // The same for one part, in one pass.
    // (The loops here work on copies of the members, which any store could
    // otherwise change as far as the build knows.)
    void place_alone(int64_t *total) noexcept {
        int64_t *next = cursor, *stop = end;
        int64_t start = 0;
        for (int64_t k = 0, w = width; k < w; ++k) {
            const int64_t c = next[k];
            total[k] = c;
            next[k] = start;
            start += c;
            stop[k] = start;
        }
    }

    // Second read of part p: each row to its part's next slot of its entry
    // (place_rows, with the line writer memory of the thread that runs it). False
    // when the labels changed since the first read.
    bool scatter(Py_ssize_t p, void *lines, int64_t *out) noexcept {
        const label_reader read(labels);
        const Py_ssize_t from = first(p), to = first(p + 1);
        int64_t *next = cursor + p * width;
        const int64_t *stop = end + p * width;
        if (staged && combine)
            return place_rows<true, true>(read, from, to, limit, bits, width, next, stop, lines,
                                          out);
        if (staged)
            return place_rows<true, false>(read, from, to, limit, bits, width, next, stop, lines,
                                           out);
        if (combine)
            return place_rows<false, true>(read, from, to, limit, 0, width, next, stop, lines, out);
        return place_rows<false, false>(read, from, to, limit, 0, width, next, stop, lines, out);
    }

    // The first row of the first part that found a label outside, or -1.
    Py_ssize_t first_bad(int64_t &label) const noexcept {
        for (Py_ssize_t p = 0; p < parts; ++p)
            if (bad[p] >= 0) {
                label = bad_label[p];
                return bad[p];
            }
        return -1;
    }

    // Every part's counts laid out as its first slots (`total`: each
    // entry's rows), on one thread or over `tasks` ranges of entries.
    void lay_out(int64_t *total, Py_ssize_t tasks) noexcept {
        if (parts == 1) return place_alone(total);
        Py_ssize_t range_rows[vardex::max_parts];
        const int64_t entries = width;
        const auto range = [entries, tasks](Py_ssize_t r) {
            return vardex::part_start(entries, tasks, r);
        };
        vardex::run_tasks(tasks, [&](Py_ssize_t r) noexcept {
            range_rows[r] = sum_range(range(r), range(r + 1), total);
        });
        for (Py_ssize_t r = 0, start = 0; r < tasks; ++r) {
            const Py_ssize_t rows = range_rows[r];
            range_rows[r] = start;
            start += rows;
        }
        vardex::run_tasks(tasks, [&](Py_ssize_t r) noexcept {
            place_range(range(r), range(r + 1), range_rows[r], total);
        });
    }

    // The second read of every part, each task taking parts in turn with
    // its own line writer memory (`lines_entries` entries of `task_lines`
    // a task). False when the labels changed since the first read.
    bool scatter_all(Py_ssize_t tasks, int64_t *task_lines, size_t lines_entries,
                     int64_t *out) noexcept {
        std::atomic<bool> failed{false};
        std::atomic<Py_ssize_t> next_part{0};
        vardex::run_tasks(tasks, [&](Py_ssize_t t) noexcept {
            void *const lines = task_lines + (size_t)t * lines_entries;
            for (;;) {
                const Py_ssize_t p = next_part.fetch_add(1, std::memory_order_relaxed);
                if (p >= parts) return;
                if (!scatter(p, lines, out)) failed.store(true, std::memory_order_relaxed);
            }
        });
        return !failed.load(std::memory_order_relaxed);
    }
};

// Bucket b, staged in out[from, to), sorted in place (sort_staged_bucket)
// with its keys' counts straight into `count` (zeroed there: their pages are
// first touched by the thread that takes the bucket). `held` has room for
// the bucket's rows and `slot` for its 2^bits keys.
void sort_bucket(int64_t b, int bits, int64_t keys, int64_t from, int64_t to, int64_t *count,
                 int64_t *out, int64_t *held, int64_t *slot) noexcept {
    const int64_t width = std::min(int64_t(1) << bits, keys - (b << bits));
    vardex::sort_staged_bucket(out, from, to, bits, width, count + (b << bits), slot, held);
}

// Partitioned: each bucket's rows per key laid out from `bucket` (each
// bucket's rows, made into its first slot here; buckets + 1 entries), then
// every bucket sorted by whichever task takes it next. Each task holds a
// bucket's rows and slots; fewer tasks when the largest bucket would make
// their scratch larger than the sorter. False when that memory is short.
bool sort_buckets(int64_t *bucket, int64_t buckets, int bits, int64_t keys, Py_ssize_t n,
                  Py_ssize_t tasks, int64_t *count, int64_t *out) noexcept {
    int64_t most = 0, start = 0;
    for (int64_t b = 0; b < buckets; ++b) {
        const int64_t rows = bucket[b];
        most = std::max(most, rows);
        bucket[b] = start;
        start += rows;
    }
    bucket[buckets] = start;
    Py_ssize_t bucket_tasks = std::min<Py_ssize_t>(tasks, buckets);
    while (bucket_tasks > 1 && bucket_tasks * most > n) --bucket_tasks;
    const size_t held_entries = (size_t)most + ((size_t)1 << bits);
    std::unique_ptr<int64_t[], vardex::pymem_raw_free> held(static_cast<int64_t *>(
        PyMem_RawMalloc(sizeof(int64_t) * held_entries * (size_t)bucket_tasks)));
    if (!held) return false;
    std::atomic<int64_t> next_bucket{0};
    vardex::run_tasks(bucket_tasks, [&](Py_ssize_t t) noexcept {
        int64_t *mine = held.get() + (size_t)t * held_entries;
        for (;;) {
            const int64_t b = next_bucket.fetch_add(1, std::memory_order_relaxed);
            if (b >= buckets) return;
            sort_bucket(b, bits, keys, bucket[b], bucket[b + 1], count, out,
                        mine + ((size_t)1 << bits), mine);
        }
    });
    return true;
}

// Sorters of fewer rows (2 MiB) are written without line writers.
constexpr Py_ssize_t combine_rows = Py_ssize_t(1) << 18;

// The number of parts for n labels sorted with `width` tally entries a part.
Py_ssize_t groupsort_parts(Py_ssize_t n, int64_t width) noexcept {
    Py_ssize_t parts = vardex::split_parts(n, vardex::split_grain);
    while (parts > 1 && parts * width > most_tally_entries) parts /= 2;
    return parts;
}

// groupsort_indexer(index, ngroups) -> (sorter, counts)
//
// A stable counting sort of the labels -1..ngroups-1 (see parted_sort and
// sort_bucket); every label is range-checked in a first read.
PyObject *groupsort_indexer(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *names[] = {"index", "ngroups", nullptr};
    PyObject *index_obj, *ngroups_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:groupsort_indexer",
                                     const_cast<char **>(names), &index_obj, &ngroups_obj))
        return nullptr;
    Py_ssize_t ngroups = nonnegative_size(ngroups_obj, "groupsort_indexer", "ngroups");
    if (ngroups < 0) return nullptr;
    if (ngroups == PY_SSIZE_T_MAX) return PyErr_NoMemory();

    buffer_lease lease;
    int64_vector labels;
    if (vardex::acquire_int64_vector(index_obj, false, "groupsort_indexer", "index", lease,
                                     labels) < 0)
        return nullptr;
    const Py_ssize_t n = labels.length;

    // The counts come unwritten: every entry is written by the sort (a fresh
    // zeroed array of 10**7 groups faults in 4 KiB pages, one at a time).
    ref counts = ref::steal(new_int64_array(ngroups + 1));
    if (!counts) return nullptr;
    ref sorter = ref::steal(new_int64_array(n));
    if (!sorter) return nullptr;
    auto *count =
        static_cast<int64_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(counts.get())));
    auto *out =
        static_cast<int64_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(sorter.get())));
    const int64_t keys = (int64_t)ngroups + 1;
    const bool direct = keys <= direct_keys;
    const int bits = direct ? 0 : bucket_bits(n, keys);
    const int64_t buckets = direct ? 0 : (keys + (int64_t(1) << bits) - 1) >> bits;
    const int64_t width = direct ? keys : buckets;
    const Py_ssize_t parts =
        direct ? groupsort_parts(n, keys) : vardex::split_parts(n, vardex::split_grain);
    const Py_ssize_t tasks = parts > 1 ? std::min<Py_ssize_t>(parts, vardex::worker_threads()) : 1;
    // The parts' tables, line writer memory for each task, and the bucket starts
    // (partitioned). None needs zeroing: malloc's memory is reused from call
    // to call, where calloc's would be fresh pages, faulted one by one.
    // Line writers pay where a part holds many rows an entry, and the sorter
    // is larger than the caches: a small one is better left in them.
    const bool combine = n >= combine_rows && n / parts >= 16 * width;
    const size_t lines_entries =
        combine ? (vardex::line_writer<int64_t>::bytes_for(width) + 7) / sizeof(int64_t) : 0;
    const size_t entries = (size_t)(2 * parts * width) + (size_t)tasks * lines_entries +
                           (size_t)(direct ? 0 : buckets + 1);
    std::unique_ptr<int64_t, pymem_free> scratch(
        static_cast<int64_t *>(PyMem_Malloc(sizeof(int64_t) * entries)));
    if (!scratch) return PyErr_NoMemory();
    int64_t *task_lines = scratch.get() + 2 * parts * width;
    int64_t *bucket = task_lines + (size_t)tasks * lines_entries;
    parted_sort sort{labels,  n,    parts,   ngroups,       width,
                     !direct, bits, combine, scratch.get(), scratch.get() + parts * width,
                     {},      {}};

    Py_ssize_t bad_row;
    int64_t bad_label = 0;
    bool changed = false, no_memory = false;
    Py_BEGIN_ALLOW_THREADS;
    vardex::run_tasks(parts, [&](Py_ssize_t p) noexcept { sort.count(p, out); });
    bad_row = sort.first_bad(bad_label);
    if (bad_row < 0) {
        // Direct: each key's rows are the counts themselves.
        sort.lay_out(direct ? count : bucket, tasks);
        changed = !sort.scatter_all(tasks, task_lines, lines_entries, out);
    }
    if (bad_row < 0 && !changed && !direct)
        no_memory = !sort_buckets(bucket, buckets, bits, keys, n, tasks, count, out);
    Py_END_ALLOW_THREADS;
    if (no_memory) return PyErr_NoMemory();
    if (changed) {
        PyErr_SetString(PyExc_RuntimeError, "groupsort_indexer(): the labels changed while sorted");
        return nullptr;
    }
    if (bad_row >= 0) {
        PyErr_Format(PyExc_ValueError,
                     "groupsort_indexer(): label %lld at row %zd is outside -1..%zd",
                     (long long)bad_label, bad_row, ngroups - 1);
        return nullptr;
    }
    return PyTuple_Pack(2, sorter.get(), counts.get());
}

// ensure_platform_int(arr) -> arr when it already is an intp array, else a
// cast copy of it as intp (values converted as by astype).
PyObject *ensure_platform_int(PyObject *, PyObject *arr) noexcept {
    if (PyArray_Check(arr) && PyArray_TYPE(reinterpret_cast<PyArrayObject *>(arr)) == NPY_INTP) {
        Py_INCREF(arr);
        return arr;
    }
    PyArray_Descr *intp = PyArray_DescrFromType(NPY_INTP);
    if (!intp) return nullptr;
    return PyArray_FromAny(arr, intp, 0, 0, NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY, nullptr);
}

bool overlaps(const int64_vector &a, const int64_vector &b) {
    return spans_overlap(span_of(a.data, 1, &a.length, &a.stride, sizeof(int64_t)),
                         span_of(b.data, 1, &b.length, &b.stride, sizeof(int64_t)));
}

// The first position of indexer[begin, end) whose index lies outside
// -1..size-1, or -1; the index as read in `value`, which the message gives
// (read again, another thread may have changed it meanwhile).
Py_ssize_t first_bad_index(const int64_vector &indexer, Py_ssize_t begin, Py_ssize_t end,
                           Py_ssize_t size, int64_t &value) noexcept {
    for (Py_ssize_t k = begin; k < end; ++k) {
        const int64_t idx = indexer.get(k);
        if (idx < -1 || idx >= size) {
            value = idx;
            return k;
        }
    }
    return -1;
}

// out[begin, end) from the gather; false when an index has left -1..size-1
// since it was checked (another thread changed the indexer).
bool take_range(const int64_vector &source, const int64_vector &indexer, const int64_vector &out,
                int64_t fill, Py_ssize_t begin, Py_ssize_t end) noexcept {
    for (Py_ssize_t k = begin; k < end; ++k) {
        const int64_t idx = indexer.get(k);
        if (idx < -1 || idx >= source.length) return false;
        out.set(k, idx == -1 ? fill : source.get(idx));
    }
    return true;
}

// take_1d_int64_int64(values, indexer, out, fill_value) -> None
// out[k] = values[indexer[k]], or fill_value where indexer[k] == -1. Every
// index is checked before the first write, so a call refused for an index out
// of bounds writes nothing. Another thread may still rewrite the indexer after
// the check: the gather checks each index again as it uses it, and a call that
// meets one out of bounds raises with the entries gathered until then, in
// every part, written and the others as they were.
// Large calls check and gather in parts of consecutive k on the workers:
// every out[k] is written once, from inputs that no write can reach, so the
// result does not depend on the parts; the reported bad index is the first
// one whatever the parts.
PyObject *take_1d_int64_int64(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *names[] = {"values", "indexer", "out", "fill_value", nullptr};
    PyObject *values_obj, *indexer_obj, *out_obj, *fill_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:take_1d_int64_int64",
                                     const_cast<char **>(names), &values_obj, &indexer_obj,
                                     &out_obj, &fill_obj))
        return nullptr;
    const char *fn = "take_1d_int64_int64";
    buffer_lease values_lease, indexer_lease, out_lease;
    int64_vector values, indexer, out;
    if (vardex::acquire_int64_vector(values_obj, false, fn, "values", values_lease, values) < 0 ||
        vardex::acquire_int64_vector(indexer_obj, false, fn, "indexer", indexer_lease, indexer) <
            0 ||
        vardex::acquire_int64_vector(out_obj, true, fn, "out", out_lease, out) < 0)
        return nullptr;
    long long fill = PyLong_AsLongLong(fill_obj);
    if (fill == -1 && PyErr_Occurred()) return nullptr;

    const Py_ssize_t n = indexer.length;
    if (out.length < n) {
        PyErr_Format(PyExc_IndexError, "%s(): 'out' holds %zd entries, 'indexer' %zd", fn,
                     out.length, n);
        return nullptr;
    }
    // An `out` whose entries share bytes (a stride shorter than an entry)
    // is written in order by one thread: the last write wins as it always has.
    const Py_ssize_t parts =
        out.stride >= (Py_ssize_t)sizeof(int64_t) || out.stride <= -(Py_ssize_t)sizeof(int64_t)
            ? vardex::split_parts(n, vardex::split_grain)
            : 1;
    Py_ssize_t bad = -1;
    int64_t bad_index = 0;
    if (parts > 1) {
        Py_ssize_t first_bad[vardex::max_parts];
        int64_t bad_value[vardex::max_parts];
        vardex::run_tasks(parts, [&](Py_ssize_t p) noexcept {
            first_bad[p] =
                first_bad_index(indexer, vardex::part_start(n, parts, p),
                                vardex::part_start(n, parts, p + 1), values.length, bad_value[p]);
        });
        for (Py_ssize_t p = 0; p < parts && bad < 0; ++p)
            if ((bad = first_bad[p]) >= 0) bad_index = bad_value[p];
    } else {
        bad = first_bad_index(indexer, 0, n, values.length, bad_index);
    }
    if (bad >= 0) {
        PyErr_Format(PyExc_IndexError, "%s(): index %lld is out of bounds for size %zd", fn,
                     (long long)bad_index, values.length);
        return nullptr;
    }
    // Writing into memory that is still to be read would corrupt the result.
    std::unique_ptr<int64_t, pymem_free> copy;
    int64_vector source = values;
    if (overlaps(values, out) || overlaps(indexer, out)) {
        Py_ssize_t total = values.length + n;
        copy.reset(
            static_cast<int64_t *>(PyMem_Malloc(sizeof(int64_t) * (size_t)(total ? total : 1))));
        if (!copy) return PyErr_NoMemory();
        for (Py_ssize_t i = 0; i < values.length; ++i) copy.get()[i] = values.get(i);
        for (Py_ssize_t k = 0; k < n; ++k) copy.get()[values.length + k] = indexer.get(k);
        source = int64_vector{reinterpret_cast<char *>(copy.get()), values.length, sizeof(int64_t)};
        indexer =
            int64_vector{reinterpret_cast<char *>(copy.get() + values.length), n, sizeof(int64_t)};
    }
    // Without the lock another thread may change the indexer after it was
    // checked: every index is checked again as it is used.
    bool changed = false;
    Py_BEGIN_ALLOW_THREADS;
    if (parts > 1) {
        std::atomic<bool> failed{false};
        vardex::run_tasks(parts, [&](Py_ssize_t p) noexcept {
            if (!take_range(source, indexer, out, (int64_t)fill, vardex::part_start(n, parts, p),
                            vardex::part_start(n, parts, p + 1)))
                failed.store(true, std::memory_order_relaxed);
        });
        changed = failed.load(std::memory_order_relaxed);
    } else {
        changed = !take_range(source, indexer, out, (int64_t)fill, 0, n);
    }
    Py_END_ALLOW_THREADS;
    if (changed) {
        PyErr_SetString(PyExc_IndexError,
                        "take_1d_int64_int64(): the indexer changed while it was used");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef brenta_methods[] = {
    {"groupsort_indexer",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(groupsort_indexer)),
     METH_VARARGS | METH_KEYWORDS,
     "groupsort_indexer(index, ngroups) -> (sorter, counts)\n\n"
     "Stable counting sort of group labels -1..ngroups-1: sorter lists the rows\n"
     "labelled -1 first, then those of group 0, 1, ...; counts[0] counts the -1\n"
     "labels and counts[g + 1] those of group g."},
    {"ensure_platform_int", ensure_platform_int, METH_O,
     "ensure_platform_int(arr) -> arr as an intp array (arr itself when it is one)."},
    {"take_1d_int64_int64",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(take_1d_int64_int64)),
     METH_VARARGS | METH_KEYWORDS,
     "take_1d_int64_int64(values, indexer, out, fill_value) -> None\n\n"
     "out[k] = values[indexer[k]], or fill_value where indexer[k] is -1."},
    {nullptr, nullptr, 0, nullptr}};

int brenta_exec(PyObject *) noexcept {
    if (_import_array() < 0) return -1;
    return 0;
}

PyModuleDef_Slot brenta_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(brenta_exec)},
                                   {0, nullptr}};

PyModuleDef brenta_def = {PyModuleDef_HEAD_INIT,
                          "brenta",
                          "Grouping helpers of the factorized joins.",
                          0,
                          brenta_methods,
                          brenta_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_brenta() {
    return PyModuleDef_Init(&brenta_def);
}
