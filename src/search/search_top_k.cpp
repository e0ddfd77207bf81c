// The k best molecules for a query without a threshold to guess: the k-th best score found so
// far is the working threshold, and the metric's exact bounds skip every bin, cluster and
// member that can no longer enter the list.
#include <algorithm>
#include <queue>
#include <stdexcept>

#include "clustering/member_range.hpp"
#include "search/fp_search_engine.hpp"
#include "search/member_scan.hpp"
#include "search/score_steps.hpp"
#include "utils/compact_fp.hpp"
#include "utils/interruption.hpp"
#include "utils/parallel_loop.hpp"
#include "utils/popcount_kernels.hpp"

namespace {

// The best k hits so far, as a heap whose front is the worst of them (lowest score, then
// highest id): the entry a better hit replaces.
class BestHits {
public:
    // k may be far larger than the database: the heap grows as hits come.
    explicit BestHits(size_t k) : k(k) { heap.reserve(std::min<size_t>(k, 1024)); }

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
    const PackedQueries q = packQueries({query});
    return topKPacked(q[0], k, threshold, metric, stats);
}

namespace {

// A bin opened by the k-nearest search: its score row, the bits every representative shares
// with the query, and its clusters ordered by those counts (most first), with the start of
// each count's run.
struct OpenedBin {
    const utils::dt_inner_clusters_fingerprints_maxscore* bin = nullptr;
    utils::ScoreRow scores;
    std::vector<uint64_t> common;
    std::vector<uint64_t> order;
    std::vector<uint64_t> runStart;  //!< runStart[c]: first place in order of count c (c descending)
};

// The clusters of one opened bin sharing c bits with the query: every member scores at most
// the bound.
struct ClusterGroup {
    float bound;
    uint32_t opened;
    uint32_t common;
    bool operator<(const ClusterGroup& o) const { return bound < o.bound; }
};

}  // namespace

// Best first: groups of clusters are scanned in order of their bound (the bin's score of the
// bits the query shares with their representative), and a bin is opened only when its own
// bound could beat every group waiting. Once k hits are known, nothing whose bound lies below
// the k-th score is opened or scanned, so the scan covers what a threshold search at the k-th
// score covers, without knowing that score beforehand.
SearchResult FPSearchEngine::topKPacked(const unsigned long long* query, int k, float threshold,
                                        const utils::SimilarityMetric& metric, SearchStats* stats) const {
    _requireOpen("_top_k");
    if (k < 0) throw std::invalid_argument("k must be >= 0, got " + std::to_string(k));
    if (k == 0) return {};
    const size_t m = static_cast<size_t>(layout.molIdOffset);
    const size_t f = static_cast<size_t>(layout.fpSize);
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    const uint64_t qPop = query[layout.CFPPopCountIndex];
    const uint64_t* qb = reinterpret_cast<const uint64_t*>(query) + m;
    const BinList bins = _admittedBins(query, threshold, metric, stats);
    BestHits best(static_cast<size_t>(k));
    // The score a molecule needs to be considered: the threshold, then the k-th best score
    // (equal to it still enters on a smaller id).
    auto working = [&] { return best.full() ? std::max(threshold, best.worstScore()) : threshold; };
    std::vector<OpenedBin> opened;
    opened.reserve(bins.size());
    std::priority_queue<ClusterGroup> waiting;
    std::vector<unsigned long long> buffer;  // a cluster's members read from the file (mode Disk)
    auto open = [&](const utils::dt_inner_clusters_fingerprints_maxscore& b) {
        const uint64_t K = b.bin->numClusters;
        OpenedBin o;
        o.bin = &b;
        o.scores.fill(metric, qPop, static_cast<uint64_t>(b.popCount));
        const uint64_t mc = o.scores.minCommon(working());
        const uint64_t top = o.scores.maxCommon();
        if (K == 0 || mc > top) return;
        const unsigned long long* reps = b.bin->clusterFPs.data();
        o.common.resize(K);
        utils::commonBitsStrided(qb, reinterpret_cast<const uint64_t*>(reps) + m, n, K, f, o.common.data());
        if (stats) stats->representativesCompared += K;
        // A counting sort of the clusters that can hold an entry, most shared bits first.
        o.runStart.assign(top + 2, 0);
        for (uint64_t& c : o.common) {
            c = std::min(c, top);
            if (c >= mc) ++o.runStart[top - c + 1];
        }
        for (size_t i = 1; i < o.runStart.size(); ++i) o.runStart[i] += o.runStart[i - 1];
        o.order.resize(o.runStart.back());
        std::vector<uint64_t> at(o.runStart.begin(), o.runStart.end() - 1);
        for (uint64_t kk = 0; kk < K; ++kk) {
            if (o.common[kk] >= mc) o.order[at[top - o.common[kk]]++] = kk;
        }
        const uint32_t slot = static_cast<uint32_t>(opened.size());
        for (uint64_t c = mc; c <= top; ++c) {
            if (o.runStart[top - c] < o.runStart[top - c + 1]) {
                waiting.push({o.scores[c], slot, static_cast<uint32_t>(c)});
            }
        }
        opened.push_back(std::move(o));
    };
    size_t nextBin = 0;
    while (true) {
        // Bins come best bound first: open the next one while it could beat what waits.
        while (nextBin < bins.size() && !(bins[nextBin].maxScore < working()) &&
               (waiting.empty() || bins[nextBin].maxScore >= waiting.top().bound)) {
            open(bins[nextBin++]);
        }
        if (waiting.empty() || waiting.top().bound < working()) break;
        const ClusterGroup g = waiting.top();
        waiting.pop();
        OpenedBin& o = opened[g.opened];
        const auto& b = *o.bin;
        const unsigned long long* reps = b.bin->clusterFPs.data();
        uint64_t mc = o.scores.minCommon(working());
        const uint64_t top = o.scores.maxCommon();
        for (uint64_t r = o.runStart[top - g.common]; r < o.runStart[top - g.common + 1]; ++r) {
            const clusters::MemberRange range = clusters::memberRange(reps, o.order[r], n);
            if (range.empty()) continue;
            const unsigned long long* x = _members(b, range, buffer);
            const uint64_t count = range.count(n);
            search_detail::scanMembers(qb, x, count, layout, [&](const unsigned long long* xs, const uint64_t* c,
                                                                 size_t len) {
                for (size_t i = 0; i < len; ++i) {
                    if (c[i] < mc) continue;
                    best.offer(o.scores[c[i]], xs + i * n, layout.molIdMaxChars);
                    if (best.full()) mc = std::max(mc, o.scores.minCommon(working()));
                }
                return true;
            });
            if (stats) {
                ++stats->clustersScanned;
                stats->membersScored += count;
            }
            // The group's bound may have fallen below the k-th score meanwhile.
            if (g.bound < working()) break;
        }
    }
    return best.sorted();
}

std::vector<SearchResult> FPSearchEngine::batchTopK(const std::vector<std::string_view>& queries, int k,
                                                    float threshold, const utils::SimilarityMetric& metric) {
    _requireOpen("_batch_top_k");
    return batchTopKPacked(packQueries(queries), k, threshold, metric);
}

std::vector<SearchResult> FPSearchEngine::batchTopKPacked(const PackedQueries& packed, int k, float threshold,
                                                          const utils::SimilarityMetric& metric) {
    _requireOpen("_batch_top_k");
    if (k < 0) throw std::invalid_argument("k must be >= 0, got " + std::to_string(k));
    const size_t N = packed.size();
    std::vector<SearchResult> result(N);
    // Queries are independent. A parallel loop pays for starting its threads and waits for
    // the last of them, which on a busy machine costs more than a short batch's work, so
    // only long batches use it; disk reads queue on the HDF5 library's lock: one thread there.
    constexpr size_t kParallelBatch = 256;
    const bool inParallel = mode != SearchMode::Disk && N >= kParallelBatch;
    utils::parallelFor(N, inParallel, [&](size_t i) {
        utils::pollInterrupt();
        result[i] = topKPacked(packed[i], k, threshold, metric, nullptr);
    });
    return result;
}
