// Selections without branches, for kernels whose choices no branch predictor
// can guess on real data.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vardex {

// `yes` when `pick` is 1, else `no` (pick is 0 or 1), by masks on the bits:
// a conditional move the compiler cannot turn back into a branch.
template <class T>
__attribute__((always_inline)) inline T pick_value(long pick, T yes, T no) noexcept {
    using bits = std::conditional_t<
        sizeof(T) == 8, uint64_t,
        std::conditional_t<sizeof(T) == 4, uint32_t,
                           std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>>;
    bits a, b;
    std::memcpy(&a, &yes, sizeof a);
    std::memcpy(&b, &no, sizeof b);
    const bits mask = (bits)0 - (bits)pick;
    const bits r = (a & mask) | (b & ~mask);
    T out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

}  // namespace vardex
