// Single-query search: score steps from 0.9 down to the threshold, so that a small limit can
// stop once the best hits are known.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "clustering/member_range.hpp"
#include "search/fp_search_engine.hpp"
#include "search/member_scan.hpp"
#include "search/score_steps.hpp"
#include "utils/compact_fp.hpp"
#include "utils/popcount.hpp"
#include "utils/popcount_kernels.hpp"

namespace search_detail {

std::vector<float> scoreSteps(float t) {
    std::vector<float> steps;
    float k0f = std::ceil(10.0f * t);
    int k0 = 0;
    if (!(k0f > 0.0f)) k0 = 0;          // also NaN
    else if (k0f > 10.0f) k0 = 10;
    else k0 = static_cast<int>(k0f);
    for (int k = 9; k >= k0; --k) steps.push_back(static_cast<float>(k) * 0.1f);
    if (steps.empty() || steps.back() > t) steps.push_back(t);
    return steps;
}

bool byScoreThenId(const SearchHit& a, const SearchHit& b) {
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
    return std::get<0>(a) < std::get<0>(b);
}

void sortHits(SearchResult& hits) { std::sort(hits.begin(), hits.end(), byScoreThenId); }

}  // namespace search_detail

using search_detail::scoreSteps;
using search_detail::sortHits;

SearchResult FPSearchEngine::search(const std::string& query, float threshold, int limit, SearchStats* stats) {
    return search(query, threshold, limit, utils::SimilarityMetric(), stats);
}

SearchResult FPSearchEngine::search(const std::string& query, float threshold, int limit,
                                    const utils::SimilarityMetric& metric, SearchStats* stats) {
    _requireOpen("_search");
    const PackedQueries q = packQueries({query});
    return searchPacked(q[0], threshold, limit, metric, stats);
}

SearchResult FPSearchEngine::searchPacked(const unsigned long long* query, float threshold, int limit,
                                          const utils::SimilarityMetric& metric, SearchStats* stats) {
    _requireOpen("_search");
    const BinList bins = _admittedBins(query, threshold, metric, stats);
    SearchResult results;
    _stepped(bins, query, threshold, limit, metric, results, stats);
    sortHits(results);
    if (limit >= 0 && results.size() > static_cast<size_t>(limit)) results.resize(static_cast<size_t>(limit));
    return results;
}

void FPSearchEngine::_stepped(const BinList& bins, const unsigned long long* query, float t, int limit,
                              const utils::SimilarityMetric& metric, SearchResult& results, SearchStats* stats) {
    if (limit <= 0) return;
    const size_t m = static_cast<size_t>(layout.molIdOffset);
    const size_t f = static_cast<size_t>(layout.fpSize);
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    const uint64_t qPop = query[layout.CFPPopCountIndex];
    const uint64_t* qb = reinterpret_cast<const uint64_t*>(query) + m;
    const size_t lim = static_cast<size_t>(limit);
    PopcntCache C = create_popcnt_clusters_cache(bins);
    ClustersDoneCache D = create_clusters_done_cache(bins);
    std::vector<uint8_t> binCounted(bins.size(), 0);
    std::vector<unsigned long long> buffer;  // a cluster's members read from the file (mode Disk)
    utils::ScoreRow scores;
    // `limit` hits scoring at least v, or strictly above v.
    auto enough = [&](float v, bool strictly) {
        if (results.size() < lim) return false;
        size_t c = 0;
        for (const auto& h : results) c += strictly ? std::get<1>(h) > v : std::get<1>(h) >= v;
        return c >= lim;
    };
    // Every hit scoring at least `complete` has been found.
    float complete = std::numeric_limits<float>::infinity();
    for (float s : scoreSteps(t)) {
        if (enough(complete, false)) return;
        for (size_t j = 0; j < bins.size(); ++j) {
            const auto& b = bins[j];
            if (!(b.maxScore >= s)) break;
            // No hit still unfound scores above a bin's bound: with `limit` hits above it, the
            // best hits are known (a hit equal to the bound could still win on its id).
            if (enough(b.maxScore, true)) return;
            const uint64_t p = static_cast<uint64_t>(b.popCount);
            scores.fill(metric, qPop, p);
            const uint64_t mc = scores.minCommon(s);
            const uint64_t mcHit = scores.minCommon(t);
            const uint64_t K = b.bin->numClusters;
            const unsigned long long* reps = b.bin->clusterFPs.data();
            if (mc > std::min(p, qPop) || K == 0) continue;
            uint64_t* common = C.binStart[j];
            if (!binCounted[j]) {
                // The bits the query shares with every representative of the bin, once per search.
                utils::commonBitsStrided(qb, reinterpret_cast<const uint64_t*>(reps) + m, n, K, f, common);
                binCounted[j] = 1;
                if (stats) stats->representativesCompared += K;
            }
            for (uint64_t k = 0; k < K; ++k) {
                // Most clusters fail the count: their representatives' offsets are not read.
                if (common[k] < mc || D.binStart[j][k]) continue;
                const clusters::MemberRange range = clusters::memberRange(reps, k, n);
                if (range.empty()) continue;
                const unsigned long long* x = _members(b, range, buffer);
                const uint64_t count = range.count(n);
                search_detail::scanMembers(qb, x, count, layout, [&](const unsigned long long* xs, const uint64_t* c, size_t len) {
                    for (size_t i = 0; i < len; ++i) {
                        if (c[i] < mcHit) continue;  // exactly the scores below t
                        results.emplace_back(utils::getMolIdFromCompactFPArray(xs + i * n, layout.molIdMaxChars),
                                             scores[c[i]]);
                    }
                    return true;
                });
                if (stats) {
                    ++stats->clustersScanned;
                    stats->membersScored += count;
                }
                D.binStart[j][k] = 1;
            }
        }
        complete = s;
    }
}
