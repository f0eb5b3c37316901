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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "buffer.hpp"
#include "byte_span.hpp"
#include "large_pages.hpp"
#include "ref.hpp"
#include "workers.hpp"

namespace {

using vardex::buffer_lease;
using vardex::int64_vector;
using vardex::ref;
using vardex::span_of;
using vardex::spans_overlap;

struct pymem_free {
    void operator()(void *p) const noexcept { PyMem_Free(p); }
};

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
constexpr uint64_t local_mask = (uint64_t(1) << local_bits) - 1;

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

// Each key's rows go to `out` through a line of eight slots that stays in
// the caches: once a line's last slot is filled it is written to memory
// whole, by a streaming store that does not first read the line it replaces
// (a plain store of a row to a slot not in the caches reads the whole line
// from memory first). A line at either end of a key's share, which holds
// slots of another key or part, is written slot by slot. `held` has eight
// slots a key, in lines of 64 bytes; `first` gets each key's first slot.
struct line_buffer {
    int64_t *held;
    int64_t *first;

    // Entries of scratch that a buffer of `width` keys takes, with room to
    // align its lines.
    static size_t entries(int64_t width) noexcept { return (size_t)(9 * width + 8); }

    static line_buffer within(int64_t *scratch, int64_t width) noexcept {
        const uintptr_t at = ((uintptr_t)scratch + 63) & ~(uintptr_t)63;
        int64_t *held = reinterpret_cast<int64_t *>(at);
        return {held, held + 8 * width};
    }
};

// Writes a line whole; `to` is aligned to 64 bytes unless `out` was not
// aligned to 8, which takes plain stores.
inline void stream_line(int64_t *to, const int64_t *line, bool aligned) noexcept {
#if defined(__SSE2__)
    if (!aligned) {
        std::memcpy(to, line, 64);
        return;
    }
    const __m128i *from = reinterpret_cast<const __m128i *>(line);
    __m128i *into = reinterpret_cast<__m128i *>(to);
    for (int j = 0; j < 4; ++j) _mm_stream_si128(into + j, _mm_load_si128(from + j));
#else
    (void)aligned;
    std::memcpy(to, line, 64);
#endif
}

inline void end_streaming() noexcept {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Places rows [from, to), in row order, each at next[k]++ for its key k =
// label + 1. Invariant: next[k] stays below stop[k], the slot after the
// key's share. The labels are read a second time: an exporter shared with
// another thread could change them, so every slot is checked before the
// write, and each key must end exactly at its stop. False when they changed.
template <class Read>
bool place_rows(const Read read, Py_ssize_t from, Py_ssize_t to, int64_t limit, int64_t width,
                int64_t *next, const int64_t *stop, const line_buffer &lines,
                int64_t *out) noexcept {
    // Slot s lies in slot (s + phase) & 7 of its line of memory.
    const bool aligned = (uintptr_t)out % sizeof(int64_t) == 0;
    const uint64_t phase = aligned ? ((uintptr_t)out / sizeof(int64_t)) & 7 : 0;
    std::memcpy(lines.first, next, sizeof(int64_t) * (size_t)width);
    bool changed = false;
    for (Py_ssize_t i = from; i < to; ++i) {
        const int64_t l = read(i);
        if (l < -1 || l >= limit) {
            changed = true;
            break;
        }
        const int64_t k = l + 1, s = next[k];
        if (s >= stop[k]) {
            changed = true;
            break;
        }
        next[k] = s + 1;
        int64_t *line = lines.held + 8 * k;
        const uint64_t at = ((uint64_t)s + phase) & 7;
        line[at] = i;
        if (at == 7) {
            if (s - 7 >= lines.first[k]) {
                stream_line(out + (s - 7), line, aligned);
            } else {
                for (int64_t t = lines.first[k]; t <= s; ++t) out[t] = line[((uint64_t)t + phase) & 7];
            }
        }
    }
    end_streaming();
    if (changed) return false;
    for (int64_t k = 0; k < width; ++k) {
        const int64_t e = next[k];
        if (e != stop[k]) return false;
        const int64_t *line = lines.held + 8 * k;
        for (int64_t t = std::max<int64_t>(lines.first[k], e - (int64_t)(((uint64_t)e + phase) & 7));
             t < e; ++t)
            out[t] = line[((uint64_t)t + phase) & 7];
    }
    return true;
}

// Counting sort in one scatter: counts[l + 1] = number of rows labelled l;
// the running sums of counts give each group's first sorter slot; rows are
// then placed in row order (place_rows), so each group lists its rows
// ascending (stable). `slot` holds 2 * keys entries and then a line buffer.
// False when the labels changed since they were counted.
bool sort_direct(const int64_vector &labels, int64_t keys, const int64_t *count, int64_t *out,
                 int64_t *slot) noexcept {
    int64_t *next = slot, *stop = slot + keys;
    int64_t start = 0;
    for (int64_t g = 0; g < keys; ++g) {
        next[g] = start;
        start += count[g];
        stop[g] = start;
    }
    const line_buffer lines = line_buffer::within(slot + 2 * keys, keys);
    if (labels.contiguous()) {
        const int64_t *lab = reinterpret_cast<const int64_t *>(labels.data);
        const auto read = [lab](Py_ssize_t i) { return lab[i]; };
        return place_rows(read, 0, labels.length, keys - 1, keys, next, stop, lines, out);
    }
    return place_rows(label_reader(labels), 0, labels.length, keys - 1, keys, next, stop, lines,
                      out);
}

// The bucket pass of the partitioned sort, for buckets taken in turn from
// `next` (by one thread or several), with `slot` (2^local_bits entries) as
// the scratch of the thread: each bucket's counts and slots stay in cache.
// The staged rows lie in `blocks` stretches of `rows` rows (one stretch on
// one thread); bucket b's rows of stretch k are stage[k * rows + s] for s in
// [at[b], at[b + 1]), at being start + k * (buckets + 1), and `bucket[b]`
// is its first sorter slot. A bucket gathers its rows stretch by stretch,
// so each group lists its rows ascending. It zeroes its own counts first
// (`count` comes unwritten): the pages of the counts are first touched
// here, in cache and by the thread that takes the bucket. Nothing writes the
// staged rows here, and they are read twice (the second time from the
// caches), so each bucket fills exactly its own slots.
void sort_buckets(std::atomic<int64_t> &next, int64_t keys, const int64_t *bucket,
                  int64_t buckets, int64_t blocks, const int64_t *start, Py_ssize_t rows,
                  const uint64_t *stage, int64_t *count, int64_t *out, int64_t *slot) noexcept {
    for (;;) {
        const int64_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= buckets) return;
        int64_t *local = count + (b << local_bits);
        const int64_t width = std::min(int64_t(1) << local_bits, keys - (b << local_bits));
        std::memset(local, 0, sizeof(int64_t) * (size_t)width);
        for (int64_t k = 0; k < blocks; ++k) {
            const int64_t *at = start + k * (buckets + 1);
            const uint64_t *mine = stage + k * rows;
            for (int64_t s = at[b]; s < at[b + 1]; ++s) ++local[mine[s] & local_mask];
        }
        int64_t at_slot = bucket[b];
        for (int64_t g = 0; g < width; ++g) {
            slot[g] = at_slot;
            at_slot += local[g];
        }
        for (int64_t k = 0; k < blocks; ++k) {
            const int64_t *at = start + k * (buckets + 1);
            const uint64_t *mine = stage + k * rows;
            for (int64_t s = at[b]; s < at[b + 1]; ++s)
                out[slot[mine[s] & local_mask]++] = (int64_t)(mine[s] >> local_bits);
        }
    }
}

// Stages rows [from, to) bucket by bucket, row order kept: a row of bucket b
// goes to stage[next[b]++], which must stay below at[b + 1], and every
// bucket's share must be filled. False when the labels changed since they
// were counted (a label outside, a share overflowed or not filled).
bool stage_rows(const int64_vector &labels, Py_ssize_t from, Py_ssize_t to, int64_t limit,
                const int64_t *at, int64_t *next, int64_t buckets, uint64_t *stage) noexcept {
    const label_reader read(labels);
    for (Py_ssize_t i = from; i < to; ++i) {
        const int64_t l = read(i);
        if (l < -1 || l >= limit) return false;
        const uint64_t key = (uint64_t)(l + 1);
        const int64_t b = (int64_t)(key >> local_bits);
        if (next[b] >= at[b + 1]) return false;
        stage[next[b]++] = ((uint64_t)i << local_bits) | (key & local_mask);
    }
    for (int64_t b = 0; b < buckets; ++b)
        if (next[b] != at[b + 1]) return false;
    return true;
}

// Counting sort of many groups in two cache-friendly passes. Key l + 1 falls
// in bucket (l + 1) >> local_bits; `bucket[b]` is the first row of bucket b
// in label order. The rows are first partitioned by bucket, row order kept,
// into `staging` (row above the key's low bits); then each bucket is counted
// and scattered on its own, so its counts and slots stay in the caches.
// Invariant of the partition: cursor[b] stays below bucket[b + 1]. False when
// the labels changed since they were counted per bucket.
bool sort_partitioned(const int64_vector &labels, int64_t keys, const int64_t *bucket,
                      int64_t buckets, int64_t *cursor, uint64_t *staging, int64_t *count,
                      int64_t *out, int64_t *slot) noexcept {
    std::memcpy(cursor, bucket, sizeof(int64_t) * (size_t)buckets);
    if (!stage_rows(labels, 0, labels.length, keys - 1, bucket, cursor, buckets, staging))
        return false;
    std::atomic<int64_t> next{0};
    sort_buckets(next, keys, bucket, buckets, 1, bucket, 0, staging, count, out, slot);
    return true;
}

// ---- the same sort in parts, on the workers ---------------------------------------
//
// Few groups (direct): the rows are cut into parts of consecutive rows. Each
// part counts its own rows per key; the counts give each part its first slot
// in every key, after the rows of the parts before it, so each part places
// its rows where the one-thread sort puts them.
//
// Many groups (partitioned, blocked_sort): the rows are cut into blocks of
// consecutive rows, small enough to stay in the caches; each block counts its
// rows per bucket and at once stages them, bucket by bucket, in its own
// stretch of the staged rows, so its labels are read from memory once. Each
// bucket then gathers its rows from every block, blocks in row order, and is
// sorted on its own, any thread taking the next one.
//
// Either way each group lists its rows ascending: the results are those of
// the one-thread sort, for any number of parts or threads.

// Parts of at least this many labels: calls of fewer than 2**18 labels stay on
// the calling thread (the pool's measured threshold).
constexpr Py_ssize_t groupsort_grain = 1 << 17;
// Per-part counts of at most this many entries in all, so that the direct
// sort of many keys keeps its scratch small: fewer parts rather than more.
constexpr int64_t most_tally_entries = int64_t(1) << 20;

struct parted_sort {
    const int64_vector &labels;
    Py_ssize_t n, parts;
    int64_t limit;  // ngroups: labels run -1..limit-1
    int64_t width;  // tally entries of a part: one per key
    int64_t *cursor;  // parts x width: counts, then each part's next slot
    int64_t *end;     // parts x width: the slot after each part's last
    Py_ssize_t bad[vardex::max_parts];
    int64_t bad_label[vardex::max_parts];

    Py_ssize_t first(Py_ssize_t p) const { return vardex::part_start(n, parts, p); }

    // First read of part p: its counts, or the first row whose label lies outside.
    // The part also first touches the pages of its own stretch of `out`,
    // which the scatter writes (from every part) later: the page faults of
    // the fresh sorter are then taken by all threads evenly, rather than by
    // whichever parts' scattered writes reach a page first, waiting on each
    // other. Its own rows of the tables come unwritten and are first
    // touched here too, on the part's thread.
    void count(Py_ssize_t p, int64_t *out) noexcept {
        for (Py_ssize_t i = first(p); i < first(p + 1); i += 4096 / sizeof(int64_t)) out[i] = 0;
        std::memset(cursor + p * width, 0, sizeof(int64_t) * (size_t)width);
        std::memset(end + p * width, 0, sizeof(int64_t) * (size_t)width);
        bad[p] = tally_labels(label_reader(labels), first(p), first(p + 1), limit, 0,
                              cursor + p * width, bad_label[p]);
    }

    // The parts' counts as first slots, entry by entry, parts in row order
    // within each entry, in two passes over ranges of entries that threads
    // take apart. First each entry's rows, in `total`, and the range's sum:
    int64_t sum_range(int64_t from, int64_t to, int64_t *total) const noexcept {
        std::memcpy(total + from, cursor + from, sizeof(int64_t) * (size_t)(to - from));
        for (Py_ssize_t p = 1; p < parts; ++p)
            for (int64_t k = from; k < to; ++k) total[k] += cursor[p * width + k];
        int64_t rows = 0;
        for (int64_t k = from; k < to; ++k) rows += total[k];
        return rows;
    }

    // Then the slots, `start` being the first of entry `from`. The tables
    // are walked part by part, in memory order: the last part's row of `end`
    // holds each entry's next slot meanwhile, and ends as that part's own.
    void place_range(int64_t from, int64_t to, int64_t start, const int64_t *total) noexcept {
        int64_t *at = end + (parts - 1) * width;
        for (int64_t k = from; k < to; ++k) {
            at[k] = start;
            start += total[k];
        }
        for (Py_ssize_t p = 0; p < parts; ++p) {
            int64_t *next = cursor + p * width, *stop = end + p * width;
            for (int64_t k = from; k < to; ++k) {
                const int64_t c = next[k];
                next[k] = at[k];
                at[k] += c;
                stop[k] = at[k];
            }
        }
    }

    // Second read of part p: each row to its part's next slot of its key
    // (place_rows, with the line buffer of the thread that runs it). False
    // when the labels changed since the first read.
    bool scatter(Py_ssize_t p, const line_buffer &lines, int64_t *out) noexcept {
        return place_rows(label_reader(labels), first(p), first(p + 1), limit, width, cursor + p * width,
                          end + p * width, lines, out);
    }
};

// Blocks of this many labels (512 KiB, so that the second read comes from
// the caches), or more where the blocks' tables would hold more than
// most_block_entries entries. Block sizes come from the input's size alone.
constexpr Py_ssize_t block_rows = Py_ssize_t(1) << 16;
constexpr int64_t most_block_entries = int64_t(1) << 22;

struct blocked_sort {
    const int64_vector &labels;
    Py_ssize_t n, rows;  // rows: a block's labels (fewer in the last block)
    int64_t blocks, buckets, limit;  // limit: ngroups, labels run -1..limit-1
    // blocks x (buckets + 1), zeroed: the first staged row of each bucket in
    // the block's stretch, and then the block's rows.
    int64_t *start;
    int64_t *cursor;  // blocks x buckets: each bucket's next staged row
    int64_t *bad;  // per block: the first row whose label lies outside, or -1
    int64_t *bad_label;

    static Py_ssize_t rows_of_a_block(Py_ssize_t n, int64_t buckets) noexcept {
        const Py_ssize_t least = (Py_ssize_t)((n / most_block_entries + 1) * (buckets + 1));
        return std::max(block_rows, least);
    }

    Py_ssize_t first(int64_t k) const noexcept { return std::min<Py_ssize_t>(n, k * rows); }

    // Block k: counts its rows per bucket (stopping at a label outside), then
    // stages them into stage[first(k) ...], bucket by bucket in row order.
    // False when the labels changed between the two reads: a label outside,
    // a staged row past its bucket's share, a share not filled.
    bool stage_block(int64_t k, uint64_t *stage) noexcept {
        int64_t *at = start + k * (buckets + 1);
        int64_t *next = cursor + k * buckets;
        const Py_ssize_t from = first(k), to = first(k + 1);
        bad[k] = tally_labels(label_reader(labels), from, to, limit, local_bits, at + 1, bad_label[k]);
        if (bad[k] >= 0) return true;
        for (int64_t b = 0; b < buckets; ++b) {
            at[b + 1] += at[b];
            next[b] = at[b];
        }
        return stage_rows(labels, from, to, limit, at, next, buckets, stage + from);
    }

    // bucket[b]: the first sorter slot of bucket b, from the blocks' shares.
    void place(int64_t *bucket) const noexcept {
        for (int64_t k = 0; k < blocks; ++k) {
            const int64_t *at = start + k * (buckets + 1);
            for (int64_t b = 0; b < buckets; ++b) bucket[b + 1] += at[b + 1] - at[b];
        }
        for (int64_t b = 0; b < buckets; ++b) bucket[b + 1] += bucket[b];
    }

    // The buckets, sorted by sort_buckets over the blocks' stretches.
    void sort(std::atomic<int64_t> &next, int64_t keys, const int64_t *bucket,
              const uint64_t *stage, int64_t *count, int64_t *out, int64_t *slot) const noexcept {
        sort_buckets(next, keys, bucket, buckets, blocks, start, rows, stage, count, out, slot);
    }
};

// The number of parts for n labels sorted with `width` tally entries a part.
Py_ssize_t groupsort_parts(Py_ssize_t n, int64_t width) noexcept {
    Py_ssize_t parts = vardex::split_parts(n, groupsort_grain);
    while (parts > 1 && parts * width > most_tally_entries) parts /= 2;
    return parts;
}

// groupsort_indexer(index, ngroups) -> (sorter, counts)
//
// A stable counting sort of the labels -1..ngroups-1 (see sort_direct and
// sort_partitioned); every label is range-checked in a first read.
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
    auto *count = static_cast<int64_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(counts.get())));
    auto *out = static_cast<int64_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(sorter.get())));
    const int64_t keys = (int64_t)ngroups + 1;
    const bool direct = keys <= direct_keys;
    const int64_t buckets = direct ? 0 : (keys + (int64_t)local_mask) >> local_bits;
    // Direct: each key's next slot and stop, and a line buffer. Partitioned: the bucket starts and cursors,
    // the slots of one bucket, and the staged rows.
    const size_t slots = direct ? (size_t)(2 * keys) + line_buffer::entries(keys)
                                : (size_t)(2 * buckets + 1) + (local_mask + 1);
    std::unique_ptr<int64_t, pymem_free> slot(
        static_cast<int64_t *>(PyMem_Calloc(slots, sizeof(int64_t))));
    std::unique_ptr<uint64_t, pymem_free> staging(
        direct ? nullptr : static_cast<uint64_t *>(PyMem_Malloc(sizeof(uint64_t) * (size_t)(n ? n : 1))));
    if (!slot || (!direct && !staging)) return PyErr_NoMemory();
    if (!direct) vardex::prefer_large_pages(staging.get(), sizeof(uint64_t) * (size_t)n);
    int64_t *bucket = slot.get(), *cursor = bucket + buckets + 1, *local_slot = cursor + buckets;

    const int64_t limit = ngroups;
    Py_ssize_t bad_row = -1;
    int64_t bad_label = 0;
    bool changed = false;
    const Py_ssize_t parts = direct ? groupsort_parts(n, keys) : vardex::split_parts(n, groupsort_grain);
    if (parts > 1 && direct) {
        std::unique_ptr<int64_t, pymem_free> scratch(
            static_cast<int64_t *>(PyMem_Malloc(sizeof(int64_t) * (size_t)(2 * parts * keys))));
        const Py_ssize_t tasks = std::min<Py_ssize_t>(parts, vardex::worker_threads());
        std::unique_ptr<int64_t, pymem_free> task_lines(static_cast<int64_t *>(
            PyMem_Malloc(sizeof(int64_t) * line_buffer::entries(keys) * (size_t)tasks)));
        if (!scratch || !task_lines) return PyErr_NoMemory();
        parted_sort sort{labels, n, parts, limit, keys, scratch.get(), scratch.get() + parts * keys,
                         {}, {}};
        Py_BEGIN_ALLOW_THREADS;
        vardex::run_tasks(parts, [&](Py_ssize_t p) noexcept { sort.count(p, out); });
        for (Py_ssize_t p = 0; p < parts && bad_row < 0; ++p) {
            bad_row = sort.bad[p];
            bad_label = sort.bad_label[p];
        }
        if (bad_row < 0) {
            Py_ssize_t range_rows[vardex::max_parts];
            const auto range = [keys, tasks](Py_ssize_t r) { return vardex::part_start(keys, tasks, r); };
            vardex::run_tasks(tasks, [&](Py_ssize_t r) noexcept {
                range_rows[r] = sort.sum_range(range(r), range(r + 1), count);
            });
            for (Py_ssize_t r = 0, start = 0; r < tasks; ++r) {
                const Py_ssize_t rows = range_rows[r];
                range_rows[r] = start;
                start += rows;
            }
            vardex::run_tasks(tasks, [&](Py_ssize_t r) noexcept {
                sort.place_range(range(r), range(r + 1), range_rows[r], count);
            });
            // Each task takes parts in turn, with its own line buffer.
            std::atomic<bool> failed{false};
            std::atomic<Py_ssize_t> next_part{0};
            vardex::run_tasks(tasks, [&](Py_ssize_t t) noexcept {
                const line_buffer lines = line_buffer::within(
                    task_lines.get() + (size_t)t * line_buffer::entries(keys), keys);
                for (;;) {
                    const Py_ssize_t p = next_part.fetch_add(1, std::memory_order_relaxed);
                    if (p >= parts) return;
                    if (!sort.scatter(p, lines, out)) failed.store(true, std::memory_order_relaxed);
                }
            });
            changed = failed.load(std::memory_order_relaxed);
        }
        Py_END_ALLOW_THREADS;
    } else if (parts > 1) {
        // Each block's table, cursors and verdict; each bucket task its own slots.
        const Py_ssize_t rows = blocked_sort::rows_of_a_block(n, buckets);
        const int64_t blocks = (n + rows - 1) / rows;
        const int64_t tasks = std::min<int64_t>(vardex::worker_threads(), buckets);
        const size_t entries = (size_t)(blocks * (2 * buckets + 3) + (tasks << local_bits));
        std::unique_ptr<int64_t, pymem_free> scratch(
            static_cast<int64_t *>(PyMem_Calloc(entries, sizeof(int64_t))));
        if (!scratch) return PyErr_NoMemory();
        int64_t *table = scratch.get();
        blocked_sort sort{labels, n, rows, blocks, buckets, limit, table,
                          table + blocks * (buckets + 1),
                          table + blocks * (2 * buckets + 1),
                          table + blocks * (2 * buckets + 2)};
        int64_t *task_slots = table + blocks * (2 * buckets + 3);
        uint64_t *stage = staging.get();
        Py_BEGIN_ALLOW_THREADS;
        std::atomic<bool> failed{false};
        vardex::run_tasks(blocks, [&](Py_ssize_t k) noexcept {
            if (!sort.stage_block(k, stage)) failed.store(true, std::memory_order_relaxed);
        });
        for (int64_t k = 0; k < blocks && bad_row < 0; ++k) {
            bad_row = sort.bad[k];
            bad_label = sort.bad_label[k];
        }
        changed = bad_row < 0 && failed.load(std::memory_order_relaxed);
        if (bad_row < 0 && !changed) {
            sort.place(bucket);
            std::atomic<int64_t> next{0};
            vardex::run_tasks(tasks, [&](Py_ssize_t t) noexcept {
                sort.sort(next, keys, bucket, stage, count, out, task_slots + (t << local_bits));
            });
        }
        Py_END_ALLOW_THREADS;
    } else {
        Py_BEGIN_ALLOW_THREADS;
        // The first read counts per key (direct) or per bucket of keys.
        int64_t *tally = direct ? count : bucket + 1;
        if (direct) std::memset(count, 0, sizeof(int64_t) * (size_t)keys);
        const int shift = direct ? 0 : local_bits;
        if (labels.contiguous()) {
            const int64_t *lab = reinterpret_cast<const int64_t *>(labels.data);
            const auto read = [lab](Py_ssize_t i) { return lab[i]; };
            bad_row = tally_labels(read, 0, n, limit, shift, tally, bad_label);
        } else {
            bad_row = tally_labels(label_reader(labels), 0, n, limit, shift, tally, bad_label);
        }
        if (bad_row < 0) {
            if (direct) {
                changed = !sort_direct(labels, keys, count, out, slot.get());
            } else {
                for (int64_t b = 0; b < buckets; ++b) bucket[b + 1] += bucket[b];
                changed = !sort_partitioned(labels, keys, bucket, buckets, cursor, staging.get(),
                                            count, out, local_slot);
            }
        }
        Py_END_ALLOW_THREADS;
    }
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

// Parts of at least this many indices go to the workers, so calls of fewer
// than 2**18 indices stay on the calling thread: handing parts over costs
// tens to hundreds of microseconds on a busy machine (measured on 8 cores
// with random indices, speed of 8 threads against 1: 0.45x at 2**16, 0.66x
// at 2**17, 1.6x at 2**18 and 2-3x from 2**19 on).
constexpr Py_ssize_t take_grain = 1 << 17;

// The first index of indexer[begin, end) outside -1..size-1, or -1.
Py_ssize_t first_bad_index(const int64_vector &indexer, Py_ssize_t begin, Py_ssize_t end,
                           Py_ssize_t size) noexcept {
    for (Py_ssize_t k = begin; k < end; ++k) {
        const int64_t idx = indexer.get(k);
        if (idx < -1 || idx >= size) return k;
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
// index is checked before the first write, so a failed call changes nothing.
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
            ? vardex::split_parts(n, take_grain)
            : 1;
    Py_ssize_t bad = -1;
    if (parts > 1) {
        Py_ssize_t first_bad[vardex::max_parts];
        vardex::run_tasks(parts, [&](Py_ssize_t p) noexcept {
            first_bad[p] = first_bad_index(indexer, vardex::part_start(n, parts, p),
                                           vardex::part_start(n, parts, p + 1), values.length);
        });
        for (Py_ssize_t p = 0; p < parts && bad < 0; ++p) bad = first_bad[p];
    } else {
        bad = first_bad_index(indexer, 0, n, values.length);
    }
    if (bad >= 0) {
        PyErr_Format(PyExc_IndexError, "%s(): index %lld is out of bounds for size %zd", fn,
                     (long long)indexer.get(bad), values.length);
        return nullptr;
    }
    // Writing into memory that is still to be read would corrupt the result.
    std::unique_ptr<int64_t, pymem_free> copy;
    int64_vector source = values;
    if (overlaps(values, out) || overlaps(indexer, out)) {
        Py_ssize_t total = values.length + n;
        copy.reset(static_cast<int64_t *>(PyMem_Malloc(sizeof(int64_t) * (size_t)(total ? total : 1))));
        if (!copy) return PyErr_NoMemory();
        for (Py_ssize_t i = 0; i < values.length; ++i) copy.get()[i] = values.get(i);
        for (Py_ssize_t k = 0; k < n; ++k) copy.get()[values.length + k] = indexer.get(k);
        source = int64_vector{reinterpret_cast<char *>(copy.get()), values.length, sizeof(int64_t)};
        indexer = int64_vector{reinterpret_cast<char *>(copy.get() + values.length), n,
                               sizeof(int64_t)};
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
        PyErr_SetString(PyExc_IndexError, "take_1d_int64_int64(): the indexer changed while it was used");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef brenta_methods[] = {
    {"groupsort_indexer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(groupsort_indexer)),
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

PyModuleDef brenta_def = {PyModuleDef_HEAD_INIT, "brenta",
                          "Grouping helpers of the factorized joins.", 0, brenta_methods,
                          brenta_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_brenta() { return PyModuleDef_Init(&brenta_def); }
