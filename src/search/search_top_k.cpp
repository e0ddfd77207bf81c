// The k best molecules for a query without a threshold to guess: the k-th best score found so
// far is the working threshold, and the metric's exact bounds skip every bin, cluster and
// member that can no longer enter the list.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "search/fp_search_engine.hpp"
#include "search/score_steps.hpp"
#include "utils/compact_fp.hpp"
#include "utils/interruption.hpp"
#include "utils/popcount_kernels.hpp"

namespace {

// The best k hits so far, as a heap whose front is the worst of them (lowest score, then
// highest id): the entry a better hit replaces.
class BestHits {
public:
    explicit BestHits(size_t k) : k(k) { heap.reserve(k); }

    bool full() const { return heap.size() == k; }
    //! The score a hit needs to enter (once full; ties are decided by id).
    float worstScore() const { return heap.front().score; }

    //! Offers a hit scoring at least worstScore() when full; its id is decoded only here.
    void offer(float score, const unsigned long long* cfp, int molIdMaxChars) {
        if (!full()) {
            heap.push_back({score, utils::getMolIdFromCompactFPArray(cfp, molIdMaxChars)});
            std::push_heap(heap.begin(), heap.end(), better);
            return;
        }
        Entry e{score, utils::getMolIdFromCompactFPArray(cfp, molIdMaxChars)};
        if (!better(e, heap.front())) return;
        std::pop_heap(heap.begin(), heap.end(), better);
        heap.back() = std::move(e);
        std::push_heap(heap.begin(), heap.end(), better);
    }

    SearchResult sorted() {
        SearchResult out;
        out.reserve(heap.size());
        for (auto& e : heap) out.emplace_back(std::move(e.id), e.score);
        search_detail::sortHits(out);
        return out;
    }

private:
    struct Entry {
        float score;
        std::string id;
    };
    static bool better(const Entry& a, const Entry& b) {
        return a.score != b.score ? a.score > b.score : a.id < b.id;
    }
    size_t k;
    std::vector<Entry> heap;
};

}  // namespace

SearchResult FPSearchEngine::topK(std::string_view query, int k, float threshold,
                                  const utils::SimilarityMetric& metric, SearchStats* stats) {
    _requireOpen("_top_k");
    if (k < 0) throw std::invalid_argument("k must be >= 0, got " + std::to_string(k));
    const std::vector<unsigned long long> q = prepareQuery(query);
    return _topKPacked(q.data(), k, threshold, metric, stats);
}

SearchResult FPSearchEngine::_topKPacked(const unsigned long long* query, int k, float threshold,
                                         const utils::SimilarityMetric& metric, SearchStats* stats) const {
    if (k <= 0) return {};
    const size_t m = static_cast<size_t>(layout.molIdOffset);
    const size_t f = static_cast<size_t>(layout.fpSize);
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    const uint64_t qPop = query[layout.CFPPopCountIndex];
    const uint64_t* qb = reinterpret_cast<const uint64_t*>(query) + m;
    const BinList bins = filterPopcountBins(qPop, threshold, metric);
    if (stats) stats->binsAdmitted += bins.size();
    BestHits best(static_cast<size_t>(k));
    // The score a molecule needs to be considered: the threshold, then the k-th best score.
    auto working = [&] { return best.full() ? std::max(threshold, best.worstScore()) : threshold; };
    utils::ScoreRow scores;
    std::vector<uint64_t> common, order, bucketStart;
    std::vector<unsigned long long> buffer;  // a cluster's members read from the file (mode Disk)
    constexpr size_t kBlock = 256;
    uint64_t counts[kBlock];
    for (const auto& b : bins) {
        // Bins come best bound first: once one cannot reach the list, none after it can. A
        // bound equal to the k-th score can still tie and win on the id.
        if (b.maxScore < working()) break;
        const uint64_t p = static_cast<uint64_t>(b.popCount);
        const uint64_t K = b.bin->numClusters;
        scores.fill(metric, qPop, p);
        uint64_t mc = scores.minCommon(working());
        if (K == 0 || mc > scores.maxCommon()) continue;
        const unsigned long long* reps = b.bin->clusterFPs.data();
        common.resize(K);
        utils::commonBitsStrided(qb, reinterpret_cast<const uint64_t*>(reps) + m, n, K, f, common.data());
        if (stats) stats->representativesCompared += K;
        // The clusters that can hold an entry, most shared bits first (a counting sort), so
        // the working threshold rises early and skips the weaker ones.
        const uint64_t top = scores.maxCommon();
        bucketStart.assign(top + 2, 0);
        for (uint64_t c : common) {
            if (c >= mc) ++bucketStart[top - std::min(c, top) + 1];
        }
        for (size_t i = 1; i < bucketStart.size(); ++i) bucketStart[i] += bucketStart[i - 1];
        order.resize(bucketStart.back());
        for (uint64_t kk = 0; kk < K; ++kk) {
            if (common[kk] >= mc) order[bucketStart[top - std::min(common[kk], top)]++] = kk;
        }
        for (uint64_t kk : order) {
            if (common[kk] < mc) break;  // the rest share fewer bits still
            const uint64_t start = kk == 0 ? 0 : reps[(kk - 1) * n];
            const uint64_t end = reps[kk * n];
            if (start >= end) continue;
            const unsigned long long* x = _members(b, start, end, buffer);
            const uint64_t count = (end - start) / n;
            for (uint64_t i0 = 0; i0 < count; i0 += kBlock) {
                const size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, count - i0));
                const unsigned long long* xs = x + i0 * n;
                utils::commonBitsStrided(qb, reinterpret_cast<const uint64_t*>(xs) + m, n, len, f, counts);
                for (size_t i = 0; i < len; ++i) {
                    if (counts[i] < mc) continue;
                    best.offer(scores[counts[i]], xs + i * n, layout.molIdMaxChars);
                    if (best.full()) mc = std::max(mc, scores.minCommon(working()));
                }
            }
            if (stats) {
                ++stats->clustersScanned;
                stats->membersScored += count;
            }
        }
    }
    return best.sorted();
}

std::vector<SearchResult> FPSearchEngine::batchTopK(const std::vector<std::string_view>& queries, int k,
                                                    float threshold, const utils::SimilarityMetric& metric) {
    _requireOpen("_batch_top_k");
    if (k < 0) throw std::invalid_argument("k must be >= 0, got " + std::to_string(k));
    const size_t N = queries.size();
    const size_t n = static_cast<size_t>(layout.CFPSize);
    // Pack (and check) every query before any search.
    std::vector<unsigned long long> packed(N * n);
    for (size_t i = 0; i < N; ++i) {
        const std::vector<unsigned long long> q = prepareQuery(queries[i]);
        std::copy(q.begin(), q.end(), packed.begin() + static_cast<long>(i * n));
    }
    std::vector<SearchResult> result(N);
    std::exception_ptr failure;
    std::mutex failureMutex;
    std::atomic<bool> failed(false);
    // Queries are independent; disk reads queue on the HDF5 library's lock, so one thread there.
    const bool inParallel = mode != SearchMode::Disk && N > 1;
#pragma omp parallel for schedule(dynamic, 1) if (inParallel)
    for (long i = 0; i < static_cast<long>(N); ++i) {
        if (failed.load(std::memory_order_relaxed)) continue;
        try {
            utils::pollInterrupt();
            result[static_cast<size_t>(i)] =
                _topKPacked(packed.data() + static_cast<size_t>(i) * n, k, threshold, metric, nullptr);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure) failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
    if (failure) std::rethrow_exception(failure);
    return result;
}
