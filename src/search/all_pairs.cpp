/*
 * Finds the pairs of molecules in a loaded database that score at or above a threshold and streams
 * them to a sink in blocks. The constructor numbers molecules across bins, turns the non-empty
 * clusters into a flat work list and bundles each bin's clusters into small groups. run() shares
 * that list among threads; _scanCluster compares one cluster with itself and with what follows it,
 * narrowing from representatives to groups, to single clusters, to members. Worker threads read
 * the bins and groups without locking and keep their own scratch space and pair block, meeting at
 * a mutex when a block is delivered.
 */
#include "search/all_pairs.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "clustering/member_range.hpp"
#include "search/member_scan.hpp"
#include "utils/compact_fp.hpp"
#include "utils/parallel_loop.hpp"
#include "utils/popcount.hpp"
#include "utils/popcount_kernels.hpp"

namespace {

//! Thrown into a worker whose block cannot be delivered because another worker failed.
struct ScanStopped {};

}  // namespace

// Molecules are numbered bin after bin in member array order, and binBase holds the number of a
// bin's first molecule: bins of 5, 0 and 8 molecules get bases 0, 5 and 5. Empty clusters stay out
// of the work list, but the others keep their position k within the bin, which is what finds their
// representative. Bins without clusters still get an entry in groups, so that groups and bins
// share an index.
AllPairsScan::AllPairsScan(const std::vector<LoadedBin>& loaded, const utils::CFPLayout& fileLayout)
    : bins(loaded),
      layout(fileLayout),
      m(static_cast<size_t>(fileLayout.molIdOffset)),
      f(static_cast<size_t>(fileLayout.fpSize)),
      n(static_cast<size_t>(fileLayout.CFPSize)),
      idChars(fileLayout.molIdMaxChars) {
    for (uint32_t b = 0; b < bins.size(); ++b) {
        const auto& bin = bins[b];
        binBase.push_back(total);
        if (bin.numClusters > 0 && (bin.clusterFPs.empty() || bin.fpArray.empty())) {
            throw std::runtime_error("all-pairs search needs every cluster's members in memory");
        }
        for (uint64_t k = 0; k < bin.numClusters; ++k) {
            const clusters::MemberRange range = clusters::memberRange(bin.clusterFPs.data(), k, n);
            if (!range.empty()) clusters.push_back({b, k, range.start, range.end});
        }
        total += bin.numFPs;
        groups.push_back(_groupClusters(reinterpret_cast<const uint64_t*>(bin.clusterFPs.data()), bin.numClusters, n, m, f));
    }
    // Pair blocks store molecule numbers as 32-bit values, and the casts in _scanCluster rely on
    // this check.
    if (total > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error("all-pairs search handles at most 2^32 - 1 molecules, the database has " +
                                 std::to_string(total));
    }
}

// Returns a flat layout: group g holds clusters[start[g]] up to but not including clusters[start[g
// + 1]], and its OR is the f words from ors[g * f]. Seven clusters become groups of 3, 3 and 1.
// Which clusters land together changes how much work the scan skips and the order of pairs, but
// not which pairs are found, because an OR covers the bits of its whole group.
AllPairsScan::BinGroups AllPairsScan::_groupClusters(const uint64_t* reps, uint64_t count, size_t n, size_t m,
                                                   size_t f) {
    // Greedy: the first ungrouped cluster leads a group of the ungrouped clusters whose
    // representatives share the most bits with its own, so a group's OR stays small.
    constexpr size_t kGroup = 3;
    BinGroups g;
    std::vector<uint64_t> left(count);
    for (uint64_t k = 0; k < count; ++k) left[k] = k;
    std::vector<uint64_t> packed(count * f);
    for (uint64_t k = 0; k < count; ++k) std::copy_n(reps + k * n + m, f, packed.data() + k * f);
    std::vector<std::pair<uint64_t, uint64_t>> ranked;
    while (!left.empty()) {
        const uint64_t* lead = packed.data() + left[0] * f;
        ranked.clear();
        for (size_t x = 1; x < left.size(); ++x) {
            // The second value is a position in left, not a cluster number; it is translated
            // through left[x] when the group is stored.
            ranked.push_back({utils::commonBits(lead, packed.data() + left[x] * f, f), x});
        }
        const size_t take = std::min(kGroup - 1, ranked.size());
        std::partial_sort(ranked.begin(), ranked.begin() + static_cast<long>(take), ranked.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<size_t> chosen{0};
        for (size_t x = 0; x < take; ++x) chosen.push_back(ranked[x].second);
        std::sort(chosen.begin(), chosen.end());
        g.start.push_back(g.clusters.size());
        std::vector<uint64_t> orMask(f, 0);
        for (size_t x : chosen) {
            g.clusters.push_back(left[x]);
            for (size_t w = 0; w < f; ++w) orMask[w] |= packed[left[x] * f + w];
        }
        std::sort(g.clusters.begin() + static_cast<long>(g.start.back()), g.clusters.end());
        g.ors.insert(g.ors.end(), orMask.begin(), orMask.end());
        // Erases from the highest position down, so the lower ones stay valid: for positions 0, 2
        // and 5, removing 0 first would shift the other two.
        for (size_t x = chosen.size(); x-- > 0;) left.erase(left.begin() + static_cast<long>(chosen[x]));
    }
    // Closes the last group. A bin without clusters ends up with start = {0}, which the scan reads
    // as zero groups.
    g.start.push_back(g.clusters.size());
    return g;
}

// Ids come in the order of the molecule numbers used in pair blocks, so a number from a block
// indexes this vector directly.
std::vector<std::string> AllPairsScan::ids() const {
    std::vector<std::string> out;
    out.reserve(total);
    for (const auto& bin : bins) {
        for (uint64_t w = 0; w < bin.numFPs * n; w += n) {
            out.push_back(utils::getMolIdFromCompactFPArray(bin.fpArray.data() + w, idChars));
        }
    }
    return out;
}

// Whole compact fingerprints of n words, leading words included, in the same order as ids():
// molecule i starts at word i * n.
std::vector<uint64_t> AllPairsScan::compactFingerprints() const {
    std::vector<uint64_t> out;
    out.reserve(total * n);
    for (const auto& bin : bins) out.insert(out.end(), bin.fpArray.begin(), bin.fpArray.begin() + bin.numFPs * n);
    return out;
}

void AllPairsScan::run(float t, const utils::SimilarityMetric& metric, const PairSink& sink,
                       const PairProgress& progress, size_t blockPairs) const {
    // Written as a negation so that NaN, which fails both comparisons, is rejected too.
    if (!(t > 0.0f && t <= 1.0f)) {
        throw std::invalid_argument("all-pairs threshold must be in (0, 1], got " + std::to_string(t));
    }
    // Each pair is scored once, from its first molecule: only a symmetric metric gives the
    // pair one score.
    if (!metric.isSymmetric()) {
        throw std::invalid_argument("the scan over every pair needs a symmetric metric: Tversky with equal weights "
                                    "alpha and beta, got alpha " + std::to_string(metric.getAlpha()) + " and beta " +
                                    std::to_string(metric.getBeta()));
    }
    blockPairs = std::max<size_t>(blockPairs, 1);
    // Scratch buffers are sized for the bin with the most clusters, so the scan can write to them
    // for any bin without checking or resizing.
    uint64_t maxClusters = 0;
    for (const auto& b : bins) maxClusters = std::max(maxClusters, b.numClusters);
    utils::FirstException first;
    std::mutex sinkMutex;
    std::atomic<uint64_t> done{0};
    // Hands a thread's full block to the sink, one block at a time.
    auto flush = [&](PairBlock& out) {
        if (out.size() == 0) return;
        // The lock is held during the sink call, so the sink need not be thread-safe, but a slow
        // sink holds up other threads with full blocks. The block is emptied for reuse once the
        // sink returns.
        std::lock_guard<std::mutex> lock(sinkMutex);
        if (first.isRaised()) throw ScanStopped{};
        try {
            sink(out);
        } catch (...) {
            // Kept before the lock is released, so no other block reaches the sink.
            first.capture();
            throw ScanStopped{};
        }
        out.clear();
    };
    // A ScanStopped is only thrown once an exception has been kept: it never comes first.
    utils::parallelFor(
        clusters.size(), true, first,
        [&] {
            ThreadState state;
            state.scratch.repCommon.resize(maxClusters);
            state.scratch.candidates.resize(maxClusters);
            state.scratch.candGroupEnd.resize(maxClusters);
            state.scratch.gathered.resize(maxClusters * f);
            state.scratch.gatheredGroups.resize(maxClusters * f);
            state.scratch.memberGroup.resize(maxClusters);
            state.scratch.memberRep.resize(maxClusters);
            state.out.first.reserve(blockPairs);
            state.out.second.reserve(blockPairs);
            state.out.score.reserve(blockPairs);
            return state;
        },
        [&](ThreadState& state, size_t u) {
            const Cluster& c = clusters[u];
            _scanCluster(c, t, metric, blockPairs, state.out, [&] { flush(state.out); }, state.scratch, first);
            // fetch_add returns the count before this cluster, so its size is added again: 100
            // molecules done and a cluster of 12 report 112. The progress callback runs outside
            // the sink's lock, so calls can overlap and counts can arrive out of order.
            const uint64_t d = done.fetch_add((c.end - c.start) / n) + (c.end - c.start) / n;
            if (progress) progress(d, total);
        },
        [&](ThreadState& state) { flush(state.out); });
}

// Compares the members of c with later members of c, later clusters of its bin and later bins.
// Earlier clusters met c when they were the query, so a pair turns up once, with the lower
// molecule number first.
void AllPairsScan::_scanCluster(const Cluster& c, float t, const utils::SimilarityMetric& metric,
                                size_t blockPairs, PairBlock& out, const std::function<void()>& flush,
                                Scratch& scratch, const utils::FirstException& stop) const {
    constexpr size_t kBlock = 256;  // candidate groups tested per pass over the query members
    const auto& qbin = bins[c.bin];
    const uint64_t p = static_cast<uint64_t>(qbin.popCount);
    if (p == 0) return;  // an empty fingerprint scores with nothing
    const uint64_t qCount = (c.end - c.start) / n;
    const uint64_t* members = reinterpret_cast<const uint64_t*>(qbin.fpArray.data()) + c.start;
    const uint64_t* repQ = reinterpret_cast<const uint64_t*>(qbin.clusterFPs.data()) + c.index * n + m;
    const uint64_t qBase = binBase[c.bin] + c.start / n;
    for (size_t tb = c.bin; tb < bins.size(); ++tb) {
        const auto& B = bins[tb];
        const uint64_t pb = static_cast<uint64_t>(B.popCount);
        scratch.scores.fill(metric, p, pb);
        const utils::ScoreRow& scores = scratch.scores;
        // Bins ascend, and a symmetric metric's best score falls as the other popcount grows
        // past p: once it misses the threshold, so do all later bins.
        const uint64_t mc = scores.minCommon(t);
        // The bins' ascending order makes p the smaller popcount, hence the most bits a pair can
        // share. With Tanimoto, t = 0.8 and p = 40, a bin of popcount 48 needs 40 common bits and
        // is scanned; one of popcount 60 needs 45, which ends the loop.
        if (mc > p) break;
        if (B.numClusters == 0 || stop.isRaised()) continue;
        // repCommon is filled from cluster k0 on, so its entries are read at k - k0.
        const uint64_t k0 = (tb == c.bin) ? c.index : 0;
        const uint64_t* reps = reinterpret_cast<const uint64_t*>(B.clusterFPs.data());
        const BinGroups& G = groups[tb];
        const size_t numGroups = G.start.size() - 1;
        // A member pair shares no more bits than the two representatives do.
        utils::commonBitsStrided(repQ, reps + k0 * n + m, n, B.numClusters - k0, f, scratch.repCommon.data());
        // A lone member is its own representative: the test above was already its own.
        const bool lone = qCount == 1;
        // K counts surviving clusters and NG the groups with at least one of them. If groups {0,
        // 3, 7} and {1, 2, 4} lose cluster 3, candidates is 0, 7, 1, 2, 4 and candGroupEnd is 2,
        // 5.
        size_t K = 0, NG = 0;
        for (size_t g = 0; g < numGroups; ++g) {
            const size_t before = K;
            for (uint64_t x = G.start[g]; x < G.start[g + 1]; ++x) {
                const uint64_t k = G.clusters[x];
                if (k < k0 || scratch.repCommon[k - k0] < mc) continue;
                scratch.candidates[K] = k;
                if (!lone) std::copy_n(reps + k * n + m, f, scratch.gathered.data() + K * f);
                ++K;
            }
            if (K == before) continue;
            scratch.candGroupEnd[NG] = K;
            // The OR still includes clusters dropped above; that can loosen the bound but cannot
            // hide a match.
            if (!lone) std::copy_n(G.ors.data() + g * f, f, scratch.gatheredGroups.data() + NG * f);
            ++NG;
        }
        const unsigned long long* targets = B.fpArray.data();
        // Candidate groups in blocks that stay in cache while every query member is tested.
        for (size_t gb = 0; gb < NG; gb += kBlock) {
            const size_t gEnd = std::min(NG, gb + kBlock);
            for (uint64_t qi = 0; qi < qCount; ++qi) {
                const uint64_t* q = members + qi * n + m;
                // A member shares no more bits with a target than with the OR of its group, nor
                // than with the target's representative.
                if (!lone) {
                    utils::commonBitsStrided(q, scratch.gatheredGroups.data() + gb * f, f, gEnd - gb, f,
                                             scratch.memberGroup.data());
                }
                const uint32_t i = static_cast<uint32_t>(qBase + qi);
                for (size_t gg = gb; gg < gEnd; ++gg) {
                    if (!lone && scratch.memberGroup[gg - gb] < mc) continue;
                    const size_t cFrom = gg == 0 ? 0 : scratch.candGroupEnd[gg - 1];
                    const size_t cLen = scratch.candGroupEnd[gg] - cFrom;
                    if (!lone) {
                        utils::commonBitsStrided(q, scratch.gathered.data() + cFrom * f, f, cLen, f,
                                                 scratch.memberRep.data());
                    }
                    for (size_t kk = 0; kk < cLen; ++kk) {
                        if (!lone && scratch.memberRep[kk] < mc) continue;
                        const uint64_t k = scratch.candidates[cFrom + kk];
                        clusters::MemberRange target = clusters::memberRange(B.clusterFPs.data(), k, n);
                        // Within its own cluster, a member pairs with the members after it.
                        if (tb == c.bin && k == c.index) target.start = c.start + (qi + 1) * n;
                        if (target.empty()) continue;
                        uint64_t j = binBase[tb] + target.start / n;
                        search_detail::scanMembers(
                            q, targets + target.start, target.count(n), layout,
                            [&](const unsigned long long*, const uint64_t* common, size_t len) {
                                // j advances in the loop header, so it stays in step with the
                                // members when one is skipped, and it carries on from one batch to
                                // the next.
                                for (size_t x = 0; x < len; ++x, ++j) {
                                    if (common[x] < mc) continue;
                                    out.first.push_back(i);
                                    out.second.push_back(static_cast<uint32_t>(j));
                                    out.score.push_back(scores[common[x]]);
                                    // flush empties this same block, and the scan goes on filling
                                    // it. It may instead throw ScanStopped, which abandons the
                                    // rest of the cluster.
                                    if (out.size() >= blockPairs) flush();
                                }
                                return true;
                            });
                    }
                }
            }
        }
    }
}
