#pragma once
// The inner loop of every scan of a cluster's members: the bits each member shares with the
// query, counted a block of members at a time by the popcount kernels.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "utils/compact_fp.hpp"
#include "utils/popcount_kernels.hpp"

namespace search_detail {

//! Members counted at a time: their counts stay in registers and the first level cache.
constexpr size_t kMemberBlock = 256;

//! Counts, for `count` members (compact fingerprints from `members` on), the bits each shares
//! with the fingerprint words `queryBits`, and hands every block to onBlock(first, common, len):
//! the block's first member and the counts of its len members. onBlock returns false to stop
//! the scan; scanMembers then returns false.
template <typename OnBlock>
bool scanMembers(const uint64_t* queryBits, const unsigned long long* members, uint64_t count,
                 const utils::CFPLayout& layout, OnBlock&& onBlock) {
    const size_t m = static_cast<size_t>(layout.molIdOffset);
    const size_t f = static_cast<size_t>(layout.fpSize);
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    uint64_t common[kMemberBlock];
    for (uint64_t i0 = 0; i0 < count; i0 += kMemberBlock) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kMemberBlock, count - i0));
        const unsigned long long* first = members + i0 * n;
        utils::commonBitsStrided(queryBits, reinterpret_cast<const uint64_t*>(first) + m, n, len, f, common);
        if (!onBlock(first, common, len)) return false;
    }
    return true;
}

}  // namespace search_detail
