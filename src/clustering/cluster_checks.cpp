/*
 * Tests a bin's stored clusters from two sides: that each member has the bin's bit count, and that
 * the end offsets in the representatives split the member array without gaps. Both throwing checks
 * report through one helper, which names the bin and file. Nothing is modified.
 */
#include "clustering/cluster_checks.hpp"

#include <stdexcept>

#include "clustering/member_range.hpp"
#include "utils/popcount.hpp"

namespace cluster_checks {

namespace {

[[noreturn]] void damaged(const std::string& fileName, int p, const std::string& what) {
    throw std::runtime_error("Damaged clusters in bin " + std::to_string(p) + " of '" + fileName + "': " + what);
}

}  // namespace

uint64_t firstMisplacedMember(const unsigned long long* words, uint64_t count, const utils::CFPLayout& layout,
                              uint64_t p) {
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    const uint64_t m = static_cast<uint64_t>(layout.molIdOffset);
    const uint64_t f = static_cast<uint64_t>(layout.fpSize);
    for (uint64_t i = 0; i < count; ++i) {
        // The stored popcount word is compared first, so a mismatch there skips the bit count.
        // With count 1, a result of 0 means the fingerprint is wrong and 1 that it matches.
        const unsigned long long* x = words + i * n;
        if (x[n - 1] != p || utils::bitCount(reinterpret_cast<const uint64_t*>(x) + m, f) != p) return i;
    }
    return count;
}

void checkMembers(const std::string& fileName, int p, const unsigned long long* words, uint64_t count,
                  const utils::CFPLayout& layout) {
    if (firstMisplacedMember(words, count, layout, static_cast<uint64_t>(p)) < count) {
        damaged(fileName, p,
                "a member in \"fpArrayInCluster\" does not have " + std::to_string(p) +
                    " bits set (popcount word and fingerprint)");
    }
}

void checkClusterOffsets(const std::string& fileName, int p, const unsigned long long* reps, uint64_t k,
                         uint64_t memberWords, const utils::CFPLayout& layout) {
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    uint64_t covered = 0;
    // With n = 4, ends 8 and 12 pass for memberWords 12; ends 8 and 8 fail on the empty second
    // range.
    for (uint64_t c = 0; c < k; ++c) {
        const clusters::MemberRange range = clusters::memberRange(reps, c, n);
        if (range.empty() || range.end % n != 0 || range.end > memberWords) {
            damaged(fileName, p,
                    "member offsets of the representatives are not increasing whole fingerprints within "
                    "\"fpArrayInCluster\"");
        }
        covered = range.end;
    }
    // With k = 0 nothing is covered, so only an empty member array passes.
    if (covered != memberWords) damaged(fileName, p, "the representatives do not cover \"fpArrayInCluster\"");
}

}  // namespace cluster_checks
