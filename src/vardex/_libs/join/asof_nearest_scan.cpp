// The plain nearest join in one pass (asof_join_nearest without its calls):
// both matches of every row and the nearer of them, over contiguous keys in
// order, with the choice of four rows at a time in AVX2 where the machine
// has it.
//
// Map of the file:
//   nearest_scan         upper_bounds (the backward scan's lanes give each
//                        row's hi), then the choice of each row: common, the
//                        case of most rows, else long_way; choose row by row
//                        or choose_avx2 four at a time (choose_any picks); by
//                        blocks in run_rows, or the lanes choosing as each
//                        row ends (run_part); large inputs in parts (run)
//   nearest_in_one_pass  whether the one pass may run, then the scan; the
//                        table of one per key type at the end
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <type_traits>

#include "asof.hpp"
#include "asof_families.hpp"
#include "asof_nearest.hpp"
#include "asof_scan_steps.hpp"
#include "asof_sorted_scan.hpp"
#include "branchless.hpp"
#include "contract.hpp"
#include "direction_tests.hpp"
#include "key_order.hpp"
#include "lanes.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join {

namespace {

// Both matches of every row and the nearer of them, over keys in order.
// There the backward and forward scans stop where two bounds of the left key
// among the right keys put them: lo, the first right row whose key is not
// below it, and hi, the first whose key is above it. With exact matches the
// backward match is hi - 1 and the forward one lo; without them lo - 1 and
// hi; a bound at the end means no match. The rows go in blocks that stay in
// cache: the lanes of the backward scan with exact matches give hi for each
// row of a block (as hi - 1, in the right indexer), then one pass over the
// block writes the nearer match; lo is hi unless the key before hi equals
// the left key. With exact matches and no tolerance, the lanes choose as
// each row ends instead (run_part), and only rows with infinite keys take
// the blocks. In order, distances are those of ordered_distance: exact for
// integer keys, the rounded IEEE difference (which can overflow to inf) for
// floating ones.
template <class Tag, bool Exact>
struct nearest_scan {
    using T = typename Tag::type;
    static constexpr bool real = ordered_distance<Tag>::real;
    using D = typename ordered_distance<Tag>::D;
    static constexpr Py_ssize_t block = (Py_ssize_t)1 << 13;
    strided<Tag, true> left, right;
    strided<int64_tag, true> lidx, ridx;
    Py_ssize_t right_size;  // at least 1
    bool tolerance_applies;
    bool drops_all;  // a negative tolerance of integer keys
    D limit;
    // Set when the keys are not yet known to be in order: run() then tests
    // them as it goes, and is false when they are not.
    std::atomic<bool> *disorder = nullptr;

    static D distance(T later, T earlier) noexcept {
        return ordered_distance<Tag>::of(later, earlier);
    }

    // Whether a match at distance d is dropped (a NaN distance never is).
    bool far(D d) const noexcept {
        if constexpr (real)
            return d > limit;
        else
            return drops_all | (d > limit);
    }

    // hi - 1 of rows [first, last) into the right indexer, the scan starting
    // at right row `start`.
    void upper_bounds(Py_ssize_t first, Py_ssize_t last, Py_ssize_t start) const noexcept {
        const Py_ssize_t rows = last - first;
        if (rows >= 1024) {
            using lanes = sorted_scan<Tag, true, not_after<T>>;
            const lanes scan{left.part(first, rows),
                             right,
                             lidx.part(first, rows),
                             ridx.part(first, rows),
                             rows,
                             right_size,
                             not_after<T>{},
                             false,
                             {},
                             first,
                             false};
            if (scan.run(start)) return;
        }
        for (Py_ssize_t i = first; i < last; ++i) {
            start = scan_up(right, start, right_size, left[i], not_after<T>{});
            ridx.set(i, start - 1);
        }
    }

    // The nearer match of a row from its bounds (any row).
    int64_t nearer(T key, Py_ssize_t lo, Py_ssize_t hi) const noexcept {
        const Py_ssize_t after_b = Exact ? hi : lo, at_f = Exact ? lo : hi;
        int64_t b = after_b - 1;
        int64_t f = pick_value<int64_t>(at_f < right_size, at_f, -1);
        // Read where a match exists; the distance of a missing one decides nothing.
        const D bd = distance(key, right[after_b - (after_b > 0)]);
        const D fd = distance(right[at_f - (at_f == right_size)], key);
        if (tolerance_applies) {
            b = pick_value<int64_t>(far(bd), -1, b);
            f = pick_value<int64_t>((f != -1) & far(fd), -1, f);
        }
        // The backward match when there is no forward one, or it is no
        // farther; a NaN distance compares false and gives the forward one.
        const long take_b = (b != -1) & ((f == -1) | (bd <= fd));
        return pick_value<int64_t>(take_b, b, f);
    }

    // lo where the key at hi - 1 equals the left key: the start of that run
    // of equal keys, found by steps that double, then a binary search.
    Py_ssize_t run_start(T key, Py_ssize_t hi) const noexcept {
        Py_ssize_t equal = hi - 1, step = 1;  // right[equal] == key
        while (equal - step >= 0 && !(right[equal - step] < key)) {
            equal -= step;
            step *= 2;
        }
        Py_ssize_t lo = std::max<Py_ssize_t>(equal - step + 1, 0);
        while (lo < equal) {
            const Py_ssize_t mid = lo + (equal - lo) / 2;
            if (right[mid] < key)
                lo = mid + 1;
            else
                equal = mid;
        }
        return lo;
    }

    // The common case of a row: right keys on both sides, at hi - 1 and hi,
    // the match at hi - 1 no farther than the key at lo, and no NaN
    // distance; the choice is then one comparison. With exact matches that
    // holds even where the key at hi - 1 equals the left key: the backward
    // match is at distance 0, which the forward one at lo only ties (NaN,
    // between equal infinities, is not the common case); without them, lo must
    // be found there. Sets `on` to whether the row is the common case.
    template <bool Tolerance>
    __attribute__((always_inline)) int64_t common(T key, Py_ssize_t hi, bool &on) const noexcept {
        const Py_ssize_t back = hi - (hi > 0), ahead = hi - (hi == right_size);
        const T before_key = right[back], after_key = right[ahead];
        const D bd = distance(key, before_key), fd = distance(after_key, key);
        on = (hi > 0) & (hi < right_size) & (Exact | (before_key < key));
        if constexpr (real) on &= bd == bd;
        if constexpr (Tolerance) {
            const bool b_far = far(bd), f_far = far(fd);
            return (!b_far && (f_far || bd <= fd)) ? hi - 1 : (f_far ? -1 : hi);
        } else {
            return hi - (bd <= fd);
        }
    }

    // The nearer match of a row that is not the common case.
    int64_t long_way(T key, Py_ssize_t hi) const noexcept {
        const Py_ssize_t lo = hi > 0 && !(right[hi - 1] < key) ? run_start(key, hi) : hi;
        return nearer(key, lo, hi);
    }

    // The nearer match of rows [first, last), whose hi - 1 is in the right
    // indexer, one by one.
    template <bool Tolerance>
    void choose(Py_ssize_t first, Py_ssize_t last) const noexcept {
        for (Py_ssize_t i = first; i < last; ++i) {
            const T key = left[i];
            const Py_ssize_t hi = ridx[i] + 1;
            bool on;
            const int64_t match = common<Tolerance>(key, hi, on);
            ridx.set(i, on ? match : long_way(key, hi));
        }
    }

#if defined(__x86_64__)
    // The same four rows at a time for 8-byte keys: the rows of a four that
    // are not the common case are kept (as hi - 1) and then go the long way.
    template <bool Tolerance>
    __attribute__((target("avx2"))) void choose_avx2(Py_ssize_t first,
                                                     Py_ssize_t last) const noexcept {
        static_assert(sizeof(T) == 8);
        const __m256i one = _mm256_set1_epi64x(1), zero = _mm256_setzero_si256();
        const __m256i size = _mm256_set1_epi64x(right_size);
        const __m256i sign = _mm256_set1_epi64x(INT64_MIN);
        // The keys at hi - 1 and hi of a row are neighbours: one 16-byte load
        // from hi - 1, kept inside the keys, reads both (a gather of each
        // would cost several times as much). Rows with hi at either end are
        // not the common case, whatever pair they read.
        const Py_ssize_t last_pair = right_size - 2;
        auto pair = [&](Py_ssize_t row) {
            Py_ssize_t at = ridx[row];
            at = at < 0 ? 0 : at;
            at = at > last_pair ? last_pair : at;
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(right.at(at)));
        };
        Py_ssize_t i = first;
        for (; right_size >= 2 && i + 4 <= last; i += 4) {
            const __m256i before =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ridx.at(i)));
            const __m256i hi = _mm256_add_epi64(before, one);
            const __m256i has_before = _mm256_cmpgt_epi64(hi, zero);
            const __m256i has_after = _mm256_cmpgt_epi64(size, hi);
            const __m256i low =
                _mm256_inserti128_si256(_mm256_castsi128_si256(pair(i)), pair(i + 1), 1);
            const __m256i high =
                _mm256_inserti128_si256(_mm256_castsi128_si256(pair(i + 2)), pair(i + 3), 1);
            // [b0 b2 | b1 b3] and [f0 f2 | f1 f3], put in row order.
            const __m256i rb_bits =
                _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(low, high), 0xD8);
            const __m256i rf_bits =
                _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(low, high), 0xD8);
            __m256i on = _mm256_and_si256(has_before, has_after);
            __m256i choose_back, b_far, f_far;  // lanes of all ones or zeros
            if constexpr (real) {
                const __m256d key = _mm256_loadu_pd(reinterpret_cast<const double *>(left.at(i)));
                const __m256d rb = _mm256_castsi256_pd(rb_bits), rf = _mm256_castsi256_pd(rf_bits);
                const __m256d bd = _mm256_sub_pd(key, rb), fd = _mm256_sub_pd(rf, key);
                on = _mm256_and_si256(on, _mm256_castpd_si256(_mm256_cmp_pd(bd, bd, _CMP_EQ_OQ)));
                if constexpr (!Exact)
                    on = _mm256_and_si256(on,
                                          _mm256_castpd_si256(_mm256_cmp_pd(rb, key, _CMP_LT_OQ)));
                choose_back = _mm256_castpd_si256(_mm256_cmp_pd(bd, fd, _CMP_LE_OQ));
                if constexpr (Tolerance) {
                    const __m256d limit_v = _mm256_set1_pd((double)limit);
                    b_far = _mm256_castpd_si256(_mm256_cmp_pd(bd, limit_v, _CMP_GT_OQ));
                    f_far = _mm256_castpd_si256(_mm256_cmp_pd(fd, limit_v, _CMP_GT_OQ));
                }
            } else {
                const __m256i key =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(left.at(i)));
                const __m256i rb = rb_bits, rf = rf_bits;
                // Distances are unsigned: compared with the sign bits flipped.
                const __m256i bd = _mm256_xor_si256(_mm256_sub_epi64(key, rb), sign);
                const __m256i fd = _mm256_xor_si256(_mm256_sub_epi64(rf, key), sign);
                if constexpr (!Exact) on = _mm256_and_si256(on, _mm256_cmpgt_epi64(key, rb));
                choose_back =
                    _mm256_andnot_si256(_mm256_cmpgt_epi64(bd, fd), _mm256_set1_epi64x(-1));
                if constexpr (Tolerance) {
                    const __m256i limit_v =
                        _mm256_xor_si256(_mm256_set1_epi64x((long long)limit), sign);
                    const __m256i all = _mm256_set1_epi64x(drops_all ? -1 : 0);
                    b_far = _mm256_or_si256(all, _mm256_cmpgt_epi64(bd, limit_v));
                    f_far = _mm256_or_si256(all, _mm256_cmpgt_epi64(fd, limit_v));
                }
            }
            __m256i match;
            if constexpr (Tolerance) {
                // hi - 1 when it is near and no farther than a near hi; else hi when near; else -1
                const __m256i take_back =
                    _mm256_andnot_si256(b_far, _mm256_or_si256(f_far, choose_back));
                const __m256i forward = _mm256_or_si256(hi, f_far);  // -1 where far
                match = _mm256_blendv_epi8(forward, before, take_back);
            } else {
                match = _mm256_blendv_epi8(hi, before, choose_back);
            }
            match = _mm256_blendv_epi8(before, match, on);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(ridx.at(i)), match);
            const int off = ~_mm256_movemask_pd(_mm256_castsi256_pd(on)) & 15;
            if (off) {
                for (int k = 0; k < 4; ++k)
                    if (off & (1 << k)) ridx.set(i + k, long_way(left[i + k], ridx[i + k] + 1));
            }
        }
        choose<Tolerance>(i, last);
    }
#endif

    template <bool Tolerance>
    void choose_any(Py_ssize_t first, Py_ssize_t last) const noexcept {
#if defined(__x86_64__)
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
            if (has_avx2()) return choose_avx2<Tolerance>(first, last);
        }
#endif
        choose<Tolerance>(first, last);
    }

    // Rows [from, to), the scan of the first starting at right row `start`
    // (at most its hi); returns hi of the last row. With `disorder`, each
    // block's left keys (and the key before them) and the right keys its
    // scan passed (and the one where it stopped) are tested while they are
    // in cache, before its matches are chosen; a fault, or a flag already
    // set by another part, ends the rows.
    Py_ssize_t run_rows(Py_ssize_t from, Py_ssize_t to, Py_ssize_t start) const noexcept {
        for (Py_ssize_t first = from; first < to; first += block) {
            const Py_ssize_t last = std::min(to, first + block);
            upper_bounds(first, last, start);
            const Py_ssize_t stop = ridx[last - 1] + 1;
            // A scan only moves up, and stops within the right keys.
            VARDEX_ASSERT(start <= stop && stop <= right_size);
            if (disorder &&
                (disorder->load(std::memory_order_relaxed) ||
                 !left_block_in_order<T>(disorder, left.data, first, last - first, first > 0) ||
                 !passed_in_order<T>(disorder, right.data, right_size, start, stop)))
                return stop;
            start = stop;  // the next block's scan starts where this one stopped
            if (tolerance_applies)
                choose_any<true>(first, last);
            else
                choose_any<false>(first, last);
        }
        // The left indexer in one stream after the blocks: written block by
        // block beside the right indexer, it cost twice as much.
        char *const out = lidx.data;
        for (Py_ssize_t k = from; k < to; ++k)
            std::memcpy(out + k * (Py_ssize_t)sizeof k, &k, sizeof k);
        return start;
    }

    // Rows [from, to) as run_rows gives them. With exact matches and no
    // tolerance, the lanes choose the nearer match as each row ends; rows
    // with an infinite key, which may be at a NaN distance, take the
    // blocks. In order, such keys can only open or close the rows. With
    // `disorder`, the keys these rows read are tested as they go (by the
    // lanes as in sorted_scan::run, or block by block), and a fault sets it.
    Py_ssize_t run_part(Py_ssize_t from, Py_ssize_t to, Py_ssize_t start) const noexcept {
        const Py_ssize_t rows = to - from;
        if (disorder && disorder->load(std::memory_order_relaxed)) return start;
        if constexpr (Exact) {
            bool finite = true;
            if constexpr (real)
                finite = rows > 0 && std::isfinite(left[from]) && std::isfinite(left[to - 1]);
            if (!tolerance_applies && rows >= 1024 && finite) {
                using lanes = sorted_scan<Tag, true, not_after<T>, true>;
                const lanes scan{left.part(from, rows),
                                 right,
                                 lidx.part(from, rows),
                                 ridx.part(from, rows),
                                 rows,
                                 right_size,
                                 not_after<T>{},
                                 false,
                                 {},
                                 from,
                                 true,
                                 disorder};
                Py_ssize_t end = start;
                if (scan.run(start, &end)) return end;
                if (disorder && disorder->load(std::memory_order_relaxed)) return end;
            }
        }
        return run_rows(from, to, start);
    }

    // Every row; large inputs in parts of consecutive rows on the workers,
    // each from hi of the row before it (where one run would start it).
    // False when `disorder` is given and the keys are not in order.
    bool run(Py_ssize_t rows) const noexcept {
        const Py_ssize_t parts = split_parts(rows, split_grain);
        Py_ssize_t end = 0;
        if (parts <= 1) {
            end = run_part(0, rows, 0);
        } else {
            run_confirmed_parts(
                rows, parts, 0,
                [&](Py_ssize_t k) noexcept {
                    return upper_bound(right, 0, right_size, left[k - 1]);
                },
                [&](Py_ssize_t first, Py_ssize_t last, Py_ssize_t start) noexcept {
                    const Py_ssize_t stop = run_part(first, last, start);
                    if (last == rows) end = stop;
                    return stop;
                });
        }
        if (!disorder) return true;
        return !disorder->load(std::memory_order_relaxed) &&
               right_tail_in_order<T>(right.data, right_size, end);
    }
};

// False when `tests_order` and the keys are not in order.
template <class Tag, bool Exact>
bool run_nearest_scan(const asof_arguments &a, const strided<int64_tag, true> &lidx,
                      const strided<int64_tag, true> &ridx, bool has_tolerance,
                      typename Tag::type tolerance, bool tests_order) noexcept {
    using scan = nearest_scan<Tag, Exact>;
    std::atomic<bool> out_of_order{false};
    scan s{strided<Tag, true>(a.left_values),
           strided<Tag, true>(a.right_values),
           lidx,
           ridx,
           a.right_values.length(),
           has_tolerance,
           false,
           {}};
    if (tests_order) s.disorder = &out_of_order;
    if constexpr (scan::real) {
        s.limit = tolerance;
    } else {
        s.drops_all = tolerance < 0;
        s.limit = (typename scan::D)tolerance;
    }
    return s.run(a.left_values.length());
}

// The nearest join in one pass, when no caller could tell it from the calls
// of the backward and forward joins: the namespace holds the module's own
// joins as published, its np is NumPy as bound at load (so the joins'
// allocations run NumPy's code only), the tolerance converts without
// Python-level code, and the keys are contiguous and in order. Fills the
// results and returns true; false (nothing raised) when the calls must be
// made, which then write every row of the results.
template <class Tag>
bool nearest_in_one_pass(const asof_arguments &a, typed_view &lout, typed_view &rout) noexcept {
    using T = typename Tag::type;
    const Py_ssize_t left_size = a.left_values.length(), right_size = a.right_values.length();
    if (!is_packed(a.left_values) || !is_packed(a.right_values) || !is_packed(lout) ||
        !is_packed(rout) || lout.length() != left_size || rout.length() != left_size ||
        views_overlap(lout, rout) || views_overlap(lout, a.left_values) ||
        views_overlap(lout, a.right_values) || views_overlap(rout, a.left_values) ||
        views_overlap(rout, a.right_values))
        return false;
    const bool has_tolerance = a.tolerance != Py_None;
    T tolerance{};
    if (!quiet_tolerance(a.tolerance)) return false;  // before it is converted
    if (has_tolerance && convert_tolerance<Tag>(a.tolerance, tolerance) < 0) {
        PyErr_Clear();  // the backward join, called, raises it
        return false;
    }
    if (!nearest_calls_own(a, Tag::key)) return false;
    // Keys that never decrease hold no NaN. With right keys, the scan tests
    // them as it goes; rows it wrote before it found them out of order are
    // written again by the calls.
    const bool tested_in_scan = right_size > 0;
    if (!tested_in_scan && (!keys_never_decrease<T>(a.left_values.data, left_size) ||
                            !keys_never_decrease<T>(a.right_values.data, right_size)))
        return false;
    const strided<int64_tag, true> lidx(lout), ridx(rout);
    if (right_size == 0) {
        for (Py_ssize_t i = 0; i < left_size; ++i) {
            lidx.set(i, i);
            ridx.set(i, -1);
        }
        return true;
    }
    if (a.allow_exact_matches)
        return run_nearest_scan<Tag, true>(a, lidx, ridx, has_tolerance, tolerance, tested_in_scan);
    return run_nearest_scan<Tag, false>(a, lidx, ridx, has_tolerance, tolerance, tested_in_scan);
}

template <class... Keys>
constexpr std::array<nearest_one_pass, sizeof...(Keys)> one_pass_table(
    type_list<Keys...>) noexcept {
    return {&nearest_in_one_pass<Keys>...};
}

constexpr auto one_pass_table_of_keys = one_pass_table(asof_key_types{});

}  // namespace

const nearest_one_pass *const asof_join_nearest_one_passes = one_pass_table_of_keys.data();

}  // namespace vardex::join
