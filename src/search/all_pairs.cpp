#include "search/all_pairs.hpp"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "search/fp_search_engine.hpp"
#include "utils/compact_fp.hpp"
#include "utils/popcount.hpp"
#include "utils/popcount_kernels.hpp"

namespace {

float tanimoto(uint64_t common, uint64_t uni) { return static_cast<float>(common) / static_cast<float>(uni); }

//! Thrown into a worker whose block cannot be delivered because another worker failed.
struct ScanStopped {};

}  // namespace

AllPairsScan::AllPairsScan(const std::vector<utils::dt_inner_clusters_fingerprints>& loaded, int64_t molIdOffset,
                           int64_t fpSize, int64_t cfpSize, int32_t molIdMaxLength)
    : bins(loaded),
      m(static_cast<size_t>(molIdOffset)),
      f(static_cast<size_t>(fpSize)),
      n(static_cast<size_t>(cfpSize)),
      idChars(molIdMaxLength) {
    for (uint32_t b = 0; b < bins.size(); ++b) {
        const auto& bin = bins[b];
        binBase.push_back(total);
        if (bin.numClusters > 0 && (bin.clusterFPs == nullptr || bin.fpArray == nullptr)) {
            throw std::runtime_error("all-pairs search needs every cluster's members in memory");
        }
        uint64_t start = 0;
        for (uint64_t k = 0; k < bin.numClusters; ++k) {
            const uint64_t end = bin.clusterFPs[k * n];
            if (start < end) clusters.push_back({b, k, start, end});
            start = std::max(start, end);
        }
        total += start / n;
    }
    if (total > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error("all-pairs search handles at most 2^32 - 1 molecules, the database has " +
                                 std::to_string(total));
    }
}

std::vector<std::string> AllPairsScan::ids() const {
    std::vector<std::string> out;
    out.reserve(total);
    for (const auto& bin : bins) {
        uint64_t start = 0;
        for (uint64_t k = 0; k < bin.numClusters; ++k) {
            const uint64_t end = bin.clusterFPs[k * n];
            for (uint64_t w = start; w < end; w += n) out.push_back(utils::getMolIdFromCompactFPArray(bin.fpArray + w, idChars));
            start = std::max(start, end);
        }
    }
    return out;
}

uint64_t AllPairsScan::minCommon(uint64_t p, uint64_t q, float t) {
    const uint64_t most = std::min(p, q);
    // The score grows with the common bits for fixed popcounts: binary search.
    uint64_t lo = 0, hi = most + 1;
    while (lo < hi) {
        const uint64_t mid = (lo + hi) / 2;
        if (p + q - mid > 0 && tanimoto(mid, p + q - mid) >= t) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

void AllPairsScan::run(float t, const PairSink& sink, const PairProgress& progress, size_t blockPairs) const {
    if (!(t > 0.0f && t <= 1.0f)) {
        throw std::invalid_argument("all-pairs threshold must be in (0, 1], got " + std::to_string(t));
    }
    blockPairs = std::max<size_t>(blockPairs, 1);
    uint64_t maxClusters = 0;
    for (const auto& b : bins) maxClusters = std::max(maxClusters, b.numClusters);
    std::exception_ptr failure;
    std::mutex failureMutex, sinkMutex;
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> done{0};
    auto fail = [&] {
        std::lock_guard<std::mutex> lock(failureMutex);
        if (!failure) failure = std::current_exception();
        failed = true;
    };
#pragma omp parallel
    {
        PairBlock out;
        Scratch scratch;
        std::function<void()> flush = [&] {
            if (out.size() == 0) return;
            std::lock_guard<std::mutex> lock(sinkMutex);
            if (failed) throw ScanStopped{};
            sink(out);
            out.clear();
        };
        try {
            scratch.repCommon.resize(maxClusters);
            scratch.candidates.resize(maxClusters);
            scratch.gathered.resize(maxClusters * f);
            scratch.memberRep.resize(256);
            scratch.counts.resize(256);
            out.first.reserve(blockPairs);
            out.second.reserve(blockPairs);
            out.score.reserve(blockPairs);
        } catch (...) {
            fail();
        }
        // No exception may leave the loop: the first one is kept and the other units are skipped.
#pragma omp for schedule(dynamic, 1)
        for (long u = 0; u < static_cast<long>(clusters.size()); ++u) {
            if (failed) continue;
            try {
                const Cluster& c = clusters[static_cast<size_t>(u)];
                scanCluster(c, t, blockPairs, out, flush, scratch, failed);
                const uint64_t d = done.fetch_add((c.end - c.start) / n) + (c.end - c.start) / n;
                if (progress) progress(d, total);
            } catch (const ScanStopped&) {
            } catch (...) {
                fail();
            }
        }
        try {
            if (!failed) flush();
        } catch (const ScanStopped&) {
        } catch (...) {
            fail();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void AllPairsScan::scanCluster(const Cluster& c, float t, size_t blockPairs, PairBlock& out,
                               const std::function<void()>& flush, Scratch& scratch,
                               const std::atomic<bool>& failed) const {
    constexpr size_t kBlock = 256;  // scratch.counts and scratch.memberRep hold this many entries
    const auto& qbin = bins[c.bin];
    const uint64_t p = static_cast<uint64_t>(qbin.popCount);
    if (p == 0) return;  // an empty fingerprint scores with nothing
    const uint64_t qCount = (c.end - c.start) / n;
    const uint64_t* members = reinterpret_cast<const uint64_t*>(qbin.fpArray) + c.start;
    const uint64_t* repQ = reinterpret_cast<const uint64_t*>(qbin.clusterFPs) + c.index * n + m;
    const uint64_t qBase = binBase[c.bin] + c.start / n;
    for (size_t tb = c.bin; tb < bins.size(); ++tb) {
        const auto& B = bins[tb];
        const uint64_t pb = static_cast<uint64_t>(B.popCount);
        // Bins ascend: once the best score p / pb misses the threshold, so do all later bins.
        const uint64_t mc = minCommon(p, pb, t);
        if (mc > p) break;
        if (B.numClusters == 0 || failed) continue;
        const uint64_t k0 = (tb == c.bin) ? c.index : 0;
        const uint64_t* reps = reinterpret_cast<const uint64_t*>(B.clusterFPs);
        // A member pair shares no more bits than the two representatives do.
        utils::commonBitsStrided(repQ, reps + k0 * n + m, n, B.numClusters - k0, f, scratch.repCommon.data());
        // A lone member is its own representative: the test above was already its own.
        const bool lone = qCount == 1;
        size_t K = 0;
        for (uint64_t k = k0; k < B.numClusters; ++k) {
            if (scratch.repCommon[k - k0] < mc) continue;
            scratch.candidates[K] = k;
            if (!lone) std::copy_n(reps + k * n + m, f, scratch.gathered.data() + K * f);
            ++K;
        }
        const uint64_t* targets = reinterpret_cast<const uint64_t*>(B.fpArray);
        // Representatives in blocks that stay in cache while every query member is tested.
        for (size_t kb = 0; kb < K; kb += kBlock) {
            const size_t kLen = std::min(kBlock, K - kb);
            for (uint64_t qi = 0; qi < qCount; ++qi) {
                const uint64_t* q = members + qi * n + m;
                // A member shares no more bits with a target than with the target's representative.
                if (!lone) {
                    utils::commonBitsStrided(q, scratch.gathered.data() + kb * f, f, kLen, f,
                                             scratch.memberRep.data());
                }
                const uint32_t i = static_cast<uint32_t>(qBase + qi);
                for (size_t kk = 0; kk < kLen; ++kk) {
                    if (!lone && scratch.memberRep[kk] < mc) continue;
                    const uint64_t k = scratch.candidates[kb + kk];
                    const uint64_t tStart = k == 0 ? 0 : reps[(k - 1) * n];
                    const uint64_t tEnd = reps[k * n];
                    const bool same = tb == c.bin && k == c.index;
                    const uint64_t from = same ? c.start + (qi + 1) * n : tStart;
                    if (from >= tEnd) continue;
                    const uint64_t count = (tEnd - from) / n;
                    const uint64_t jBase = binBase[tb] + from / n;
                    for (uint64_t j0 = 0; j0 < count; j0 += kBlock) {
                        const size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, count - j0));
                        utils::commonBitsStrided(q, targets + from + j0 * n + m, n, len, f, scratch.counts.data());
                        for (size_t x = 0; x < len; ++x) {
                            const uint64_t common = scratch.counts[x];
                            if (common < mc) continue;
                            out.first.push_back(i);
                            out.second.push_back(static_cast<uint32_t>(jBase + j0 + x));
                            out.score.push_back(tanimoto(common, p + pb - common));
                            if (out.size() >= blockPairs) flush();
                        }
                    }
                }
            }
        }
    }
}

AllPairsScan FPSearchEngine::allPairs() const {
    requireOpen("all_pairs");
    if (mode != "memory") {
        throw std::runtime_error("all-pairs search reads every molecule many times and needs the database in memory: "
                                 "open the search engine with mode 'memory' (this one uses mode '" + mode + "')");
    }
    return AllPairsScan(fpStore->clustersInMemory, molIdOffset, fpSize, CFPSize, molIdMaxLength);
}
