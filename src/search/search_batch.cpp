// Batch search: queries of equal popcount form a group that shares one bin list and one pass
// over each admitted cluster.
#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "search/fp_search_engine.hpp"
#include "search/score_steps.hpp"
#include "utils/compact_fp.hpp"
#include "utils/interruption.hpp"
#include "utils/popcount.hpp"
#include "utils/popcount_kernels.hpp"
#include "utils/tanimoto.hpp"

using search_detail::sortHits;

std::vector<SearchResult> FPSearchEngine::batchSearch(const std::vector<std::string>& queries, float threshold,
                                                      int limit, SearchStats* stats) {
    return batchSearchViews(std::vector<std::string_view>(queries.begin(), queries.end()), threshold, limit, stats);
}

std::vector<SearchResult> FPSearchEngine::batchSearchViews(const std::vector<std::string_view>& queries,
                                                           float threshold, int limit, SearchStats* stats) {
    requireOpen("_batch_search");
    const size_t N = queries.size();
    const size_t n = static_cast<size_t>(CFPSize);
    // Pack (and check) every query before any search.
    std::vector<unsigned long long> packed(N * n);
    for (size_t i = 0; i < N; ++i) {
        const std::vector<unsigned long long> q = prepareQuery(queries[i]);
        std::copy(q.begin(), q.end(), packed.begin() + static_cast<long>(i * n));
        packed[i * n] = i;  // word 0 carries the query's position
    }
    std::vector<size_t> order(N);
    for (size_t i = 0; i < N; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return packed[a * n + static_cast<size_t>(CFPPopCountIndex)] > packed[b * n + static_cast<size_t>(CFPPopCountIndex)];
    });
    std::vector<utils::dt_batch_data> groups;
    for (size_t i : order) {
        const unsigned long long* q = packed.data() + i * n;
        const uint64_t P = q[CFPPopCountIndex];
        if (groups.empty() || groups.back().popCount != P) {
            groups.emplace_back();
            groups.back().popCount = P;
            groups.back().bins = filterPopcountBins(P, threshold);
        }
        utils::dt_batch_query bq;
        bq.query = q;
        groups.back().queries.push_back(std::move(bq));
    }
    std::vector<SearchResult> result(N);
    std::exception_ptr failure;
    std::mutex failureMutex;
    // Set with the first failure (a stop request among them): the other groups are skipped.
    std::atomic<bool> failed(false);
    std::vector<SearchStats> groupStats(stats ? groups.size() : 0);
    // Groups are independent: search them in parallel; no exception may leave the loop. Disk
    // reads are serialised by the HDF5 library, so in disk mode threads would only queue on
    // its lock: one thread reads there.
    const bool inParallel = (mode != SearchMode::Disk) && groups.size() > 1;
#pragma omp parallel for schedule(dynamic, 1) if (inParallel)
    for (long g = 0; g < static_cast<long>(groups.size()); ++g) {
        if (failed.load(std::memory_order_relaxed)) continue;
        try {
            utils::pollInterrupt();
            utils::dt_batch_data& group = groups[static_cast<size_t>(g)];
            SearchStats* gs = stats ? &groupStats[static_cast<size_t>(g)] : nullptr;
            if (gs) gs->binsAdmitted += group.bins.size();
            _batch(group, threshold, limit, gs);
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
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure) failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
    groups.clear();
    groups.shrink_to_fit();
    std::vector<unsigned long long>().swap(packed);
    // The worker threads' allocator arenas keep what the groups freed; hand it back so a large
    // batch leaves only its results behind.
    if (N >= 1000) malloc_trim(0);
    if (failure) std::rethrow_exception(failure);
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

bool FPSearchEngine::_scoreMembers(utils::dt_batch_query& Q, const unsigned long long* x, uint64_t count, uint64_t p,
                                   uint64_t P, uint64_t minCommon, uint64_t* counts,
                                   const std::function<bool()>& stop) {
    constexpr size_t kBlock = 256;  // counts must hold this many entries
    const size_t m = static_cast<size_t>(molIdOffset);
    const size_t f = static_cast<size_t>(fpSize);
    const uint64_t n = static_cast<uint64_t>(CFPSize);
    const uint64_t* qb = reinterpret_cast<const uint64_t*>(Q.query) + m;
    for (uint64_t i0 = 0; i0 < count; i0 += kBlock) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, count - i0));
        const unsigned long long* xs = x + i0 * n;
        utils::commonBitsStrided(qb, reinterpret_cast<const uint64_t*>(xs) + m, n, len, f, counts);
        for (size_t i = 0; i < len; ++i) {
            const uint64_t c = counts[i];
            if (c < minCommon) continue;  // exactly the scores below t
            const float sc = utils::tanimoto(c, P + p - c);
            Q.hits.push_back({utils::getMolIdFromCompactFPArray(xs + i * n, molIdMaxLength), sc});
            if (sc > Q.bestScore) Q.bestScore = sc;
            if (stop()) return true;
        }
    }
    return false;
}

void FPSearchEngine::_batch_search_memory(utils::dt_batch_data& group, float threshold, int limit,
                                          SearchStats* stats) {
    _batch(group, threshold, limit, stats);
}

void FPSearchEngine::_batch_search_disk(utils::dt_batch_data& group, float threshold, int limit, SearchStats* stats) {
    _batch(group, threshold, limit, stats);
}

void FPSearchEngine::_batch(utils::dt_batch_data& G, float t, int L, SearchStats* stats) {
    if (G.bins.empty()) return;
    if (L > 0) {
        _batchStepped(G, t, L, stats);
        return;
    }
    const size_t m = static_cast<size_t>(molIdOffset);
    const size_t f = static_cast<size_t>(fpSize);
    const uint64_t n = static_cast<uint64_t>(CFPSize);
    const uint64_t P = G.popCount;
    auto finished = [L](const utils::dt_batch_query& Q, float d) {
        if (!(Q.bestScore >= d) || Q.numHits() < L) return false;
        int c = 0;
        for (const auto& h : Q.hits) c += h.score >= d;
        return c >= L;
    };
    std::vector<size_t> active;
    std::vector<uint64_t> maxCommon;
    constexpr size_t kBlock = 256;
    uint64_t maxK = kBlock;
    for (const auto& b : G.bins) maxK = std::max<uint64_t>(maxK, b.numClusters);
    std::vector<uint64_t> counts(maxK);
    for (size_t bi = 0; bi < G.bins.size(); ++bi) {
        const auto& b = G.bins[bi];
        if (G.queries.empty()) return;
        const float d = b.maxScore;
        active.clear();
        for (size_t qi = 0; qi < G.queries.size(); ++qi) {
            auto& Q = G.queries[qi];
            if (Q.done) continue;
            if (finished(Q, d)) Q.done = true;
            else active.push_back(qi);
        }
        if (active.empty()) return;
        const uint64_t p = static_cast<uint64_t>(b.popCount);
        const uint64_t mc = utils::minCommonBits(p, P, t);
        if (mc > std::min(p, P)) continue;
        if (b.numClusters == 0) continue;
        // Bits each active query shares with every representative of the bin; the cluster is
        // scanned when the best of them reaches minCommon.
        const uint64_t K = b.numClusters;
        maxCommon.assign(K, 0);
        for (size_t qi : active) {
            utils::commonBitsStrided(reinterpret_cast<const uint64_t*>(G.queries[qi].query) + m,
                                     reinterpret_cast<const uint64_t*>(b.clusterFPs) + m, n, K, f, counts.data());
            for (uint64_t k = 0; k < K; ++k) maxCommon[k] = std::max(maxCommon[k], counts[k]);
        }
        if (stats) stats->representativesCompared += K * active.size();
        uint64_t start = 0;
        for (uint64_t k = 0; k < K; ++k) {
            const uint64_t end = b.clusterFPs[k * n];
            if (maxCommon[k] >= mc && start < end) {
                utils::pollInterrupt();
                std::vector<unsigned long long> buffer;
                const unsigned long long* x = members(b, start, end, buffer);
                const uint64_t count = (end - start) / n;
                if (stats) {
                    ++stats->clustersScanned;
                    stats->membersScored += count * active.size();
                }
                // Each query goes through the members in order until it is finished; queries
                // do not influence each other's hits.
                for (size_t a = 0; a < active.size();) {
                    auto& Q = G.queries[active[a]];
                    const bool done = _scoreMembers(Q, x, count, p, P, mc, counts.data(),
                                                    [&] { return finished(Q, d); });
                    if (done) {
                        Q.done = true;
                        active.erase(active.begin() + static_cast<long>(a));
                    } else {
                        ++a;
                    }
                }
                if (active.empty()) return;
            }
            start = end;
        }
    }
}

// With a positive limit the group descends through the same score steps as a single search:
// at step s a cluster is scanned, for every active query at once, when some active query
// shares enough bits with its representative to reach s; a query is finished once `limit` of
// its hits are known to be the best (at or above a completed step, or above a bin's bound).
void FPSearchEngine::_batchStepped(utils::dt_batch_data& G, float t, int L, SearchStats* stats) {
    const size_t m = static_cast<size_t>(molIdOffset);
    const size_t f = static_cast<size_t>(fpSize);
    const uint64_t n = static_cast<uint64_t>(CFPSize);
    const uint64_t P = G.popCount;
    const size_t lim = static_cast<size_t>(L);
    // `limit` hits scoring at least v, or strictly above v.
    auto enough = [lim](const utils::dt_batch_query& Q, float v, bool strictly) {
        if (Q.hits.size() < lim) return false;
        size_t c = 0;
        for (const auto& h : Q.hits) c += strictly ? h.score > v : h.score >= v;
        return c >= lim;
    };
    std::vector<size_t> active;
    for (size_t qi = 0; qi < G.queries.size(); ++qi) active.push_back(qi);
    auto retire = [&](float v, bool strictly) {
        for (size_t a = 0; a < active.size();) {
            auto& Q = G.queries[active[a]];
            if (enough(Q, v, strictly)) {
                Q.done = true;
                active.erase(active.begin() + static_cast<long>(a));
            } else {
                ++a;
            }
        }
    };
    // Per bin: the common-bit count of every query with every representative (row per query,
    // for the queries active at the first visit) and their maximum per cluster. Kept for later
    // steps while the group's counts fit kCountBudget; beyond that, counted again at each
    // visit for the queries still active, so memory stays bounded for very large groups.
    constexpr size_t kCountBudget = size_t{2} << 20;  // counts held per group (8 MiB)
    const size_t nq = G.queries.size();
    std::vector<std::vector<uint32_t>> keptCommon(G.bins.size());
    std::vector<std::vector<uint64_t>> keptBest(G.bins.size());
    size_t kept = 0;
    std::vector<uint32_t> scratchCommon;
    std::vector<uint64_t> scratchBest;
    ClustersDoneCache D = create_clusters_done_cache(G.bins);
    constexpr size_t kBlock = 256;
    uint64_t maxK = kBlock;
    for (const auto& b : G.bins) maxK = std::max<uint64_t>(maxK, b.numClusters);
    std::vector<uint64_t> counts(maxK);
    float complete = std::numeric_limits<float>::infinity();
    for (float s : search_detail::scoreSteps(t)) {
        retire(complete, false);
        if (active.empty()) return;
        for (size_t j = 0; j < G.bins.size(); ++j) {
            const auto& b = G.bins[j];
            if (!(b.maxScore >= s)) break;
            retire(b.maxScore, true);  // a hit equal to the bound could still win on its id
            if (active.empty()) return;
            const uint64_t p = static_cast<uint64_t>(b.popCount);
            const uint64_t mcStep = utils::minCommonBits(p, P, s);
            const uint64_t mcHit = utils::minCommonBits(p, P, t);
            if (mcStep > std::min(p, P) || b.numClusters == 0) continue;
            const uint64_t K = b.numClusters;
            const bool keep = keptBest[j].empty() && kept + K * nq <= kCountBudget;
            const bool have = !keptBest[j].empty();
            std::vector<uint32_t>& common = (have || keep) ? keptCommon[j] : scratchCommon;
            std::vector<uint64_t>& best = (have || keep) ? keptBest[j] : scratchBest;
            if (!have) {
                // Rows are indexed by the query's place in the group when kept across steps,
                // by its place among the active queries otherwise.
                best.assign(K, 0);
                common.assign(K * (keep ? nq : active.size()), 0);
                for (size_t a = 0; a < active.size(); ++a) {
                    utils::commonBitsStrided(reinterpret_cast<const uint64_t*>(G.queries[active[a]].query) + m,
                                             reinterpret_cast<const uint64_t*>(b.clusterFPs) + m, n, K, f,
                                             counts.data());
                    const size_t row = keep ? active[a] : a;
                    for (uint64_t k = 0; k < K; ++k) {
                        best[k] = std::max(best[k], counts[k]);
                        common[row * K + k] = static_cast<uint32_t>(counts[k]);
                    }
                }
                if (keep) kept += K * nq;
                if (stats) stats->representativesCompared += K * active.size();
            }
            const bool byGroupIndex = have || keep;
            uint64_t start = 0;
            for (uint64_t k = 0; k < K; ++k) {
                const uint64_t end = b.clusterFPs[k * n];
                if (best[k] >= mcStep && !D.binStart[j][k] && start < end) {
                    utils::pollInterrupt();
                    std::vector<unsigned long long> buffer;
                    const unsigned long long* x = members(b, start, end, buffer);
                    const uint64_t count = (end - start) / n;
                    if (stats) ++stats->clustersScanned;
                    // The cluster is scanned once for the group; each query scores its members
                    // only if its representative count allows a hit at the threshold.
                    for (size_t a = 0; a < active.size(); ++a) {
                        if (common[(byGroupIndex ? active[a] : a) * K + k] < mcHit) continue;
                        auto& Q = G.queries[active[a]];
                        if (stats) stats->membersScored += count;
                        _scoreMembers(Q, x, count, p, P, mcHit, counts.data(), [] { return false; });
                    }
                    D.binStart[j][k] = 1;
                }
                start = end;
            }
        }
        complete = s;
    }
}
