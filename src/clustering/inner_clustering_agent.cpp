#include "clustering/inner_clustering_agent.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <numeric>
#include <stdexcept>

#include "store/fingerprint_store.hpp"
#include "store/layout_checks.hpp"
#include "utils/compact_fp.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/interruption.hpp"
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

bool InnerClusteringAgent::isKnownMode(const std::string& m) { return m == "memory" || m == "disk" || m == "cuda"; }

InnerClusteringAgent::InnerClusteringAgent(FingerprintStore* store, std::string mode_, bool parallel_)
    : fpStore(store), mode("memory"), parallel(false) {
    if (!isKnownMode(mode_)) {
        // Thrown as a bare string on purpose: callers see it as an unknown exception.
        throw "clustering mode should be either memory, disk, or cuda";
    }
    mode = mode_;
    parallel = parallel_;
}

bool InnerClusteringAgent::performInnerClusteringAndWrite() { return performInnerClusteringAndWrite(binsToCluster()); }

bool InnerClusteringAgent::performInnerClusteringAndWrite(const std::vector<int>& todo) {
    std::cout << "Performing inner clustering ..." << std::endl;
    const uint64_t start = static_cast<uint64_t>(utils::get_posix_clock_time());
    FingerprintStore& s = *fpStore;
    if (!todo.empty()) {  // nothing to do writes nothing
        auto bins = utils::createOrOpenGroup(s.rootGroup.get(), s.popCountBinsName);
        for (int p : todo) {
            auto bin = utils::createOrOpenGroup(bins.get(), s._getPopCountGroupName(p));
            if (mode == "cuda") throw std::runtime_error(kCudaMessage);
            _doInnerClustering(p, bin.get());
            s.flush();
        }
    }
    std::cout << " ... inner clustering done. Time taken: "
              << (utils::get_posix_clock_time() - static_cast<double>(start)) / 60000.0 << " mins." << std::endl;
    return true;
}

bool InnerClusteringAgent::reDoInnerClusteringInMemory(float threshold) {
    fpStore->innerClusteringThreshold = threshold;
    performInnerClusteringAndWrite();
    utils::set_scaler_attribute<float>(fpStore->rootGroup.get(), "innerClusteringThreshold", H5::PredType::NATIVE_FLOAT,
                                       threshold);
    return true;
}

void InnerClusteringAgent::performInnerClusteringAfterUpdate(std::set<int> popCounts) {
    std::cout << "Performing inner clustering ..." << std::endl;
    const uint64_t start = static_cast<uint64_t>(utils::get_posix_clock_time());
    FingerprintStore& s = *fpStore;
    {
        auto bins = utils::createOrOpenGroup(s.rootGroup.get(), s.popCountBinsName);
        for (int p : popCounts) {
            auto bin = utils::createOrOpenGroup(bins.get(), s._getPopCountGroupName(p));
            if (mode == "cuda") throw std::runtime_error(kCudaMessage);
            _doInnerClustering(p, bin.get());
            s.flush();
        }
    }
    std::cout << " ... inner clustering done. Time taken: "
              << (utils::get_posix_clock_time() - static_cast<double>(start)) / 60000.0 << " mins." << std::endl;
}

void InnerClusteringAgent::_doInnerClusteringCUDA(int, H5::Group*) { throw std::runtime_error(kCudaMessage); }

void InnerClusteringAgent::_doInnerClustering(int p, H5::Group* binGroup) {
    FingerprintStore& s = *fpStore;
    const uint64_t n = static_cast<uint64_t>(s.CFPSize);
    const uint64_t total = utils::storedSizeOfFingerPrintDatasetInH5(binGroup, "cfpData");
    if (total % n != 0) {
        throw std::runtime_error("\"cfpData\" of bin " + std::to_string(p) + " in '" + s.fileName +
                                 "' does not hold whole compact fingerprints");
    }
    const bool disk = (mode == "disk");
    // Memory mode keeps the bin's words for the writer; disk mode reuses one batch buffer.
    std::vector<unsigned long long> binWords(disk ? n * kBatchCFPs : total);
    BinClusters clusters;
    clusters.fpWords = static_cast<size_t>(s.fpSize);
    std::vector<unsigned long long> memberIndex;
    uint64_t k = 0;
    for (uint64_t startWord = 0; startWord < total; startWord += n * kBatchCFPs, ++k) {
        const uint64_t len = std::min<uint64_t>(n * kBatchCFPs, total - startWord);
        unsigned long long* buffer = binWords.data() + (disk ? 0 : startWord);
        utils::getFingerprintFromIndex(binGroup, "cfpData", startWord, len, buffer);
        for (uint64_t o = 0; o < len; o += n) {
            // Nothing of the bin is written before its clustering ends: stopping here leaves
            // the file as it was.
            if (o % (64 * n) == 0) utils::pollInterrupt();
            const unsigned long long* cfp = buffer + o;
            if (cfp[n - 1] == 0) continue;  // vacated slot, or no bit set
            if (layout::firstMisplacedMember(cfp, 1, n, static_cast<uint64_t>(s.molIdOffset),
                                             static_cast<uint64_t>(s.fpSize), static_cast<uint64_t>(p)) == 0) {
                throw std::runtime_error("\"cfpData\" of bin " + std::to_string(p) + " in '" + s.fileName +
                                         "' holds a fingerprint that does not have " + std::to_string(p) +
                                         " bits set");
            }
            if (disk) _addFingerprintToClusterDiskMemory(cfp, startWord + o, p, clusters, memberIndex);
            else _addFingerprintToCluster(cfp, startWord + o, p, clusters, memberIndex);
        }
        if (k % 10 == 0) clusters.sortBySize();
    }
    if (disk) _writeClustersDiskMemory(binGroup, clusters, memberIndex);
    else _writeClusters(binGroup, clusters, memberIndex, binWords);
    std::cout << "PopCount: " << p << "; No. of FPs: " << total / n << "; No. of clusters: " << clusters.size()
              << std::endl;
}

size_t InnerClusteringAgent::_findCluster(const unsigned long long* x, const BinClusters& clusters) const {
    const FingerprintStore& s = *fpStore;
    const size_t m = static_cast<size_t>(s.molIdOffset);
    const size_t f = clusters.fpWords;
    const float t = s.innerClusteringThreshold;
    const uint64_t xPop = x[s.CFPPopCountIndex];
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

size_t InnerClusteringAgent::_join(const unsigned long long* x, size_t c, BinClusters& clusters) {
    const FingerprintStore& s = *fpStore;
    const size_t m = static_cast<size_t>(s.molIdOffset);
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

void InnerClusteringAgent::_addFingerprintToCluster(const unsigned long long* cfp, unsigned long long fpOffset, int,
                                                   BinClusters& clusters, std::vector<unsigned long long>& memberIndex) {
    const size_t c = _join(cfp, _findCluster(cfp, clusters), clusters);
    memberIndex.push_back(fpOffset);
    memberIndex.push_back(clusters.stableId[c]);
}

void InnerClusteringAgent::_addFingerprintToClusterDiskMemory(const unsigned long long* cfp,
                                                             unsigned long long fpOffset, int, BinClusters& clusters,
                                                             std::vector<unsigned long long>& memberIndex) {
    const size_t c = _join(cfp, _findCluster(cfp, clusters), clusters);
    // Record the cluster's stable identity, which survives the periodic sort.
    memberIndex.push_back(fpOffset);
    memberIndex.push_back(clusters.stableId[c]);
}

bool InnerClusteringAgent::_openClustersGroup(H5::Group* binGroup, const BinClusters& clusters,
                                             std::unique_ptr<H5::Group>& out) {
    if (clusters.size() == 0 && utils::linkExists(binGroup, fpStore->clustersName)) {
        binGroup->unlink(fpStore->clustersName);
        return false;
    }
    // The bin's threshold is written last; drop the old one first, so that a bin whose new
    // clusters were not completely written (a crash, a full disk) is clustered again by the
    // next pass instead of being taken as done.
    if (binGroup->attrExists("innerClusteringThreshold")) binGroup->removeAttr("innerClusteringThreshold");
    out = utils::removeAndOpenGroup(binGroup, fpStore->clustersName);
    return true;
}

void InnerClusteringAgent::_writeRepresentativesAndIds(H5::Group* clustersGroup,
                                                       const BinClusters& clusters, std::vector<uint64_t>& starts) {
    const FingerprintStore& s = *fpStore;
    const size_t n = static_cast<size_t>(s.CFPSize);
    const size_t m = static_cast<size_t>(s.molIdOffset);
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
    if (k > 0) utils::appendFingerPrintDatasetToH5(clustersGroup, s.clusterFpName, reps.data(), reps.size(), n);
    std::vector<hsize_t> dims{k};
    utils::addDataSetToH5(clustersGroup, s.clusterIdsName, H5::PredType::NATIVE_INT, ids.data(), dims);
}

void InnerClusteringAgent::_finishBin(H5::Group* binGroup, H5::Group& clustersGroup) {
    // Written last: a bin carries its threshold only once all its cluster datasets are complete.
    utils::set_scaler_attribute<float>(binGroup, "innerClusteringThreshold", H5::PredType::NATIVE_FLOAT,
                                       fpStore->innerClusteringThreshold);
    clustersGroup.close();
}

template <typename Source>
void InnerClusteringAgent::_writeMembers(H5::Group* clustersGroup, const BinClusters& clusters,
                                         const std::vector<unsigned long long>& memberIndex,
                                         const std::vector<uint64_t>& starts, uint64_t total, Source&& source) {
    const FingerprintStore& s = *fpStore;
    // Disk mode creates the whole dataset first (undefined fill) and overwrites it; memory mode
    // creates it with its first piece.
    const bool preallocated = utils::linkExists(clustersGroup, s.fpArrayInClusterName);
    const uint64_t n = static_cast<uint64_t>(s.CFPSize);
    const size_t k = clusters.size();
    // Destination of each member: the next free place of the cluster it joined.
    std::vector<uint64_t> cursorById(k);
    for (size_t i = 0; i < k; ++i) cursorById[clusters.stableId[i]] = starts[i];
    const size_t members = memberIndex.size() / 2;
    std::vector<uint64_t> dest(members);
    for (size_t j = 0; j < members; ++j) {
        uint64_t& cur = cursorById[memberIndex[2 * j + 1]];
        dest[j] = cur;
        cur += n;
    }
    // Fill a bounded output window at a time, so each dataset is written in large pieces.
    const uint64_t window = std::max<uint64_t>(n, (uint64_t{4} << 20) / n * n);
    std::vector<unsigned long long> out;
    for (uint64_t wStart = 0; wStart < total; wStart += window) {
        const uint64_t wEnd = std::min(total, wStart + window);
        out.assign(wEnd - wStart, 0);
        source(dest, wStart, wEnd, out.data());
        if (preallocated) {
            utils::updateFingerprintAtIndex(clustersGroup, s.fpArrayInClusterName, wStart, out.size(), out.data());
        } else {
            utils::appendFingerPrintDatasetToH5(clustersGroup, s.fpArrayInClusterName, out.data(), out.size(), n);
        }
    }
}

bool InnerClusteringAgent::_writeClusters(H5::Group* binGroup, BinClusters& clusters,
                                          std::vector<unsigned long long>& memberIndex,
                                          const std::vector<unsigned long long>& binWords) {
    std::unique_ptr<H5::Group> group;
    if (!_openClustersGroup(binGroup, clusters, group)) return true;
    const FingerprintStore& s = *fpStore;
    const uint64_t n = static_cast<uint64_t>(s.CFPSize);
    std::vector<uint64_t> starts;
    _writeRepresentativesAndIds(group.get(), clusters, starts);
    const uint64_t total = memberIndex.size() / 2 * n;
    _writeMembers(group.get(), clusters, memberIndex, starts, total,
                  [&](const std::vector<uint64_t>& dest, uint64_t wStart, uint64_t wEnd, unsigned long long* out) {
                      for (size_t j = 0; j < dest.size(); ++j) {
                          if (dest[j] >= wStart && dest[j] < wEnd) {
                              std::memcpy(out + (dest[j] - wStart), binWords.data() + memberIndex[2 * j],
                                          n * sizeof(unsigned long long));
                          }
                      }
                  });
    _finishBin(binGroup, *group);
    return true;
}

bool InnerClusteringAgent::_writeClustersDiskMemory(H5::Group* binGroup, BinClusters& clusters,
                                                    std::vector<unsigned long long>& memberIndex) {
    std::unique_ptr<H5::Group> group;
    if (!_openClustersGroup(binGroup, clusters, group)) return true;
    const FingerprintStore& s = *fpStore;
    const uint64_t n = static_cast<uint64_t>(s.CFPSize);
    std::vector<uint64_t> starts;
    _writeRepresentativesAndIds(group.get(), clusters, starts);
    const uint64_t total = memberIndex.size() / 2 * n;
    utils::createEmptyFpDataset(group.get(), s.fpArrayInClusterName, total, n);
    std::vector<unsigned long long> readBuf(n * kBatchCFPs);
    const size_t members = memberIndex.size() / 2;
    _writeMembers(group.get(), clusters, memberIndex, starts, total,
                  [&](const std::vector<uint64_t>& dest, uint64_t wStart, uint64_t wEnd, unsigned long long* out) {
                      // Members are listed in "cfpData" order: stream it batch by batch and
                      // read only the batches that hold a member of this window.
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
                              utils::getFingerprintFromIndex(binGroup, "cfpData", batchStart, last - batchStart,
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
    _finishBin(binGroup, *group);
    return true;
}
