// Loading every bin's clusters for search, and reading one cluster's members from disk.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "store/fingerprint_store.hpp"
#include "store/layout_checks.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"

namespace {

// The buffer comes from malloc, so it must be released with free, not delete. Zero words still
// request one byte, because malloc(0) may return null and that would be mistaken for a lack of
// memory.
unsigned long long* allocWords(uint64_t n) {
    void* p = std::malloc(n == 0 ? 1 : n * sizeof(unsigned long long));
    if (!p) throw std::bad_alloc();
    return static_cast<unsigned long long*>(p);
}

}  // namespace

// Does not return: callers go on to use the path without a further check.
void FingerprintStore::_missingPath(const std::string& name) const {
    throw std::runtime_error("The following path in h5 file does not exist: " + name +
                             "!\n  There are inconsistencies in h5 file. Please rebuild the file!");
}

// In a mode other than "r" the call does nothing and reports nothing, not even a closed store.
void FingerprintStore::loadDataInMemory(bool representativesOnly) {
    if (mode != "r") return;
    requireOpen("load_data_in_memory");
    _populateDataInMemory(representativesOnly);
}

// Builds one record per popcount through _populateClustersInMemory, which checks the datasets as
// it reads them. Damage is reported by an exception, so the return value is true whenever the call
// returns.
bool FingerprintStore::_populateDataInMemory(bool representativesOnly) {
    requireOpen("load_data_in_memory");
    if (!utils::linkExists(rootGroup.get(), popCountBinsName)) {
        // A missing bins group is accepted just when no popcounts are listed; otherwise the file
        // contradicts itself. Earlier arrays are still dropped, so no stale clusters remain.
        if (popCounts.empty()) {  // an empty database has no bins to load
            freeMemory();
            return true;
        }
        _missingPath(popCountBinsName);
    }
    // A second load replaces the first one; its arrays are released.
    freeMemory();
    {
        auto bins = utils::createOrOpenGroup(rootGroup.get(), popCountBinsName);
        // Entry i belongs to popCounts[i], so a bin without clusters still takes its place, with
        // little more than its popcount set.
        clustersInMemory.resize(popCounts.size());
        for (size_t i = 0; i < popCounts.size(); ++i) {
            const int p = popCounts[i];
            if (!utils::linkExists(bins.get(), _getPopCountGroupName(p))) _missingPath(_getPopCountGroupName(p));
            utils::dt_inner_clusters_fingerprints rec;
            rec.popCount = p;
            try {
                _populateClustersInMemory(p, &rec, representativesOnly);
            } catch (...) {
                // The record is not in clustersInMemory yet, so its arrays have to be released
                // here or they would leak.
                utils::free_dt_inner_clusters_fingerprints(rec);
                throw;
            }
            clustersInMemory[i] = rec;
        }
    }
    return true;
}

// The first word of a representative is the end, in words and exclusive, of its members in
// "fpArrayInCluster"; they begin where the previous cluster ends. With n = 10, ends 20, 50 and 60
// describe clusters of 2, 3 and 1 members, and memberWords must be 60.
void FingerprintStore::_checkClusterOffsets(int p, const unsigned long long* reps, uint64_t k,
                                            uint64_t memberWords) const {
    const uint64_t n = static_cast<uint64_t>(CFPSize);
    uint64_t prev = 0;
    for (uint64_t c = 0; c < k; ++c) {
        const uint64_t end = reps[c * n];
        // Requiring an end beyond the previous one also rules out empty clusters, the first
        // included, since prev starts at 0.
        if (end <= prev || end % n != 0 || end > memberWords) {
            throw std::runtime_error("Damaged clusters in bin " + std::to_string(p) + " of '" + fileName +
                                     "': member offsets of the representatives are not increasing whole "
                                     "fingerprints within \"fpArrayInCluster\"");
        }
        prev = end;
    }
    // Members after the last end would belong to no cluster. With no clusters at all, prev stays 0
    // and the member array must be empty.
    if (prev != memberWords) {
        throw std::runtime_error("Damaged clusters in bin " + std::to_string(p) + " of '" + fileName +
                                 "': the representatives do not cover \"fpArrayInCluster\"");
    }
}

// Fills the record step by step and stores each buffer in it before reading, so that the caller
// can free whatever was allocated if a later step throws.
void FingerprintStore::_populateClustersInMemory(int p, utils::dt_inner_clusters_fingerprints* record,
                                                 bool representativesOnly) {
    const uint64_t n = static_cast<uint64_t>(CFPSize);
    auto bins = utils::createOrOpenGroup(rootGroup.get(), popCountBinsName);
    std::unique_ptr<H5::Group> bin = std::make_unique<H5::Group>(bins->openGroup(_getPopCountGroupName(p)));
    // A bin that has not been clustered is no error: the record is left as the caller prepared it.
    if (!utils::linkExists(bin.get(), clustersName)) return;
    std::unique_ptr<H5::Group> clusters = std::make_unique<H5::Group>(bin->openGroup(clustersName));
    std::vector<int> ids;
    if (!utils::readDataSetFromH5<int>(clusters.get(), clusterIdsName, H5::PredType::NATIVE_INT, ids)) {
        _missingPath(clusterIdsName);
    }
    record->popCount = p;
    record->numClusters = ids.size();
    if (!utils::linkExists(clusters.get(), clusterFpName) || !utils::linkExists(clusters.get(), fpArrayInClusterName)) {
        // Absent datasets are consistent with an empty id list, but not with listed clusters.
        if (record->numClusters > 0) {
            throw std::runtime_error("Damaged clusters in bin " + std::to_string(p) + " of '" + fileName +
                                     "': \"clusterIDs\" lists clusters but \"clusterFP\" or \"fpArrayInCluster\" "
                                     "is missing");
        }
        return;
    }
    const uint64_t repWords = utils::storedSizeOfFingerPrintDatasetInH5(clusters.get(), clusterFpName);
    const uint64_t memberWords = utils::storedSizeOfFingerPrintDatasetInH5(clusters.get(), fpArrayInClusterName);
    // There is exactly one representative per cluster id. With n = 10 and 3 ids, clusterFP must
    // hold 30 words; this is settled before anything is allocated.
    if (repWords % n != 0 || memberWords % n != 0 || repWords / n != record->numClusters) {
        throw std::runtime_error("Damaged clusters in bin " + std::to_string(p) + " of '" + fileName +
                                 "': cluster datasets do not hold whole compact fingerprints for the " +
                                 std::to_string(record->numClusters) + " clusters listed");
    }
    record->clusterFPs = allocWords(repWords);
    if (repWords > 0) utils::getFingerprintFromIndex(clusters.get(), clusterFpName, 0, repWords, record->clusterFPs);
    // The offsets are checked against the stored length even when the members themselves stay on
    // disk, since later reads by range depend on them.
    _checkClusterOffsets(p, record->clusterFPs, record->numClusters, memberWords);
    // The member count is set in both cases; with representativesOnly it describes data that was
    // not loaded.
    record->numFPs = memberWords / n;
    if (!representativesOnly) {
        record->fpArray = allocWords(memberWords);
        if (memberWords > 0) {
            utils::getFingerprintFromIndex(clusters.get(), fpArrayInClusterName, 0, memberWords, record->fpArray);
        }
        _checkMembers(p, record->fpArray, record->numFPs);
    }
}

// firstMisplacedMember gives the index of the first member that does not fit popcount p; a result
// of count or more means that none was found.
void FingerprintStore::_checkMembers(int p, const unsigned long long* words, uint64_t count) const {
    const uint64_t bad = layout::firstMisplacedMember(words, count, static_cast<uint64_t>(CFPSize),
                                                      static_cast<uint64_t>(molIdOffset), static_cast<uint64_t>(fpSize),
                                                      static_cast<uint64_t>(p));
    if (bad < count) {
        throw std::runtime_error("Damaged clusters in bin " + std::to_string(p) + " of '" + fileName +
                                 "': a member in \"fpArrayInCluster\" does not have " + std::to_string(p) +
                                 " bits set (popcount word and fingerprint)");
    }
}

// Keeps the groups and member datasets open, keyed by popcount, so that getFPsForCluster can read
// ranges without reopening them. It has to run before that method is used.
void FingerprintStore::initH5GroupsMappingForPopCountBins() {
    requireOpen("initH5GroupsMappingForPopCountBins");
    if (!utils::linkExists(rootGroup.get(), popCountBinsName)) {
        if (popCounts.empty()) return;
        _missingPath(popCountBinsName);
    }
    popCountBinsGroup = utils::createOrOpenGroup(rootGroup.get(), popCountBinsName);
    for (int p : popCounts) {
        const std::string name = _getPopCountGroupName(p);
        if (!utils::linkExists(popCountBinsGroup.get(), name)) _missingPath(name);
        auto bin = std::make_unique<H5::Group>(popCountBinsGroup->openGroup(name));
        if (utils::linkExists(bin.get(), clustersName)) {
            auto clusters = std::make_unique<H5::Group>(bin->openGroup(clustersName));
            // A bin without this dataset gets no entry in memberDatasets, and getFPsForCluster
            // then throws for it.
            if (utils::linkExists(clusters.get(), fpArrayInClusterName)) {
                auto members = std::make_unique<H5::DataSet>(clusters->openDataSet(fpArrayInClusterName));
                utils::requireWordArray(*members, fpArrayInClusterName);
                memberDatasets[p] = std::move(members);
            }
            clusterGroups[p] = std::move(clusters);
        }
        popCountBinGroups[p] = std::move(bin);
    }
}

// Reads the half-open range [start, end) of a bin's member array, counted in words: with CFPSize
// 10, start 20 and end 50 give 3 fingerprints. The caller owns the returned buffer and releases it
// with free.
unsigned long long* FingerprintStore::getFPsForCluster(int popCount, int start, int end) {
    // Held for the whole call, so threads take turns with the shared dataset handles.
    std::lock_guard<std::mutex> lock(diskReadMutex);
    requireOpen("getFPsForCluster");
    auto it = memberDatasets.find(popCount);
    if (it == memberDatasets.end() || !it->second) {
        throw std::runtime_error("getFPsForCluster: bin " + std::to_string(popCount) +
                                 " has no clusters mapped for disk reads");
    }
    if (start < 0 || end < start) {
        throw std::runtime_error("getFPsForCluster: invalid member range [" + std::to_string(start) + ", " +
                                 std::to_string(end) + ")");
    }
    const hsize_t count = static_cast<hsize_t>(end - start);
    unsigned long long* out = allocWords(count);
    // An empty range returns a non-null buffer that must still be freed, without touching the
    // file.
    if (count == 0) return out;
    try {
        H5::DataSet& ds = *it->second;
        H5::DataSpace fileSpace = ds.getSpace();
        hsize_t st[1] = {static_cast<hsize_t>(start)};
        hsize_t cnt[1] = {count};
        fileSpace.selectHyperslab(H5S_SELECT_SET, cnt, st);
        H5::DataSpace memSpace(1, cnt);
        ds.read(out, H5::PredType::NATIVE_UINT64, memSpace, fileSpace);
        _checkMembers(popCount, out, count / static_cast<uint64_t>(CFPSize));
    } catch (...) {
        // Nobody else holds the buffer yet when the read or the member check fails.
        std::free(out);
        throw;
    }
    return out;
}

// Maps a popcount to the number of its molecules that are in no cluster; bins with nothing left to
// cluster are left out. Unlike loading, it skips a listed bin whose group is missing.
std::map<int, uint64_t> FingerprintStore::unclusteredMolecules() {
    requireOpen("unclusteredMolecules");
    std::map<int, uint64_t> out;
    if (!utils::linkExists(rootGroup.get(), popCountBinsName)) return out;
    const uint64_t n = static_cast<uint64_t>(CFPSize);
    auto bins = utils::createOrOpenGroup(rootGroup.get(), popCountBinsName);
    std::vector<unsigned long long> block;
    for (int p : popCounts) {
        if (!utils::linkExists(bins.get(), _getPopCountGroupName(p))) continue;
        auto bin = std::make_unique<H5::Group>(bins->openGroup(_getPopCountGroupName(p)));
        // Checked lengths: a damaged file may declare far more rows than it stores.
        const uint64_t rows = utils::storedSizeOfFingerPrintDatasetInH5(bin.get(), "cfpData") / n;
        uint64_t clustered = 0;
        if (utils::linkExists(bin.get(), clustersName)) {
            auto clusters = std::make_unique<H5::Group>(bin->openGroup(clustersName));
            clustered = utils::storedSizeOfFingerPrintDatasetInH5(clusters.get(), fpArrayInClusterName) / n;
        }
        // The comparison of lengths spares most of the work: "cfpData" is scanned just for bins
        // where it is longer than the member array.
        if (rows <= clustered) continue;
        // More slots than members: either slots vacated by updates or molecules added since the
        // bin was clustered. Only the popcount word tells them apart.
        uint64_t live = 0;
        // Reading in blocks bounds the memory used: 5000 rows are read as 4096 and then 904.
        constexpr uint64_t kRows = 4096;
        for (uint64_t r = 0; r < rows; r += kRows) {
            const uint64_t k = std::min(kRows, rows - r);
            block.resize(k * n);
            utils::getFingerprintFromIndex(bin.get(), "cfpData", r * n, k * n, block.data());
            // The popcount is the last word of a compact fingerprint, and an update that moves a
            // molecule to another bin zeroes it in the old slot.
            for (uint64_t i = 0; i < k; ++i) live += block[i * n + n - 1] != 0;
        }
        // With 10 rows, 2 of them vacated, and 7 clustered members, live is 8 and the bin is
        // reported with 1.
        if (live > clustered) out[p] = live - clustered;
    }
    return out;
}
