#include "clustering/cluster_coverage.hpp"

#include <stdexcept>

#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"

namespace cluster_coverage {

namespace {

std::optional<Coverage> readRecord(H5::Group* clustersGroup, const utils::CFPLayout& layout, uint64_t cfpWords) {
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    if (!clustersGroup->attrExists(names::kClusteredWords) || !clustersGroup->attrExists(names::kGrownMembers) ||
        !utils::linkExists(clustersGroup, names::kMemberSlots) || !utils::linkExists(clustersGroup, names::kClusterIDs)) {
        return std::nullopt;
    }
    utils::requireWordArray(clustersGroup->openDataSet(names::kMemberSlots), names::kMemberSlots);
    Coverage c;
    c.coveredWords = utils::get_scaler_attribute<uint64_t>(clustersGroup, names::kClusteredWords);
    c.grownMembers = utils::get_scaler_attribute<uint64_t>(clustersGroup, names::kGrownMembers);
    c.clusters = utils::storedSizeOfFingerPrintDatasetInH5(clustersGroup, names::kClusterIDs);
    const uint64_t repWords = utils::storedSizeOfFingerPrintDatasetInH5(clustersGroup, names::kClusterFP);
    const uint64_t memberWords = utils::storedSizeOfFingerPrintDatasetInH5(clustersGroup, names::kFpArrayInCluster);
    c.members = memberWords / n;
    if (memberWords % n != 0 || repWords != c.clusters * n || c.coveredWords % n != 0 || c.coveredWords > cfpWords ||
        c.grownMembers > c.members ||
        utils::storedSizeOfFingerPrintDatasetInH5(clustersGroup, names::kMemberSlots) != c.members) {
        return std::nullopt;
    }
    // The clusters hold together: their end offsets rise in whole fingerprints to the last member.
    std::vector<unsigned long long> reps(repWords);
    if (repWords > 0) utils::getFingerprintFromIndex(clustersGroup, names::kClusterFP, 0, repWords, reps.data());
    uint64_t previous = 0;
    for (uint64_t k = 0; k < c.clusters; ++k) {
        const uint64_t end = reps[k * n];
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

std::optional<Coverage> read(H5::Group* clustersGroup, const utils::CFPLayout& layout, uint64_t cfpWords) {
    // A record that cannot be read as this library writes it (other types, damage) is no record.
    try {
        return readRecord(clustersGroup, layout, cfpWords);
    } catch (const std::exception&) {
        return std::nullopt;
    } catch (const H5::Exception&) {
        return std::nullopt;
    }
}

}  // namespace cluster_coverage
