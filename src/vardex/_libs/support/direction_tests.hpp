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

}  // namespace vardex
