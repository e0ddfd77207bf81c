#pragma once
// Population counts over 64-bit words. Built with a POPCNT baseline
// (x86-64-v2), so __builtin_popcountll compiles to one instruction.
#include <cstdint>
#include <cstddef>

namespace utils {

inline uint64_t popcount64(uint64_t w) { return static_cast<uint64_t>(__builtin_popcountll(w)); }

//! Number of bits set in both a[0..n) and b[0..n).
inline uint64_t commonBits(const uint64_t* a, const uint64_t* b, std::size_t n) {
    uint64_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += popcount64(a[i] & b[i]);
    return c;
}

//! Number of bits set in a[0..n).
inline uint64_t bitCount(const uint64_t* a, std::size_t n) {
    uint64_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += popcount64(a[i]);
    return c;
}

}  // namespace utils
