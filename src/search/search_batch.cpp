// Batch search: queries of equal popcount form a group that shares one bin list and one pass
// over each admitted cluster.
#include <malloc.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "clustering/member_range.hpp"
#include "search/fp_search_engine.hpp"
#include "search/member_scan.hpp"
#include "search/score_steps.hpp"
#include "utils/compact_fp.hpp"
#include "utils/interruption.hpp"
#include "utils/parallel_loop.hpp"
#include "utils/popcount.hpp"
#include "utils/popcount_kernels.hpp"

using search_detail::sortHits;

namespace {

//! Hands the memory that worker threads freed back to the system when it goes: their
//! allocator arenas would keep it.
struct TrimOnExit {
    explicit TrimOnExit(bool wanted) : wanted(wanted) {}
    ~TrimOnExit() {
        if (wanted) malloc_trim(0);
    }
    TrimOnExit(const TrimOnExit&) = delete;
    TrimOnExit& operator=(const TrimOnExit&) = delete;
    bool wanted;
};

}  // namespace

std::vector<SearchResult> FPSearchEngine::batchSearch(const std::vector<std::string>& queries, float threshold,
                                                      int limit, SearchStats* stats) {
    return batchSearchViews(std::vector<std::string_view>(queries.begin(), queries.end()), threshold, limit, stats);
}

std::vector<SearchResult> FPSearchEngine::batchSearchViews(const std::vector<std::string_view>& queries,
                                                           float threshold, int limit, SearchStats* stats,
                                                           const utils::SimilarityMetric& metric) {
    _requireOpen("_batch_search");
    return batchSearchPacked(packQueries(queries), threshold, limit, stats, metric);
}

std::vector<SearchResult> FPSearchEngine::batchSearchPacked(PackedQueries packed, float threshold, int limit,
                                                            SearchStats* stats, const utils::SimilarityMetric& metric) {
    _requireOpen("_batch_search");
    const size_t N = packed.size();
    const size_t pc = static_cast<size_t>(layout.CFPPopCountIndex);
    // Declared first, so it goes last: a large batch leaves only its results behind.
    const TrimOnExit trim(N >= 1000);
    for (size_t i = 0; i < N; ++i) packed[i][0] = i;  // word 0 carries the query's position
    std::vector<size_t> order(N);
    for (size_t i = 0; i < N; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return packed[a][pc] > packed[b][pc]; });
    std::vector<utils::dt_batch_data> groups;
    for (size_t i : order) {
        const unsigned long long* q = packed[i];
        const uint64_t P = q[pc];
        if (groups.empty() || groups.back().popCount != P) {
            groups.emplace_back();
            groups.back().popCount = P;
            groups.back().bins = filterPopcountBins(P, threshold, metric);
        }
        utils::dt_batch_query bq;
        bq.query = q;
        groups.back().queries.push_back(std::move(bq));
    }
    std::vector<SearchResult> result(N);
    std::vector<SearchStats> groupStats(stats ? groups.size() : 0);
    // Groups are independent: search them in parallel. Disk reads are serialised by the HDF5
    // library, so in disk mode threads would only queue on its lock: one thread reads there.
    const bool inParallel = (mode != SearchMode::Disk) && groups.size() > 1;
    utils::parallelFor(groups.size(), inParallel, [&](size_t g) {
        utils::pollInterrupt();
        utils::dt_batch_data& group = groups[g];
        SearchStats* gs = stats ? &groupStats[g] : nullptr;
        if (gs) gs->binsAdmitted += group.bins.size();
        _scanGroup(group, threshold, limit, metric, gs);
        for (auto& bq : group.queries) {
            SearchResult& out = result[static_cast<size_t>(bq.query[0])];
            out.reserve(bq.hits.size());
            for (auto& h : bq.hits) out.emplace_back(std::move(h.molId), h.score);
            sortHits(out);
            // Hits beyond the best `limit` depend on what the group scanned for other
            // queries: cut them, so each list is the one a single search returns.
            if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
            std::vector<utils::dt_batch_hit>().swap(bq.hits);
        }
    });
    if (stats) {
        for (const auto& s : groupStats) {
            stats->binsAdmitted += s.binsAdmitted;
            stats->representativesCompared += s.representativesCompared;
            stats->clustersScanned += s.clustersScanned;
            stats->membersScored += s.membersScored;
        }
    }
    return result;
}

bool FPSearchEngine::_scoreMembers(utils::dt_batch_query& Q, const unsigned long long* x, uint64_t count,
                                   const utils::ScoreRow& scores, uint64_t minCommon, float stopAt) {
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    const uint64_t* qb = reinterpret_cast<const uint64_t*>(Q.query) + static_cast<size_t>(layout.molIdOffset);
    return !search_detail::scanMembers(qb, x, count, layout, [&](const unsigned long long* xs, const uint64_t* c,
                                                                 size_t len) {
        for (size_t i = 0; i < len; ++i) {
            if (c[i] < minCommon) continue;  // exactly the scores below t
            const float sc = scores[c[i]];
            Q.hits.push_back({utils::getMolIdFromCompactFPArray(xs + i * n, layout.molIdMaxChars), sc});
            if (sc > Q.bestScore) Q.bestScore = sc;
            if (Q.bestScore >= stopAt) return false;
        }
        return true;
    });
}

// The group descends through score steps: at step s a cluster is scanned, once for all active
// queries, when some active query shares enough bits with its representative to reach s. The
// limit decides the steps and when a query is finished:
// - limit > 0: the steps of a single search (0.9, 0.8, ... t); a query is finished once
//   `limit` of its hits are known to be the best (at or above a completed step, or above a
//   bin's bound), so its cut list is the one a single search returns;
// - limit <= 0: the threshold is the only step; a query is finished as soon as its best score
//   reaches the bound of the bin being scanned, at the start of the bin or right after one of
//   its hits (it stops scoring there), since no later hit can beat it.
void FPSearchEngine::_scanGroup(utils::dt_batch_data& G, float t, int L, const utils::SimilarityMetric& metric,
                                SearchStats* stats) {
    if (G.bins.empty()) return;
    const size_t m = static_cast<size_t>(layout.molIdOffset);
    const size_t f = static_cast<size_t>(layout.fpSize);
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    const uint64_t P = G.popCount;
    const bool ranked = L > 0;
    const size_t lim = ranked ? static_cast<size_t>(L) : 0;
    const std::vector<float> steps = ranked ? search_detail::scoreSteps(t) : std::vector<float>{t};
    constexpr float kNever = std::numeric_limits<float>::infinity();
    // Whether Q has found what it needs once every hit scoring above v is known: `limit` hits
    // scoring at least v (strictly above v at a bin's bound, where a hit equal to the bound
    // could still win on its id); without a limit, a best score reaching the bound v.
    auto finished = [&](const utils::dt_batch_query& Q, float v, bool strictly) {
        if (!ranked) return Q.bestScore >= v;
        if (Q.hits.size() < lim) return false;
        size_t c = 0;
        for (const auto& h : Q.hits) c += strictly ? h.score > v : h.score >= v;
        return c >= lim;
    };
    std::vector<size_t> active;
    for (size_t qi = 0; qi < G.queries.size(); ++qi) active.push_back(qi);
    // Drops the finished queries, and those marked done inside the last bin, keeping the order.
    auto retire = [&](float v, bool strictly) {
        size_t at = 0;
        for (size_t qi : active) {
            auto& Q = G.queries[qi];
            if (!Q.done && finished(Q, v, strictly)) Q.done = true;
            if (!Q.done) active[at++] = qi;
        }
        active.resize(at);
    };
    // Per bin: the common-bit count of every query with every representative (row per query,
    // for the queries active at the first visit) and their maximum per cluster. Kept for later
    // steps while the group's counts fit kCountBudget; beyond that, or when no later step can
    // come back to the bin, counted again at each visit for the queries still active, so
    // memory stays bounded for very large groups.
    constexpr size_t kCountBudget = size_t{2} << 20;  // counts held per group (8 MiB)
    constexpr uint64_t kRepresentativeBlock = 256;    // about 40 KiB of representatives
    const size_t nq = G.queries.size();
    // The counts live in buffers of this thread, reused from group to group and batch to
    // batch: made afresh and cleared for every group, as large as they are in a large
    // database, they cost more than the counting itself. A row is only read for a query
    // active when it was written, so the buffers are never cleared. A thread keeps at most
    // kCountBudget kept counts, and scratch rows up to that size, between calls.
    thread_local std::vector<uint32_t> keptCommon;     // the kept bins' rows, one after another
    thread_local std::vector<uint32_t> scratchCommon;  // the rows of a bin that is not kept
    constexpr size_t kNotKept = std::numeric_limits<size_t>::max();
    std::vector<size_t> keptAt(G.bins.size(), kNotKept);  // where a kept bin's rows begin
    std::vector<std::vector<uint64_t>> keptBest(G.bins.size());
    size_t kept = 0;
    std::vector<uint64_t> scratchBest;
    // A group larger than the budget leaves no scratch rows of its size behind on the thread.
    struct ReleaseLargeScratch {
        ~ReleaseLargeScratch() {
            if (scratchCommon.capacity() > kCountBudget) std::vector<uint32_t>().swap(scratchCommon);
        }
    } releaseLargeScratch;
    ClustersDoneCache D = create_clusters_done_cache(G.bins);
    uint64_t maxK = 0;
    for (const auto& b : G.bins) maxK = std::max<uint64_t>(maxK, b.bin->numClusters);
    std::vector<uint64_t> counts(maxK);
    std::vector<unsigned long long> memberBuffer;  // disk mode: the members of one cluster
    utils::ScoreRow scores;
    float complete = kNever;
    for (size_t si = 0; si < steps.size(); ++si) {
        const float s = steps[si];
        const bool lastStep = si + 1 == steps.size();
        retire(complete, false);
        if (active.empty()) return;
        for (size_t j = 0; j < G.bins.size(); ++j) {
            const auto& b = G.bins[j];
            if (!(b.maxScore >= s)) break;
            retire(b.maxScore, true);
            if (active.empty()) return;
            const uint64_t p = static_cast<uint64_t>(b.popCount);
            scores.fill(metric, P, p);
            const uint64_t mcStep = scores.minCommon(s);
            const uint64_t mcHit = scores.minCommon(t);
            if (mcStep > std::min(p, P) || b.bin->numClusters == 0) continue;
            const uint64_t K = b.bin->numClusters;
            const unsigned long long* reps = b.bin->clusterFPs.data();
            const bool have = !keptBest[j].empty();
            const bool keep = !have && !lastStep && kept + K * nq <= kCountBudget;
            if (keep) {
                keptAt[j] = kept;
                if (keptCommon.size() < kept + K * nq) keptCommon.resize(kept + K * nq);
            } else if (!have && scratchCommon.size() < K * active.size()) {
                scratchCommon.resize(K * active.size());
            }
            uint32_t* const common = (have || keep) ? keptCommon.data() + keptAt[j] : scratchCommon.data();
            std::vector<uint64_t>& best = (have || keep) ? keptBest[j] : scratchBest;
            if (!have) {
                // Rows are indexed by the query's place in the group when kept across steps,
                // by its place among the active queries otherwise.
                best.assign(K, 0);
                // A block of representatives is counted against every active query while it
                // is in the core's cache: a large bin streamed once per query would be read
                // from memory again for each of them.
                for (uint64_t k0 = 0; k0 < K; k0 += kRepresentativeBlock) {
                    const uint64_t len = std::min(kRepresentativeBlock, K - k0);
                    const uint64_t* block = reinterpret_cast<const uint64_t*>(reps + k0 * n) + m;
                    for (size_t a = 0; a < active.size(); ++a) {
                        utils::commonBitsStrided(reinterpret_cast<const uint64_t*>(G.queries[active[a]].query) + m,
                                                 block, n, len, f, counts.data());
                        uint32_t* row = common + (keep ? active[a] : a) * K + k0;
                        for (uint64_t k = 0; k < len; ++k) {
                            best[k0 + k] = std::max(best[k0 + k], counts[k]);
                            row[k] = static_cast<uint32_t>(counts[k]);
                        }
                    }
                }
                if (keep) kept += K * nq;
                if (stats) stats->representativesCompared += K * active.size();
            }
            const bool byGroupIndex = have || keep;
            // A query finished inside the bin is only marked done: `active`, and with it the
            // row of each query, stays as it was at the bin's start until the next retire.
            const float stopAt = ranked ? kNever : b.maxScore;
            size_t live = active.size();
            for (uint64_t k = 0; k < K; ++k) {
                // Most clusters fail the count: their representatives' offsets are not read.
                if (best[k] < mcStep || D.binStart[j][k]) continue;
                const clusters::MemberRange range = clusters::memberRange(reps, k, n);
                if (range.empty()) continue;
                const uint64_t count = range.count(n);
                const unsigned long long* x = nullptr;  // read once some query needs them
                // Each query scores the members only if its representative count allows
                // a hit at the threshold.
                for (size_t a = 0; a < active.size(); ++a) {
                    auto& Q = G.queries[active[a]];
                    if (Q.done || common[(byGroupIndex ? active[a] : a) * K + k] < mcHit) continue;
                    if (!x) {
                        utils::pollInterrupt();
                        x = _members(b, range, memberBuffer);
                        if (stats) ++stats->clustersScanned;
                    }
                    if (stats) stats->membersScored += count;
                    if (_scoreMembers(Q, x, count, scores, mcHit, stopAt)) {
                        Q.done = true;
                        if (--live == 0) return;
                    }
                }
                D.binStart[j][k] = 1;
            }
        }
        complete = s;
    }
}
