// Counting the molecules that reach a threshold: the scan of a threshold search, without
// decoding ids or keeping hits.
#include <algorithm>

#include "clustering/member_range.hpp"
#include "search/fp_search_engine.hpp"
#include "search/member_scan.hpp"
#include "utils/popcount_kernels.hpp"

uint64_t FPSearchEngine::count(std::string_view query, float threshold, const utils::SimilarityMetric& metric,
                               SearchStats* stats) {
    _requireOpen("_count");
    const PackedQueries q = packQueries({query});
    return countPacked(q[0], threshold, metric, stats);
}

// One pass at a fixed threshold: unlike the stepped search, it visits each cluster of a bin at
// most once, so it needs no done flags, and with no limit it never stops early.
uint64_t FPSearchEngine::countPacked(const unsigned long long* query, float threshold,
                                     const utils::SimilarityMetric& metric, SearchStats* stats) {
    _requireOpen("_count");
    const BinList bins = _admittedBins(query, threshold, metric, stats);
    const size_t m = static_cast<size_t>(layout.molIdOffset);
    const size_t f = static_cast<size_t>(layout.fpSize);
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    const uint64_t qPop = query[layout.CFPPopCountIndex];
    const uint64_t* qb = reinterpret_cast<const uint64_t*>(query) + m;
    utils::ScoreRow scores;
    // Both vectors are reused from bin to bin and cluster to cluster; their contents hold only
    // until the next one overwrites them.
    std::vector<uint64_t> common;
    std::vector<unsigned long long> buffer;
    uint64_t total = 0;
    for (const auto& b : bins) {
        const uint64_t K = b.bin->numClusters;
        scores.fill(metric, qPop, static_cast<uint64_t>(b.popCount));
        // Turns the threshold into a whole number of shared bits for this pair of popcounts, so
        // members are tested by integer comparison without looking up a score.
        const uint64_t mc = scores.minCommon(threshold);
        if (K == 0 || mc > scores.maxCommon()) continue;
        const unsigned long long* reps = b.bin->clusterFPs.data();
        common.resize(K);
        utils::commonBitsStrided(qb, reinterpret_cast<const uint64_t*>(reps) + m, n, K, f, common.data());
        if (stats) stats->representativesCompared += K;
        for (uint64_t kk = 0; kk < K; ++kk) {
            // The representative's count bounds what its members can share with the query, so a
            // count below mc rules out the whole cluster.
            if (common[kk] < mc) continue;  // the representative's offsets are not read
            const clusters::MemberRange range = clusters::memberRange(reps, kk, n);
            if (range.empty()) continue;
            const uint64_t members = range.count(n);
            search_detail::scanMembers(qb, _members(b, range, buffer), members, layout,
                                       [&](const unsigned long long*, const uint64_t* c, size_t len) {
                                           // Each comparison adds 0 or 1: with mc = 7, counts of
                                           // 5, 9 and 7 add 2 to the total.
                                           for (size_t i = 0; i < len; ++i) total += c[i] >= mc;
                                           return true;
                                       });
            if (stats) {
                ++stats->clustersScanned;
                // Counts every member scanned, including those below the threshold, so it can
                // exceed the returned total.
                stats->membersScored += members;
            }
        }
    }
    return total;
}
