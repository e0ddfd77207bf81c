#include "clustering/cluster_coverage.hpp"

#include <stdexcept>

#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"

namespace cluster_coverage {

namespace {

// Word 0 (the end offset) of representatives [first, end) of n words in "clusterFP".
std::vector<unsigned long long> endOffsets(const H5::DataSet& reps, uint64_t first, uint64_t end, uint64_t n) {
    std::vector<unsigned long long> ends(end - first);
    if (ends.empty()) return ends;
    H5::DataSpace file = reps.getSpace();
    const hsize_t start[1] = {first * n}, stride[1] = {n}, count[1] = {end - first};
    file.selectHyperslab(H5S_SELECT_SET, count, start, stride);
    const H5::DataSpace memory(1, count);
    reps.read(ends.data(), H5::PredType::NATIVE_ULLONG, memory, file);
    return ends;
}

std::optional<Coverage> readRecord(H5::Group* clustersGroup, const utils::CFPLayout& layout, uint64_t cfpWords,
                                   bool checkOffsets) {
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    if (!clustersGroup->attrExists(names::kClusteredWords) || !clustersGroup->attrExists(names::kGrownMembers) ||
        !utils::linkExists(clustersGroup, names::kMemberSlots) || !utils::linkExists(clustersGroup, names::kClusterIDs)) {
        return std::nullopt;
    }
    utils::requireWordArray(clustersGroup->openDataSet(names::kMemberSlots), names::kMemberSlots);
    Coverage c;
    c.coveredWords = utils::get_scaler_attribute<uint64_t>(clustersGroup, names::kClusteredWords);
    c.grownMembers = utils::get_scaler_attribute<uint64_t>(clustersGroup, names::kGrownMembers);
    // Declared lengths, compared with each other; only the one that sizes the read of the end
    // offsets is checked against what the file stores (asking costs a walk of its chunks).
    c.clusters = utils::sizeOfFingerPrintDatasetInH5(clustersGroup, names::kClusterIDs);
    const uint64_t repWords = utils::storedSizeOfFingerPrintDatasetInH5(clustersGroup, names::kClusterFP);
    const uint64_t memberWords = utils::sizeOfFingerPrintDatasetInH5(clustersGroup, names::kFpArrayInCluster);
    c.members = memberWords / n;
    if (memberWords % n != 0 || repWords != c.clusters * n || c.coveredWords % n != 0 || c.coveredWords > cfpWords ||
        c.grownMembers > c.members ||
        utils::sizeOfFingerPrintDatasetInH5(clustersGroup, names::kMemberSlots) != c.members) {
        return std::nullopt;
    }
    // The clusters hold together: their end offsets rise in whole fingerprints to the last
    // member. Only the offset word of each representative is read, not the representatives.
    const uint64_t first = checkOffsets || c.clusters == 0 ? 0 : c.clusters - 1;
    const std::vector<unsigned long long> ends =
        endOffsets(clustersGroup->openDataSet(names::kClusterFP), first, c.clusters, n);
    uint64_t previous = 0;
    for (const unsigned long long end : ends) {
        if (end <= previous || end % n != 0) return std::nullopt;
        previous = end;
    }
    if (previous != memberWords) return std::nullopt;
    return c;
}

}  // namespace

void write(H5::Group* clustersGroup, const std::vector<unsigned long long>& slots, uint64_t coveredWords,
           uint64_t grownMembers) {
    utils::createEmptyFpDataset(clustersGroup, names::kMemberSlots, slots.size(), 1);
    if (!slots.empty()) {
        utils::updateFingerprintAtIndex(clustersGroup, names::kMemberSlots, 0, slots.size(), slots.data());
    }
    setAttributes(clustersGroup, coveredWords, grownMembers);
}

void setAttributes(H5::Group* clustersGroup, uint64_t coveredWords, uint64_t grownMembers) {
    utils::set_scaler_attribute<uint64_t>(clustersGroup, names::kClusteredWords, H5::PredType::NATIVE_UINT64,
                                          coveredWords);
    utils::set_scaler_attribute<uint64_t>(clustersGroup, names::kGrownMembers, H5::PredType::NATIVE_UINT64,
                                          grownMembers);
}

std::optional<Coverage> read(H5::Group* clustersGroup, const utils::CFPLayout& layout, uint64_t cfpWords,
                             bool checkOffsets) {
    // A record that cannot be read as this library writes it (other types, damage) is no record.
    try {
        return readRecord(clustersGroup, layout, cfpWords, checkOffsets);
    } catch (const std::exception&) {
        return std::nullopt;
    } catch (const H5::Exception&) {
        return std::nullopt;
    }
}

}  // namespace cluster_coverage
