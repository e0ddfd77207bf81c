#pragma once
// The Tanimoto score, defined once for clustering and search, and the common-bit bound that
// the search's pruning derives from it.
#include <algorithm>
#include <cmath>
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
    const uint64_t most = std::min(a, b), sum = a + b;
    const auto reaches = [&](uint64_t c) { return tanimoto(c, sum - c) >= t; };
    // Over the reals c / (sum - c) >= t means c >= t * sum / (1 + t): start there, and let the
    // score itself, which never decreases as c grows, settle the last step either way.
    const double td = static_cast<double>(t);
    const double guess = std::ceil(td * static_cast<double>(sum) / (1.0 + td));
    uint64_t c = guess <= static_cast<double>(most) ? static_cast<uint64_t>(guess) : most + 1;
    while (c > 0 && reaches(c - 1)) --c;
    while (c <= most && !reaches(c)) ++c;
    return c;
}

}  // namespace utils
