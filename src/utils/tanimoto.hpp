#pragma once
// The Tanimoto score, defined once for clustering and search, and the common-bit bound that
// the search's pruning derives from it.
#include <algorithm>
#include <cstdint>

namespace utils {

//! Score of two fingerprints sharing `common` bits out of `uni` set in either: the correctly
//! rounded single-precision quotient (both counts are exact in a float), so identical
//! fingerprints score exactly 1; 0 when no bit is set. For a fixed pair of popcounts the
//! score never decreases as `common` grows, since rounding keeps the order of the quotients.
inline float tanimoto(uint64_t common, uint64_t uni) {
    return uni == 0 ? 0.0f : static_cast<float>(common) / static_cast<float>(uni);
}

//! Smallest number of common bits for which fingerprints of popcounts a and b score at least
//! t; min(a, b) + 1 when none does. Comparing a common-bit count with it decides exactly
//! whether the score reaches t.
inline uint64_t minCommonBits(uint64_t a, uint64_t b, float t) {
    if (!(t > 0.0f)) return 0;
    uint64_t lo = 0, hi = std::min(a, b) + 1;
    while (lo < hi) {
        const uint64_t mid = (lo + hi) / 2;
        if (tanimoto(mid, a + b - mid) >= t) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

}  // namespace utils
