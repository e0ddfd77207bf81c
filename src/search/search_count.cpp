// Counting the molecules that reach a threshold: the scan of a threshold search, without
// decoding ids or keeping hits.
#include <algorithm>

#include "search/fp_search_engine.hpp"
#include "utils/popcount_kernels.hpp"

uint64_t FPSearchEngine::count(std::string_view query, float threshold, const utils::SimilarityMetric& metric,
                               SearchStats* stats) {
    _requireOpen("_count");
    const std::vector<unsigned long long> q = prepareQuery(query);
    const size_t m = static_cast<size_t>(layout.molIdOffset);
    const size_t f = static_cast<size_t>(layout.fpSize);
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    const uint64_t qPop = q[static_cast<size_t>(layout.CFPPopCountIndex)];
    const uint64_t* qb = reinterpret_cast<const uint64_t*>(q.data()) + m;
    const BinList bins = filterPopcountBins(qPop, threshold, metric);
    if (stats) stats->binsAdmitted += bins.size();
    utils::ScoreRow scores;
    std::vector<uint64_t> common;
    std::vector<unsigned long long> buffer;
    constexpr size_t kBlock = 256;
    uint64_t counts[kBlock];
    uint64_t total = 0;
    for (const auto& b : bins) {
        const uint64_t K = b.bin->numClusters;
        scores.fill(metric, qPop, static_cast<uint64_t>(b.popCount));
        const uint64_t mc = scores.minCommon(threshold);
        if (K == 0 || mc > scores.maxCommon()) continue;
        const unsigned long long* reps = b.bin->clusterFPs.data();
        common.resize(K);
        utils::commonBitsStrided(qb, reinterpret_cast<const uint64_t*>(reps) + m, n, K, f, common.data());
        if (stats) stats->representativesCompared += K;
        uint64_t start = 0;
        for (uint64_t kk = 0; kk < K; ++kk) {
            const uint64_t end = reps[kk * n];
            if (common[kk] >= mc && start < end) {
                const uint64_t members = (end - start) / n;
                const unsigned long long* x = _members(b, start, end, buffer);
                for (uint64_t i0 = 0; i0 < members; i0 += kBlock) {
                    const size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, members - i0));
                    utils::commonBitsStrided(qb, reinterpret_cast<const uint64_t*>(x + i0 * n) + m, n, len, f, counts);
                    for (size_t i = 0; i < len; ++i) total += counts[i] >= mc;
                }
                if (stats) {
                    ++stats->clustersScanned;
                    stats->membersScored += members;
                }
            }
            start = end;
        }
    }
    return total;
}
