#include "search/fp_search_engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "utils/compact_fp.hpp"
#include "utils/errors.hpp"

namespace {

// One zero-filled entry per cluster of the admitted bins, and a start pointer per bin.
template <typename Cache>
Cache makeClusterCache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    Cache c;
    uint64_t total = 0;
    for (const auto& b : bins) total += b.numClusters;
    c.buffer.assign(total, 0);
    uint64_t at = 0;
    for (const auto& b : bins) {
        c.binStart.push_back(c.buffer.data() + at);
        at += b.numClusters;
    }
    return c;
}

}  // namespace

PopcntCache create_popcnt_clusters_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    return makeClusterCache<PopcntCache>(bins);
}

ClustersDoneCache create_clusters_done_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    return makeClusterCache<ClustersDoneCache>(bins);
}

FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode_) {
    struct stat st {};
    if (::stat(filename.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            throw FileNotFoundException("Database file not found: '" + filename + "'");
        }
        throw std::system_error(errno, std::generic_category(), "cannot query '" + filename + "'");
    }
    fpStore = std::make_unique<FingerprintStore>(filename, 15, "r", 0, "", "", 0.2f, "memory", false);
    molIdMaxLength = fpStore->molIdMaxLength;
    fpSize = static_cast<int32_t>(fpStore->fpSize);
    CFPSize = static_cast<int32_t>(fpStore->CFPSize);
    molIdOffset = static_cast<int32_t>(fpStore->molIdOffset);
    CFPPopCountIndex = static_cast<int32_t>(fpStore->CFPPopCountIndex);
    mode = mode_;
    if (mode == "disk") {
        normalSearchFn = &FPSearchEngine::_normal_search_disk;
        fpStore->loadDataInMemory(true);
        fpStore->initH5GroupsMappingForPopCountBins();
    } else {
        normalSearchFn = &FPSearchEngine::_normal_search_memory_stepped;
        fpStore->loadDataInMemory(false);
    }
    warnUnclustered();
}

FPSearchEngine::~FPSearchEngine() = default;

void FPSearchEngine::warnUnclustered() const {
    const std::map<int, uint64_t> missing = fpStore->unclusteredMolecules();
    if (missing.empty()) return;
    uint64_t total = 0;
    std::string bins;
    for (const auto& [p, count] : missing) {
        total += count;
        bins += (bins.empty() ? "" : ", ") + std::to_string(p) + " (" + std::to_string(count) + ")";
    }
    std::cerr << "Warning: " << total << " molecules of '" << fpStore->fileName
              << "' are in no cluster and cannot be found until the file is clustered again; popcount bins: "
              << bins << std::endl;
}

void FPSearchEngine::close() {
    if (!fpStore) return;
    fpStore->freeMemory();
    fpStore->close();
    retiredStore = std::move(fpStore);
}

void FPSearchEngine::requireOpen(const char* operation) const {
    if (!fpStore) throw std::runtime_error(std::string(operation) + ": the search engine is closed");
}

unsigned long long FPSearchEngine::getNumberOfMolecules() const {
    requireOpen("num_mols");
    return fpStore->getNumberOfMolecules();
}

std::vector<unsigned long long> FPSearchEngine::prepareQuery(std::string_view bits) const {
    const size_t expected = static_cast<size_t>(fpSize) * 64;
    if (bits.size() != expected) {
        throw std::invalid_argument("query fingerprint has " + std::to_string(bits.size()) +
                                    " characters; this database expects " + std::to_string(expected) +
                                    " characters '0' or '1'");
    }
    utils::validateBitString(bits);
    std::vector<unsigned long long> q(static_cast<size_t>(CFPSize));
    utils::packCompactFP(bits, "_", q.data(), molIdOffset, CFPSize);
    return q;
}

FPSearchEngine::BinList FPSearchEngine::filterPopcountBins(unsigned long long queryPopCount, float threshold) const {
    BinList bins;
    const int32_t q = static_cast<int32_t>(queryPopCount);
    const auto& popCounts = fpStore->popCounts;
    const auto& loaded = fpStore->clustersInMemory;
    for (size_t i = 0; i < popCounts.size() && i < loaded.size(); ++i) {
        const int32_t p = popCounts[i];
        const int32_t hi = std::max(p, q), lo = std::min(p, q);
        const float bound = static_cast<float>(lo) / static_cast<float>(hi);
        if (!(bound >= threshold)) continue;
        utils::dt_inner_clusters_fingerprints_maxscore rec;
        rec.popCount = p;
        rec.numClusters = loaded[i].numClusters;
        rec.clusterFPs = loaded[i].clusterFPs;
        rec.numFPs = loaded[i].numFPs;
        rec.fpArray = loaded[i].fpArray;
        rec.maxScore = bound;
        rec.maxPopCount = hi;
        if (rec.clusterFPs == nullptr) rec.numClusters = 0;  // clusters listed without data: nothing to scan
        bins.push_back(rec);
    }
    std::sort(bins.begin(), bins.end(), [q](const auto& a, const auto& b) {
        if (a.maxScore != b.maxScore) return a.maxScore > b.maxScore;
        const int64_t da = std::llabs(static_cast<int64_t>(a.popCount) - q);
        const int64_t db = std::llabs(static_cast<int64_t>(b.popCount) - q);
        if (da != db) return da < db;
        return a.popCount < b.popCount;
    });
    return bins;
}
