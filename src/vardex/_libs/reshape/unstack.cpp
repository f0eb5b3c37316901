// unstack: spreads long-form values into the caller's wide arrays under the
// control of a presence mask, one specialization per value type.
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <atomic>
#include <iterator>

#include "arguments.hpp"
#include "entry.hpp"
#include "family.hpp"
#include "generic_function.hpp"
#include "reshape.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::reshape {

namespace {

constexpr char unstack_doc[] =
    "\n    Transform long values to wide new_values.\n\n    Parameters\n    ----------\n"
    "    values : typed ndarray\n    mask : boolean ndarray\n    stride : int\n    length : int\n"
    "    width : int\n    new_values : typed ndarray\n        result array\n"
    "    new_mask : boolean ndarray\n        result mask\n    ";

// unstack selects by the element type of `values`. Its row: public name,
// code object's names, seven parameters all required, first line, deciding
// place, doc.
constexpr selection_place values_places[] = {place_over<unstack_value_types>("values", 0, 2)};
// clang-format off
constexpr family_row unstack_row = {"unstack", trace_lines::unstack_varnames, 7, 7,
                                    trace_lines::unstack, values_places, unstack_doc};
// clang-format on

struct unstack_call {
    typed_view values, mask, new_values, new_mask;
    Py_ssize_t stride, length, width;
};

// a * b, or false when it overflows.
bool product(Py_ssize_t a, Py_ssize_t b, Py_ssize_t &out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// The rows of the wide arrays cut into parts of consecutive rows, with the
// present cells that the mask held in each part when they were counted.
struct row_parts {
    Py_ssize_t parts = 1;
    Py_ssize_t present[max_parts];
    Py_ssize_t total = 0;

    Py_ssize_t first_row(const unstack_call &c, Py_ssize_t p) const noexcept {
        return part_start(c.length, parts, p);
    }
};

// Present cells of the mask in rows [begin, end).
Py_ssize_t count_present(const unstack_call &c, Py_ssize_t begin, Py_ssize_t end) noexcept {
    const strided<uint8_tag> mask(c.mask);
    Py_ssize_t present = 0;
    for (Py_ssize_t k = begin * c.width; k < end * c.width; ++k) present += mask[k] != 0;
    return present;
}

// The loop indexes nothing it has not checked: every array it will touch is
// compared with the extent the loop reaches, before the lock is released.
int check_extents(const unstack_call &c, row_parts &rows) noexcept {
    if (c.stride <= 0 || c.length <= 0 || c.width <= 0) return 0;  // the loop touches nothing
    Py_ssize_t cells, columns, work;
    if (!product(c.length, c.width, cells) || !product(c.stride, c.width, columns)) {
        PyErr_SetString(PyExc_OverflowError, "unstack: stride, length and width are too large");
        return -1;
    }
    if (c.mask.length() < cells) {
        raise_out_of_bounds(0);
        return -1;
    }
    if (!product(cells, c.stride, work)) work = PY_SSIZE_T_MAX;
    rows.parts = split_parts(work, split_grain);
    if (rows.parts > c.length) rows.parts = c.length;
    if (rows.parts > 1) {
        run_tasks(rows.parts, [&](Py_ssize_t p) noexcept {
            rows.present[p] = count_present(c, rows.first_row(c, p), rows.first_row(c, p + 1));
        });
    } else {
        rows.present[0] = count_present(c, 0, c.length);
    }
    for (Py_ssize_t p = 0; p < rows.parts; ++p) rows.total += rows.present[p];
    if (rows.total == 0) return 0;  // nothing is read from values or written
    if (c.values.shape[0] < rows.total || c.new_values.shape[0] < c.length ||
        c.new_mask.shape[0] < c.length) {
        raise_out_of_bounds(0);
        return -1;
    }
    if (c.values.shape[1] < c.stride || c.new_values.shape[1] < columns ||
        c.new_mask.shape[1] < columns) {
        raise_out_of_bounds(1);
        return -1;
    }
    return 0;
}

// Whether the written rows of a wide array are apart: no byte of row j's
// first `columns` cells lies in another row.
bool rows_apart(const typed_view &v, Py_ssize_t columns) noexcept {
    const Py_ssize_t s0 = v.strides[0] < 0 ? -v.strides[0] : v.strides[0];
    const Py_ssize_t s1 = v.strides[1] < 0 ? -v.strides[1] : v.strides[1];
    return s0 >= (columns - 1) * s1 + (Py_ssize_t)v.type->size;
}

// Parts of rows may be spread at once only when no write can reach what
// another part reads or writes: the wide arrays share no byte with the
// inputs or with each other, and their rows share none. Otherwise (new_mask
// over the mask, rows that overlap) one thread spreads them in order, and
// what an earlier write changes for a later read stays as it always was.
bool parts_independent(const unstack_call &c) noexcept {
    const Py_ssize_t columns = c.stride * c.width;
    return !views_overlap(c.new_values, c.values) && !views_overlap(c.new_values, c.mask) &&
           !views_overlap(c.new_mask, c.values) && !views_overlap(c.new_mask, c.mask) &&
           !views_overlap(c.new_values, c.new_mask) && rows_apart(c.new_values, columns) &&
           rows_apart(c.new_mask, columns);
}

// Copies a run of present cells. Long runs into 16-byte aligned memory bypass
// the cache: the wide array is written once and not read back here.
inline void copy_run(char *to, const char *from, size_t bytes) noexcept {
#ifdef __SSE2__
    if (bytes >= 1024 && (reinterpret_cast<uintptr_t>(to) & 15) == 0) {
        size_t k = 0;
        for (; k + 16 <= bytes; k += 16) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + k));
            _mm_stream_si128(reinterpret_cast<__m128i *>(to + k), chunk);
        }
        std::memcpy(to + k, from + k, bytes - k);
        return;
    }
#endif
    std::memcpy(to, from, bytes);
}

// True when none of the 8 mask bytes at `p` is 0.
inline bool all_present(const uint8_t *p) noexcept {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) == 0;
}

// For each value column i, the present cells of the mask in row-major order
// take the rows of `values` from 0 upward (offset - nulls counts the present
// cells before the current one): new_values[j, i*width + w] = values[offset -
// nulls, i] and new_mask[j, i*width + w] = 1. Cells whose mask byte is 0 are
// left as they were. The mask is read again as the loop goes, and it can
// change meanwhile (new_mask may share its memory, releasing an old object
// may run code, another thread may write): every row of `values` is checked
// before it is read; false when the mask asks for more rows than there are.
// It spreads rows [row_begin, row_end), whose first cell is preceded by
// `nulls_before` absent cells.
template <class Tag>
bool unstack_loop(const unstack_call &c, Py_ssize_t row_begin, Py_ssize_t row_end,
                  Py_ssize_t nulls_before) noexcept {
    using T = typename Tag::type;
    char *const values = c.values.data;
    char *const new_values = c.new_values.data;
    char *const new_mask = c.new_mask.data;
    const Py_ssize_t vs0 = c.values.strides[0], vs1 = c.values.strides[1];
    const Py_ssize_t ns0 = c.new_values.strides[0], ns1 = c.new_values.strides[1];
    const Py_ssize_t ms0 = c.new_mask.strides[0], ms1 = c.new_mask.strides[1];
    const strided<uint8_tag> mask(c.mask);
    const Py_ssize_t value_rows = c.values.shape[0];
    // Runs of present cells are block copies when every array is contiguous
    // along the direction the run walks.
    const bool blocks = !Tag::is_object && c.mask.strides[0] == 1 && vs0 == (Py_ssize_t)sizeof(T) &&
                        ns1 == (Py_ssize_t)sizeof(T) && ms1 == 1;
    for (Py_ssize_t i = 0; i < c.stride; ++i) {
        Py_ssize_t nulls = nulls_before;
        for (Py_ssize_t j = row_begin; j < row_end; ++j) {
            Py_ssize_t w = 0;
            if (blocks) {
                const uint8_t *row_mask =
                    reinterpret_cast<const uint8_t *>(c.mask.data) + j * c.width;
                char *to = new_values + j * ns0 + i * c.width * ns1;
                char *mask_to = new_mask + j * ms0 + i * c.width * ms1;
                const char *from = values + (j * c.width - nulls) * vs0 + i * vs1;
                while (w + 8 <= c.width && all_present(row_mask + w)) {
                    Py_ssize_t run = 8;  // extend the run 8 cells at a time, then copy once
                    while (w + run + 8 <= c.width && all_present(row_mask + w + run)) run += 8;
                    if (j * c.width + w - nulls + run > value_rows) return false;
                    copy_run(to + w * ns1, from + w * vs0, run * sizeof(T));
                    std::memset(mask_to + w * ms1, 1, run);
                    w += run;
                }
            }
            for (; w < c.width; ++w) {
                const Py_ssize_t offset = j * c.width + w;
                if (mask[offset] != 0) {
                    if (offset - nulls >= value_rows) return false;
                    const Py_ssize_t s = i * c.width + w;
                    const char *from = values + (offset - nulls) * vs0 + i * vs1;
                    char *to = new_values + j * ns0 + s * ns1;
                    if constexpr (Tag::is_object) {
                        PyObject *value, *old;
                        std::memcpy(&value, from, sizeof value);
                        std::memcpy(&old, to, sizeof old);
                        if (!value) value = Py_None;  // an empty slot reads as None
                        Py_INCREF(value);
                        std::memcpy(to, &value, sizeof value);
                        Py_XDECREF(old);  // last: releasing may run code
                    } else {
                        std::memcpy(to, from, sizeof(T));
                    }
                    new_mask[j * ms0 + s * ms1] = 1;
                } else {
                    ++nulls;
                }
            }
        }
    }
    return true;
}

// Large numeric calls spread parts of consecutive rows on the workers. Part
// p starts after the cells of the earlier parts, of which all but the
// present ones were absent: with the mask as counted, every part reads and
// writes what the whole loop would, so the result is the same for any split.
template <class Tag>
bool spread(const unstack_call &c, const row_parts &rows) noexcept {
    if (rows.parts <= 1 || !parts_independent(c)) return unstack_loop<Tag>(c, 0, c.length, 0);
    Py_ssize_t nulls_before[max_parts];
    Py_ssize_t present_before = 0;
    for (Py_ssize_t p = 0; p < rows.parts; ++p) {
        nulls_before[p] = rows.first_row(c, p) * c.width - present_before;
        present_before += rows.present[p];
    }
    std::atomic<bool> short_of_rows{false};
    run_tasks(rows.parts, [&](Py_ssize_t p) noexcept {
        if (!unstack_loop<Tag>(c, rows.first_row(c, p), rows.first_row(c, p + 1), nulls_before[p]))
            short_of_rows.store(true, std::memory_order_relaxed);
#ifdef __SSE2__
        _mm_sfence();  // the streamed stores are visible before the part is reported done
#endif
    });
    return !short_of_rows.load(std::memory_order_relaxed);
}

template <class Tag>
PyObject *unstack_impl(unstack_call &c) noexcept {
    row_parts rows;
    if (check_extents(c, rows) < 0) return fail_at("unstack", trace_lines::unstack_extents);
    // A mask without present cells asks for no write: the loop is not run, so
    // cells made present meanwhile by another thread cannot lead it past
    // wide arrays that were never checked.
    if (rows.total == 0) Py_RETURN_NONE;
    bool complete;
    if constexpr (Tag::is_object) {
        complete = unstack_loop<Tag>(c, 0, c.length, 0);
    } else {
        Py_BEGIN_ALLOW_THREADS;
        complete = spread<Tag>(c, rows);
#ifdef __SSE2__
        _mm_sfence();  // the streamed stores are visible before the lock is taken back
#endif
        Py_END_ALLOW_THREADS;
    }
    if (!complete) {
        PyErr_SetString(PyExc_RuntimeError,
                        "unstack: the mask changed while the values were spread");
        return fail_at("unstack", trace_lines::unstack_extents);
    }
    Py_RETURN_NONE;
}

template <const family_row &F, class Tag>
struct unstack_entry {
    static PyObject *call(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
        PyObject *a[F.parameters];
        if (parse_arguments(family_tables<F>::params, args, kwargs, a) < 0)
            return fail_at("unstack", trace_lines::unstack);
        unstack_call c;
        const element_info &values_type = element_info_of<Tag>;
        const element_info &byte_type = element_info_of<uint8_tag>;
        if (take_view(a[0], values_type, 2, true, c.values) < 0 ||
            take_view(a[1], byte_type, 1, true, c.mask) < 0)
            return fail_at("unstack", trace_lines::unstack);
        if (convert_ssize(a[2], c.stride) < 0 || convert_ssize(a[3], c.length) < 0 ||
            convert_ssize(a[4], c.width) < 0)
            return fail_at("unstack", trace_lines::unstack_sizes);
        if (take_view(a[5], values_type, 2, true, c.new_values) < 0 ||
            take_view(a[6], byte_type, 2, true, c.new_mask) < 0)
            return fail_at("unstack", trace_lines::unstack_results);
        return unstack_impl<Tag>(c);
    }
};

}  // namespace

int intern_unstack_names() noexcept {
    return intern_parameters<unstack_row>();
}

const family_def &unstack_family() {
    return family_of<unstack_row, unstack_entry, unstack_value_types>();
}

}  // namespace vardex::reshape
