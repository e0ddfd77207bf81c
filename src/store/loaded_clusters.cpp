/*
 * Reads clusters from an HDF5 file into flat word arrays, one LoadedBin per popcount, and checks
 * them on the way in. load has _loadBin compare the dataset sizes, then read the representatives,
 * then either read the members or keep their dataset open. With the dataset kept open, readMembers
 * later fetches word ranges through it, so it depends on an earlier load with representativesOnly
 * and works until clear. The layout and file name saved by load serve the checks on both paths.
 */
#include "store/loaded_clusters.hpp"

#include <stdexcept>

#include "clustering/cluster_checks.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"

namespace {

[[noreturn]] void missingPath(const std::string& name) {
    throw std::runtime_error("The following path in h5 file does not exist: " + name +
                             "!\n  There are inconsistencies in h5 file. Please rebuild the file!");
}

}  // namespace

// Swapping with a temporary gives the memory back, which vector::clear would not do. No lock is
// taken, so this and load must not run while another thread is in readMembers.
void LoadedClusters::clear() {
    std::vector<LoadedBin>().swap(bins);
    memberDatasets.clear();
    membersLoaded = false;
}

void LoadedClusters::load(H5::Group& root, const std::vector<int>& popCounts, const utils::CFPLayout& fileLayout,
                          const std::string& name, bool representativesOnly) {
    clear();
    layout = fileLayout;
    fileName = name;
    if (!utils::linkExists(&root, names::kPopCountBins)) {
        if (popCounts.empty()) return;  // an empty database has no bins to load
        missingPath(names::kPopCountBins);
    }
    try {
        H5::Group binsGroup = root.openGroup(names::kPopCountBins);
        bins.resize(popCounts.size());
        for (size_t i = 0; i < popCounts.size(); ++i) {
            bins[i].popCount = popCounts[i];
            _loadBin(binsGroup, bins[i], representativesOnly);
        }
    } catch (...) {
        clear();
        throw;
    }
    // Reached only after each bin has loaded, so hasMembers cannot be true for a partial load.
    membersLoaded = !representativesOnly;
}

void LoadedClusters::_loadBin(H5::Group& binsGroup, LoadedBin& bin, bool representativesOnly) {
    const int p = bin.popCount;
    const std::string binName = names::binGroup(p);
    if (!utils::linkExists(&binsGroup, binName)) missingPath(binName);
    H5::Group binGroup = binsGroup.openGroup(binName);
    // A bin without this group is valid: its counts stay 0 and it gets no member dataset, so
    // readMembers throws for its popcount.
    if (!utils::linkExists(&binGroup, names::kClusters)) return;
    H5::Group clusters = binGroup.openGroup(names::kClusters);
    std::vector<int> ids;
    if (!utils::readDataSetFromH5<int>(&clusters, names::kClusterIDs, H5::PredType::NATIVE_INT, ids)) {
        missingPath(names::kClusterIDs);
    }
    const std::string damaged = "Damaged clusters in bin " + std::to_string(p) + " of '" + fileName + "': ";
    const uint64_t listed = ids.size();
    if (!utils::linkExists(&clusters, names::kClusterFP) || !utils::linkExists(&clusters, names::kFpArrayInCluster)) {
        if (listed > 0) {
            throw std::runtime_error(damaged +
                                     "\"clusterIDs\" lists clusters but \"clusterFP\" or \"fpArrayInCluster\" "
                                     "is missing");
        }
        return;  // clusters listed without data: nothing to scan
    }
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    const uint64_t repWords = utils::storedSizeOfFingerPrintDatasetInH5(&clusters, names::kClusterFP);
    const uint64_t memberWords = utils::storedSizeOfFingerPrintDatasetInH5(&clusters, names::kFpArrayInCluster);
    // Sizes are in words, n per fingerprint, with one representative per listed id. With n = 10
    // and 2 ids, 20 words pass, 25 leave a remainder, and 30 make 3 representatives and are
    // refused.
    if (repWords % n != 0 || memberWords % n != 0 || repWords / n != listed) {
        throw std::runtime_error(damaged + "cluster datasets do not hold whole compact fingerprints for the " +
                                 std::to_string(listed) + " clusters listed");
    }
    bin.clusterFPs.resize(repWords);
    if (repWords > 0) utils::getFingerprintFromIndex(&clusters, names::kClusterFP, 0, repWords, bin.clusterFPs.data());
    // Runs in both modes, before any member is read, because word 0 of each representative is an
    // offset into the memberWords words of member data.
    cluster_checks::checkClusterOffsets(fileName, p, bin.clusterFPs.data(), listed, memberWords, layout);
    bin.numClusters = listed;
    bin.numFPs = memberWords / n;
    if (representativesOnly) {
        // Only the dataset's kind is checked now. The member words are checked range by range in
        // readMembers, and numFPs is already set although fpArray stays empty.
        H5::DataSet members = clusters.openDataSet(names::kFpArrayInCluster);
        utils::requireWordArray(members, names::kFpArrayInCluster);
        memberDatasets.emplace(p, std::move(members));
        return;
    }
    bin.fpArray.resize(memberWords);
    if (memberWords > 0) {
        utils::getFingerprintFromIndex(&clusters, names::kFpArrayInCluster, 0, memberWords, bin.fpArray.data());
    }
    cluster_checks::checkMembers(fileName, p, bin.fpArray.data(), bin.numFPs, layout);
}

// The range counts words, not fingerprints. If one cluster's end offset is 30 and the next one's
// is 50, the second cluster is [30, 50): 20 words, or 2 fingerprints at 10 words each.
void LoadedClusters::readMembers(int popCount, uint64_t start, uint64_t end,
                                 std::vector<unsigned long long>& out) const {
    std::lock_guard<std::mutex> lock(readMutex);
    const auto it = memberDatasets.find(popCount);
    if (it == memberDatasets.end()) {
        throw std::runtime_error("bin " + std::to_string(popCount) + " has no clusters open for disk reads");
    }
    // The subtraction below is unsigned: 5 - 6 would wrap to a huge count and reach resize.
    if (end < start) {
        throw std::runtime_error("invalid member range [" + std::to_string(start) + ", " + std::to_string(end) + ")");
    }
    const hsize_t count = end - start;
    out.resize(count);
    // An empty range leaves out empty without touching the file, but the bin must still be open,
    // since the lookup comes first.
    if (count == 0) return;
    const H5::DataSet& ds = it->second;
    H5::DataSpace fileSpace = ds.getSpace();
    const hsize_t st[1] = {start};
    const hsize_t cnt[1] = {count};
    fileSpace.selectHyperslab(H5S_SELECT_SET, cnt, st);
    H5::DataSpace memSpace(1, cnt);
    ds.read(out.data(), H5::PredType::NATIVE_UINT64, memSpace, fileSpace);
    // The check takes a number of whole fingerprints, so callers need to pass ranges that start
    // and end on fingerprint boundaries.
    cluster_checks::checkMembers(fileName, popCount, out.data(), count / static_cast<uint64_t>(layout.CFPSize),
                                 layout);
}
