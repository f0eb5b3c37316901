// The lane runner of the numeric join kernels: several independent walks
// (lanes) stepped side by side, so that their chains of dependent loads
// overlap, and the binary searches that give each lane its start.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>

#include "contract.hpp"
#include "typed_view.hpp"

namespace vardex::join {

// Lanes pay only where each has a long walk ahead: both sides need at least
// this many keys.
constexpr Py_ssize_t lane_threshold = (Py_ssize_t)1 << 14;

inline bool lanes_suit(Py_ssize_t left_size, Py_ssize_t right_size) noexcept {
    return left_size >= lane_threshold && right_size >= lane_threshold;
}

// The first position m in [lo, hi) where before(m) is false, before(m) being
// true on a prefix of the range (hi when true throughout). Whatever `before`
// answers, the result lies in [lo, hi] and only positions inside are asked.
template <class Before>
Py_ssize_t partition_point(Py_ssize_t lo, Py_ssize_t hi, const Before &before) noexcept {
    while (lo < hi) {
        const Py_ssize_t mid = lo + (hi - lo) / 2;
        if (before(mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The first of keys[lo, hi) not below `key`, the keys taken as sorted.
template <class Keys, class T>
Py_ssize_t lower_bound(const Keys &keys, Py_ssize_t lo, Py_ssize_t hi, T key) noexcept {
    return partition_point(lo, hi, [&](Py_ssize_t m) { return keys[m] < key; });
}

// The first of keys[lo, hi) above `key`, the keys taken as sorted.
template <class Keys, class T>
Py_ssize_t upper_bound(const Keys &keys, Py_ssize_t lo, Py_ssize_t hi, T key) noexcept {
    return partition_point(lo, hi, [&](Py_ssize_t m) { return !(key < keys[m]); });
}

// Rows [from, from + rows) of a view, for a part of the work: an empty part
// may start at the view's end.
template <class X, bool P>
strided<X, P> rows_of(const strided<X, P> &v, Py_ssize_t from, Py_ssize_t rows) noexcept {
    strided<X, P> part = v;
    if (rows > 0) part = v.part(from, rows);
    part.length = rows;
    return part;
}

// Runs the N lanes s[0..N) to their ends. The walk says of a lane:
//   open(lane)   whether it may take another step;
//   room(lane)   while open, how many steps it may take before open() could
//                turn false (at least one);
//   step(lane)   one step (branch-free, as it runs in bursts);
//   finish(lane) what remains once it is no longer open.
// The lanes are held as separate locals, so that their state stays in
// registers, and step in bursts no open lane's room falls inside; a lane that
// is not open stands by. Invariant: at the top of the loop every lane is
// either closed for good or has `room` steps ahead that keep it open.
template <class Walk, class Lane, size_t... P>
__attribute__((always_inline)) inline void run_lanes_named(Walk &walk, Lane *s,
                                                           std::index_sequence<P...>) noexcept {
    std::tuple<decltype((void)P, Lane{})...> x{s[P]...};
    bool on[sizeof...(P)];
    while (true) {
        Py_ssize_t burst = PY_SSIZE_T_MAX;
        auto settle = [&](const Lane &y, bool &open) {
            open = walk.open(y);
            if (open) {
                const Py_ssize_t room = walk.room(y);
                VARDEX_ASSERT(room >= 1);  // else the loop would never end
                burst = std::min(burst, room);
            }
        };
        (settle(std::get<P>(x), on[P]), ...);
        if (burst == PY_SSIZE_T_MAX) break;
        if ((on[P] && ...)) {
            for (Py_ssize_t k = 0; k < burst; ++k) (walk.step(std::get<P>(x)), ...);
        } else {
            for (Py_ssize_t k = 0; k < burst; ++k)
                ((on[P] ? walk.step(std::get<P>(x)) : void()), ...);
        }
    }
    (walk.finish(std::get<P>(x)), ...);
    ((s[P] = std::get<P>(x)), ...);
}

// Lanes and walks whose work another part can make useless (a shared stop
// flag) take at most this many steps between reads of the flag (a power of
// two): at 2**16, a failed split of 2**18 rows spent half the time of the
// call on one thread in the bursts that ran on after it failed.
constexpr Py_ssize_t stop_check_steps = (Py_ssize_t)1 << 12;

template <int N, class Walk, class Lane>
__attribute__((always_inline)) inline void run_lanes(Walk &walk, Lane *s) noexcept {
    run_lanes_named(walk, s, std::make_index_sequence<N>{});
}

}  // namespace vardex::join
