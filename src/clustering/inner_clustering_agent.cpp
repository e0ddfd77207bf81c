#include "clustering/inner_clustering_agent.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "clustering/cluster_checks.hpp"
#include "clustering/cluster_coverage.hpp"
#include "utils/compact_fp.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/interruption.hpp"
#include "utils/log.hpp"
#include "utils/popcount.hpp"
#include "utils/popcount_kernels.hpp"
#include "utils/tanimoto.hpp"

namespace {

constexpr uint64_t kBatchCFPs = 1000;
constexpr size_t kParallelAbove = 1000;
const char kCudaMessage[] = "CUDA mode requested but binary is built without USE_CUDA";

// Tanimoto(x, r) >= t, with the score the search reports.
inline bool similar(uint64_t common, uint64_t xPop, uint64_t rPop, float t) {
    return utils::tanimoto(common, xPop + rPop - common) >= t;
}

}  // namespace

// Starting a thread team costs microseconds, about as much as comparing ten thousand
// representatives with the vector kernel: below that, one thread is faster.
size_t InnerClusteringAgent::parallelPrefix = kParallelAbove;
size_t InnerClusteringAgent::parallelMinRest = 16384;

void BinClusters::sortBySize() {
    const size_t k = size();
    std::vector<uint32_t> order(k);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return numFPs[a] > numFPs[b]; });
    std::vector<uint64_t> bits(repBits.size()), pop(k), num(k);
    std::vector<uint32_t> ids(k);
    for (size_t i = 0; i < k; ++i) {
        const uint32_t from = order[i];
        std::memcpy(bits.data() + i * fpWords, repBits.data() + from * fpWords, fpWords * sizeof(uint64_t));
        pop[i] = repPop[from];
        num[i] = numFPs[from];
        ids[i] = stableId[from];
    }
    repBits.swap(bits);
    repPop.swap(pop);
    numFPs.swap(num);
    stableId.swap(ids);
}

ClusterMode parseClusterMode(const std::string& m) {
    if (m == "memory") return ClusterMode::Memory;
    if (m == "disk") return ClusterMode::Disk;
    if (m == "cuda") return ClusterMode::Cuda;
    throw std::invalid_argument("unknown cluster_mode '" + m + "': expected 'memory', 'disk' or 'cuda'");
}

InnerClusteringAgent::InnerClusteringAgent(ClusterMode clusterMode, bool inParallel)
    : mode(clusterMode), parallel(inParallel) {}

void InnerClusteringAgent::performInnerClusteringAndWrite(const ClusteringTarget& target,
                                                          const std::vector<BinTask>& todo) {
    utils::logProgress("Performing inner clustering ...");
    const double start = utils::get_posix_clock_time();
    if (!todo.empty()) {  // nothing to do writes nothing
        auto bins = utils::createOrOpenGroup(target.root, names::kPopCountBins);
        for (const BinTask& task : todo) {
            auto bin = utils::createOrOpenGroup(bins.get(), names::binGroup(task.popCount));
            if (mode == ClusterMode::Cuda) throw std::runtime_error(kCudaMessage);
            if (task.work == BinWork::Grow) {
                _growBin(target, task.popCount, bin.get());
            } else {
                _doInnerClustering(target, task.popCount, bin.get());
                // The bin's metadata is written out before the next large bin; a grown bin adds
                // little, and a flush walks the library's whole metadata cache.
                H5Fflush(target.root->getId(), H5F_SCOPE_GLOBAL);
            }
        }
    }
    // The start is taken in whole milliseconds, as the line always showed it.
    const double minutes = (utils::get_posix_clock_time() - static_cast<double>(static_cast<uint64_t>(start))) / 60000.0;
    std::ostringstream line;
    line << " ... inner clustering done. Time taken: " << minutes << " mins.";
    utils::logProgress(line.str());
}

void InnerClusteringAgent::_doInnerClustering(const ClusteringTarget& target, int p, H5::Group* binGroup) {
    const uint64_t n = static_cast<uint64_t>(target.layout.CFPSize);
    const uint64_t total = utils::storedSizeOfFingerPrintDatasetInH5(binGroup, names::kCfpData);
    if (total % n != 0) {
        throw std::runtime_error("\"cfpData\" of bin " + std::to_string(p) + " in '" + target.fileName +
                                 "' does not hold whole compact fingerprints");
    }
    const bool disk = (mode == ClusterMode::Disk);
    // Memory mode keeps the bin's words for the writer; disk mode reuses one batch buffer.
    std::vector<unsigned long long> binWords(disk ? n * kBatchCFPs : total);
    BinClusters clusters;
    clusters.fpWords = static_cast<size_t>(target.layout.fpSize);
    std::vector<unsigned long long> memberIndex;
    uint64_t k = 0;
    for (uint64_t startWord = 0; startWord < total; startWord += n * kBatchCFPs, ++k) {
        const uint64_t len = std::min<uint64_t>(n * kBatchCFPs, total - startWord);
        unsigned long long* buffer = binWords.data() + (disk ? 0 : startWord);
        utils::getFingerprintFromIndex(binGroup, names::kCfpData, startWord, len, buffer);
        _clusterWords(target, p, buffer, len / n, startWord, clusters, memberIndex);
        if (k % 10 == 0) clusters.sortBySize();
    }
    if (disk) _writeClustersDiskMemory(target, binGroup, clusters, memberIndex, total);
    else _writeClusters(target, binGroup, clusters, memberIndex, binWords, total);
    utils::logProgress("PopCount: " + std::to_string(p) + "; No. of FPs: " + std::to_string(total / n) +
                       "; No. of clusters: " + std::to_string(clusters.size()));
}

void InnerClusteringAgent::_clusterWords(const ClusteringTarget& target, int p, const unsigned long long* words,
                                         uint64_t count, uint64_t firstWord, BinClusters& clusters,
                                         std::vector<unsigned long long>& memberIndex) const {
    const uint64_t n = static_cast<uint64_t>(target.layout.CFPSize);
    for (uint64_t i = 0; i < count; ++i) {
        // Nothing of the bin is written before its clustering ends: stopping here leaves
        // the file as it was.
        if (i % 64 == 0) utils::pollInterrupt();
        const unsigned long long* cfp = words + i * n;
        if (cfp[n - 1] == 0) continue;  // vacated slot, or no bit set
        if (cluster_checks::firstMisplacedMember(cfp, 1, target.layout, static_cast<uint64_t>(p)) == 0) {
            throw std::runtime_error("\"cfpData\" of bin " + std::to_string(p) + " in '" + target.fileName +
                                     "' holds a fingerprint that does not have " + std::to_string(p) + " bits set");
        }
        // Members are recorded with the cluster's stable identity, which survives the periodic sort.
        const size_t c = _join(target, cfp, _findCluster(target, cfp, clusters), clusters);
        memberIndex.push_back(firstWord + i * n);
        memberIndex.push_back(clusters.stableId[c]);
    }
}

size_t InnerClusteringAgent::_findCluster(const ClusteringTarget& target, const unsigned long long* x,
                                          const BinClusters& clusters) const {
    const size_t m = static_cast<size_t>(target.layout.molIdOffset);
    const size_t f = clusters.fpWords;
    const float t = target.threshold;
    const uint64_t xPop = x[target.layout.CFPPopCountIndex];
    const uint64_t* xb = reinterpret_cast<const uint64_t*>(x) + m;
    const size_t K = clusters.size();
    // First fit over [from, to): blocks of common-bit counts, first match wins.
    auto firstMatch = [&](size_t from, size_t to, const std::atomic<size_t>* stop) {
        constexpr size_t kBlock = 32;
        uint64_t counts[kBlock];
        for (size_t i0 = from; i0 < to; i0 += kBlock) {
            if (stop && i0 >= stop->load(std::memory_order_relaxed)) return to;
            const size_t len = std::min(kBlock, to - i0);
            utils::commonBitsStrided(xb, clusters.rep(i0), f, len, f, counts);
            for (size_t i = 0; i < len; ++i) {
                if (similar(counts[i], xPop, clusters.repPop[i0 + i], t)) return i0 + i;
            }
        }
        return to;
    };
    // The periodic sort puts the largest clusters first, so most fingerprints find their
    // cluster near the front: search that part on this thread and start the thread team only
    // for the rest.
    const size_t prefix = std::min(K, parallelPrefix);
    const size_t early = firstMatch(0, prefix, nullptr);
    if (early < prefix) return early;
    if (!(parallel && K > kParallelAbove && K - prefix >= parallelMinRest)) return firstMatch(prefix, K, nullptr);
    // Each thread scans one contiguous block; a thread stops at its own first match or once an
    // earlier match is known, so the smallest matching index is found: the same cluster as the
    // sequential first fit, whatever the timing.
    std::atomic<size_t> best(K);
    const size_t rest = K - prefix;
#pragma omp parallel
    {
        const size_t nt = static_cast<size_t>(omp_get_num_threads());
        const size_t tid = static_cast<size_t>(omp_get_thread_num());
        const size_t lo = prefix + rest * tid / nt, hi = prefix + rest * (tid + 1) / nt;
        const size_t found = firstMatch(lo, hi, &best);
        if (found < hi) {
            size_t cur = best.load(std::memory_order_relaxed);
            while (found < cur && !best.compare_exchange_weak(cur, found, std::memory_order_relaxed)) {
            }
        }
    }
    return best.load();
}

size_t InnerClusteringAgent::_join(const ClusteringTarget& target, const unsigned long long* x, size_t c,
                                   BinClusters& clusters) const {
    const size_t m = static_cast<size_t>(target.layout.molIdOffset);
    const size_t f = clusters.fpWords;
    const uint64_t* xb = reinterpret_cast<const uint64_t*>(x) + m;
    if (c == clusters.size()) {
        clusters.repBits.insert(clusters.repBits.end(), xb, xb + f);
        clusters.repPop.push_back(utils::bitCount(xb, f));
        clusters.numFPs.push_back(1);
        clusters.stableId.push_back(static_cast<uint32_t>(c));
        return c;
    }
    uint64_t* r = clusters.rep(c);
    for (size_t w = 0; w < f; ++w) r[w] |= xb[w];
    clusters.repPop[c] = utils::bitCount(r, f);
    ++clusters.numFPs[c];
    return c;
}

bool InnerClusteringAgent::_openClustersGroup(H5::Group* binGroup, const BinClusters& clusters,
                                             std::unique_ptr<H5::Group>& out) const {
    if (clusters.size() == 0 && utils::linkExists(binGroup, names::kClusters)) {
        binGroup->unlink(names::kClusters);
        return false;
    }
    // The bin's threshold is written last; drop the old one first, so that a bin whose new
    // clusters were not completely written (a crash, a full disk) is clustered again by the
    // next pass instead of being taken as done.
    if (binGroup->attrExists(names::kClusterThreshold)) binGroup->removeAttr(names::kClusterThreshold);
    out = utils::removeAndOpenGroup(binGroup, names::kClusters);
    return true;
}

void InnerClusteringAgent::_writeRepresentativesAndIds(const ClusteringTarget& target, H5::Group* clustersGroup,
                                                       const BinClusters& clusters, std::vector<uint64_t>& starts) const {
    const size_t n = static_cast<size_t>(target.layout.CFPSize);
    const size_t m = static_cast<size_t>(target.layout.molIdOffset);
    const size_t f = clusters.fpWords;
    const size_t k = clusters.size();
    std::vector<unsigned long long> reps(k * n, 0);
    std::vector<int> ids(k);
    starts.assign(k, 0);
    uint64_t end = 0;
    for (size_t i = 0; i < k; ++i) {
        ids[i] = static_cast<int>(i);
        starts[i] = end;
        end += n * clusters.numFPs[i];
        unsigned long long* r = reps.data() + i * n;
        r[0] = end;  // end offset of this cluster's members in "fpArrayInCluster"
        std::memcpy(r + m, clusters.rep(i), f * sizeof(uint64_t));
        r[n - 1] = clusters.repPop[i];
    }
    if (k > 0) utils::appendFingerPrintDatasetToH5(clustersGroup, names::kClusterFP, reps.data(), reps.size(), n);
    std::vector<hsize_t> dims{k};
    utils::addDataSetToH5(clustersGroup, names::kClusterIDs, H5::PredType::NATIVE_INT, ids.data(), dims);
}

void InnerClusteringAgent::_finishBin(const ClusteringTarget& target, H5::Group* binGroup) const {
    // Written last: a bin carries its threshold only once all its cluster datasets are complete.
    utils::set_scaler_attribute<float>(binGroup, names::kClusterThreshold, H5::PredType::NATIVE_FLOAT,
                                       target.threshold);
}

template <typename Source>
void InnerClusteringAgent::_writeBin(const ClusteringTarget& target, H5::Group* binGroup, const BinClusters& clusters,
                                     const std::vector<unsigned long long>& memberIndex, uint64_t coveredWords,
                                     bool preallocate, Source&& source) const {
    std::unique_ptr<H5::Group> group;
    if (!_openClustersGroup(binGroup, clusters, group)) return;
    const uint64_t n = static_cast<uint64_t>(target.layout.CFPSize);
    std::vector<uint64_t> starts;
    _writeRepresentativesAndIds(target, group.get(), clusters, starts);
    const uint64_t total = memberIndex.size() / 2 * n;
    // Disk mode creates the whole dataset first (undefined fill) and overwrites it; memory mode
    // creates it with its first piece.
    if (preallocate) utils::createEmptyFpDataset(group.get(), names::kFpArrayInCluster, total, n);
    const size_t k = clusters.size();
    // Destination of each member: the next free place of the cluster it joined.
    std::vector<uint64_t> cursorById(k);
    for (size_t i = 0; i < k; ++i) cursorById[clusters.stableId[i]] = starts[i];
    const size_t members = memberIndex.size() / 2;
    std::vector<uint64_t> dest(members);
    std::vector<unsigned long long> slots(members);  // "cfpData" offset of each member, in member order
    for (size_t j = 0; j < members; ++j) {
        uint64_t& cur = cursorById[memberIndex[2 * j + 1]];
        dest[j] = cur;
        slots[cur / n] = memberIndex[2 * j];
        cur += n;
    }
    // Fill a bounded output window at a time, so each dataset is written in large pieces.
    const uint64_t window = std::max<uint64_t>(n, (uint64_t{4} << 20) / n * n);
    std::vector<unsigned long long> out;
    for (uint64_t wStart = 0; wStart < total; wStart += window) {
        const uint64_t wEnd = std::min(total, wStart + window);
        out.assign(wEnd - wStart, 0);
        source(dest, wStart, wEnd, out.data());
        if (preallocate) {
            utils::updateFingerprintAtIndex(group.get(), names::kFpArrayInCluster, wStart, out.size(), out.data());
        } else {
            // Chunked for the whole array, which the following windows complete.
            utils::appendFingerPrintDatasetToH5(group.get(), names::kFpArrayInCluster, out.data(), out.size(), n,
                                                total);
        }
    }
    cluster_coverage::write(group.get(), slots, coveredWords, 0);
    _finishBin(target, binGroup);
}

void InnerClusteringAgent::_writeClusters(const ClusteringTarget& target, H5::Group* binGroup,
                                          const BinClusters& clusters,
                                          const std::vector<unsigned long long>& memberIndex,
                                          const std::vector<unsigned long long>& binWords,
                                          uint64_t coveredWords) const {
    const uint64_t n = static_cast<uint64_t>(target.layout.CFPSize);
    _writeBin(target, binGroup, clusters, memberIndex, coveredWords, false,
              [&](const std::vector<uint64_t>& dest, uint64_t wStart, uint64_t wEnd, unsigned long long* out) {
                  for (size_t j = 0; j < dest.size(); ++j) {
                      if (dest[j] >= wStart && dest[j] < wEnd) {
                          std::memcpy(out + (dest[j] - wStart), binWords.data() + memberIndex[2 * j],
                                      n * sizeof(unsigned long long));
                      }
                  }
              });
}

void InnerClusteringAgent::_writeClustersDiskMemory(const ClusteringTarget& target, H5::Group* binGroup,
                                                    const BinClusters& clusters,
                                                    const std::vector<unsigned long long>& memberIndex,
                                                    uint64_t coveredWords) const {
    const uint64_t n = static_cast<uint64_t>(target.layout.CFPSize);
    std::vector<unsigned long long> readBuf(n * kBatchCFPs);
    const size_t members = memberIndex.size() / 2;
    _writeBin(target, binGroup, clusters, memberIndex, coveredWords, true,
              [&](const std::vector<uint64_t>& dest, uint64_t wStart, uint64_t wEnd, unsigned long long* out) {
                  // Members are listed in "cfpData" order: stream it batch by batch and read
                  // only the batches that hold a member of this window.
                  size_t j = 0;
                  while (j < members) {
                      const uint64_t batchStart = memberIndex[2 * j] / (n * kBatchCFPs) * (n * kBatchCFPs);
                      size_t jEnd = j;
                      bool needed = false;
                      while (jEnd < members && memberIndex[2 * jEnd] < batchStart + n * kBatchCFPs) {
                          needed = needed || (dest[jEnd] >= wStart && dest[jEnd] < wEnd);
                          ++jEnd;
                      }
                      if (needed) {
                          const uint64_t last = memberIndex[2 * (jEnd - 1)] + n;
                          utils::getFingerprintFromIndex(binGroup, names::kCfpData, batchStart, last - batchStart,
                                                         readBuf.data());
                          for (size_t q = j; q < jEnd; ++q) {
                              if (dest[q] >= wStart && dest[q] < wEnd) {
                                  std::memcpy(out + (dest[q] - wStart),
                                              readBuf.data() + (memberIndex[2 * q] - batchStart),
                                              n * sizeof(unsigned long long));
                              }
                          }
                      }
                      j = jEnd;
                  }
              });
}
