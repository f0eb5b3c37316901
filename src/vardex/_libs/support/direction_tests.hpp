// The four tests of an as-of scan: a right key against a left key in the key
// order. Every scan, grouped or not, takes its direction from these.
#pragma once

namespace vardex {

// Each is false when either key is NaN, so a NaN key never passes a scan.
template <class T>
struct not_after {
    bool operator()(T right, T left) const noexcept { return right <= left; }
};
template <class T>
struct before {
    bool operator()(T right, T left) const noexcept { return right < left; }
};
template <class T>
struct not_before {
    bool operator()(T right, T left) const noexcept { return right >= left; }
};
template <class T>
struct after {
    bool operator()(T right, T left) const noexcept { return right > left; }
};

// Calls run(test) with the test of a right key against a left key that a
// scan of the direction takes: backward, the right key not after the left
// one (before it without exact matches); forward, not before (after).
template <class T, bool Backward, class Run>
decltype(auto) with_direction_test(bool allow_exact_matches, Run &&run) noexcept {
    if constexpr (Backward) {
        if (allow_exact_matches) return run(not_after<T>{});
        return run(before<T>{});
    } else {
        if (allow_exact_matches) return run(not_before<T>{});
        return run(after<T>{});
    }
}

}  // namespace vardex
