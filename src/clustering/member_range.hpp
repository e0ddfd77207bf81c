#pragma once
// Where a cluster's members lie in its bin's member array ("fpArrayInCluster"): word 0 of each
// representative holds the end offset, in words, of its cluster's members, and a cluster starts
// where the one before it ends (the first at 0). The one decoder of that rule.
#include <cstdint>

namespace clusters {

//! Words [start, end) of one cluster's members in the bin's member array.
struct MemberRange {
    uint64_t start = 0;
    uint64_t end = 0;
    bool empty() const { return start >= end; }
    //! Members in the range, for compact fingerprints of n words.
    uint64_t count(uint64_t n) const { return empty() ? 0 : (end - start) / n; }
};

//! The members of cluster k, from the bin's representatives (compact fingerprints of n words).
inline MemberRange memberRange(const unsigned long long* representatives, uint64_t k, uint64_t n) {
    return {k == 0 ? 0 : representatives[(k - 1) * n], representatives[k * n]};
}

}  // namespace clusters
