/*
 * Opens a clustered database file, keeps its loaded store, and works out which popcount bins a
 * query must visit. The constructor loads the store and copies its layout. A packed query's
 * popcount word then goes through filterPopcountBins, which returns ordered records pointing at
 * the store's own bins, so a list is usable only while those bins stay loaded. The cache functions
 * size their per-cluster arrays from such a list, and _members turns a cluster's range into
 * fingerprint words. Closing empties fpStore, which _requireOpen tests.
 */
#include "search/fp_search_engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

#include "utils/compact_fp.hpp"
#include "utils/errors.hpp"
#include "utils/log.hpp"

namespace {

// One zero-filled entry per cluster of the admitted bins, and a start pointer per bin.
template <typename Cache>
Cache makeClusterCache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    Cache c;
    uint64_t total = 0;
    for (const auto& b : bins) total += b.bin->numClusters;
    // The buffer gets its full size before any pointer into it is taken, since growing it later
    // could move the storage and leave binStart dangling.
    c.buffer.assign(total, 0);
    uint64_t at = 0;
    for (const auto& b : bins) {
        // Entry k belongs to bins[k], so the list must keep its order while the cache is in use.
        // Bins of 3, 5 and 2 clusters start at entries 0, 3 and 8 of 10.
        c.binStart.push_back(c.buffer.data() + at);
        at += b.bin->numClusters;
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

SearchMode parseSearchMode(const std::string& mode) { return mode == "disk" ? SearchMode::Disk : SearchMode::Memory; }

FPSearchEngine::FPSearchEngine(const std::string& filename, SearchMode mode_) : mode(mode_) {
    struct stat st {};
    if (::stat(filename.c_str(), &st) != 0) {
        // ENOTDIR means a parent in the path is not a directory, so it counts as a missing file
        // too; other failures, such as denied permission, keep their system error code.
        if (errno == ENOENT || errno == ENOTDIR) {
            throw FileNotFoundException("Database file not found: '" + filename + "'");
        }
        throw std::system_error(errno, std::generic_category(), "cannot query '" + filename + "'");
    }
    fpStore = std::make_unique<FingerprintStore>(filename);
    layout = fpStore->getLayout();
    fpStore->loadDataInMemory(mode == SearchMode::Disk);
    _warnUnclustered();
}

FPSearchEngine::~FPSearchEngine() = default;

void FPSearchEngine::_warnUnclustered() const {
    // The map is ordered by popcount, so 3 molecules in bin 12 and 1 in bin 40 read "12 (3), 40
    // (1)", with a total of 4.
    const std::map<int, uint64_t> missing = fpStore->unclusteredMolecules();
    if (missing.empty()) return;
    uint64_t total = 0;
    std::string bins;
    for (const auto& [p, count] : missing) {
        total += count;
        bins += (bins.empty() ? "" : ", ") + std::to_string(p) + " (" + std::to_string(count) + ")";
    }
    utils::logWarning("Warning: " + std::to_string(total) + " molecules of '" + fpStore->getFileName() +
                      "' are in no cluster and cannot be found until the file is clustered again; popcount bins: " +
                      bins);
}

void FPSearchEngine::close() {
    if (!fpStore) return;
    fpStore->close();
    // Moving the pointer leaves fpStore null, so a second close() returns at once and does not
    // replace the retired store.
    retiredStore = std::move(fpStore);
}

void FPSearchEngine::_requireOpen(const char* operation) const {
    if (!fpStore) throw std::runtime_error(std::string(operation) + ": the search engine is closed");
}

unsigned long long FPSearchEngine::getNumberOfMolecules() const {
    _requireOpen("num_mols");
    return fpStore->getNumberOfMolecules();
}

PackedQueries FPSearchEngine::packQueries(const std::vector<std::string_view>& texts) const {
    return PackedQueries::fromTexts(texts, layout);
}

FPSearchEngine::BinList FPSearchEngine::filterPopcountBins(unsigned long long queryPopCount, float threshold,
                                                           const utils::SimilarityMetric& metric) const {
    BinList bins;
    const int32_t q = static_cast<int32_t>(queryPopCount);
    for (const LoadedBin& loaded : fpStore->getLoadedClusters().getBins()) {
        const int32_t p = loaded.popCount;
        const int32_t hi = std::max(p, q);
        if (hi <= 0) continue;  // two empty fingerprints have no score
        const float bound = metric.bound(static_cast<uint64_t>(q), static_cast<uint64_t>(p));
        // Written as a negation so that a NaN bound is rejected as well. With Tanimoto, q = 40 and
        // threshold 0.7, p = 50 is admitted (40/50 = 0.8) and p = 60 is not (40/60 = 0.667).
        if (!(bound >= threshold)) continue;
        utils::dt_inner_clusters_fingerprints_maxscore rec;
        rec.bin = &loaded;
        rec.popCount = p;
        rec.maxScore = bound;
        rec.maxPopCount = hi;
        bins.push_back(rec);
    }
    // Equal bounds are ordered by distance from the query's popcount, then by smaller popcount,
    // which keeps the order deterministic. With Tanimoto and q = 40, bins 32 and 50 are both
    // bounded by 0.8; 32 comes first, at distance 8 against 10.
    std::sort(bins.begin(), bins.end(), [q](const auto& a, const auto& b) {
        if (a.maxScore != b.maxScore) return a.maxScore > b.maxScore;
        const int64_t da = std::llabs(static_cast<int64_t>(a.popCount) - q);
        const int64_t db = std::llabs(static_cast<int64_t>(b.popCount) - q);
        if (da != db) return da < db;
        return a.popCount < b.popCount;
    });
    return bins;
}

FPSearchEngine::BinList FPSearchEngine::_admittedBins(const unsigned long long* query, float threshold,
                                                     const utils::SimilarityMetric& metric,
                                                     SearchStats* stats) const {
    BinList bins = filterPopcountBins(query[layout.CFPPopCountIndex], threshold, metric);
    // Added rather than assigned, so one stats object can accumulate over several queries.
    if (stats) stats->binsAdmitted += bins.size();
    return bins;
}

const unsigned long long* FPSearchEngine::_members(const utils::dt_inner_clusters_fingerprints_maxscore& bin,
                                                  const clusters::MemberRange& range,
                                                  std::vector<unsigned long long>& buffer) const {
    // Decided by what the store holds, not by the engine's mode: the store can be loaded
    // again through fp_store.load_data_in_memory().
    const LoadedClusters& loaded = fpStore->getLoadedClusters();
    // range.start is an offset in words of the bin's array, not a molecule number. This pointer
    // refers to the store's memory, while the one returned below lasts only until buffer is
    // changed or destroyed.
    if (loaded.hasMembers()) return bin.bin->fpArray.data() + range.start;
    loaded.readMembers(bin.popCount, range.start, range.end, buffer);
    return buffer.data();
}

AllPairsScan FPSearchEngine::allPairs() const {
    _requireOpen("all_pairs");
    // The test is on the engine's mode, not on hasMembers(), so a Disk engine is refused even if
    // its store has since been loaded with members.
    if (mode != SearchMode::Memory) {
        throw std::runtime_error("all-pairs search reads every molecule many times and needs the database in memory: "
                                 "open the search engine with mode 'memory' (this one uses mode 'disk')");
    }
    // The scan keeps a reference to these bins, so the store must stay loaded for as long as the
    // scan is used.
    return AllPairsScan(fpStore->getLoadedClusters().getBins(), fpStore->getLayout());
}
