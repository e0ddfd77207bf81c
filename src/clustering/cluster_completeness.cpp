// Which bins a clustering pass must (re)cluster. A bin's threshold attribute alone does not
// prove its clusters complete: files written by earlier versions, or damaged, can carry it
// over clusters that miss members or do not hold together, and such a bin would stay
// unsearchable for good if the pass skipped it.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "clustering/cluster_checks.hpp"
#include "clustering/inner_clustering_agent.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"

namespace {

constexpr uint64_t kCountBatch = 1000;  // compact fingerprints read at a time

// Stored fingerprints of a bin: its compact fingerprints less the vacated slots.
uint64_t storedFingerprints(H5::Group* bin, uint64_t n, uint64_t total) {
    std::vector<unsigned long long> buffer(std::min(total, n * kCountBatch));
    uint64_t count = 0;
    for (uint64_t at = 0; at < total; at += buffer.size()) {
        const uint64_t len = std::min<uint64_t>(buffer.size(), total - at);
        utils::getFingerprintFromIndex(bin, names::kCfpData, at, len, buffer.data());
        for (uint64_t o = n - 1; o < len; o += n) count += buffer[o] != 0;
    }
    return count;
}

}  // namespace

std::vector<int> InnerClusteringAgent::binsToCluster(const ClusteringTarget& target) const {
    const uint64_t n = static_cast<uint64_t>(target.layout.CFPSize);
    std::vector<int> todo;
    if (!utils::linkExists(target.root, names::kPopCountBins)) return target.popCounts;
    auto bins = std::make_unique<H5::Group>(target.root->openGroup(names::kPopCountBins));
    for (int p : target.popCounts) {
        const std::string name = names::binGroup(p);
        bool complete = false;
        try {
            if (!utils::linkExists(bins.get(), name)) throw std::runtime_error("no bin group");
            auto bin = std::make_unique<H5::Group>(bins->openGroup(name));
            if (!bin->attrExists(names::kClusterThreshold) ||
                utils::get_scaler_attribute<float>(bin.get(), names::kClusterThreshold) != target.threshold) {
                throw std::runtime_error("not clustered at this threshold");
            }
            const uint64_t total = utils::sizeOfFingerPrintDatasetInH5(bin.get(), names::kCfpData);
            if (total % n != 0) throw std::runtime_error("partial fingerprints");
            const uint64_t stored = storedFingerprints(bin.get(), n, total);
            if (!utils::linkExists(bin.get(), names::kClusters)) {
                complete = stored == 0;
            } else {
                auto clusters = std::make_unique<H5::Group>(bin->openGroup(names::kClusters));
                const uint64_t k = utils::sizeOfFingerPrintDatasetInH5(clusters.get(), names::kClusterIDs);
                const uint64_t repWords = utils::sizeOfFingerPrintDatasetInH5(clusters.get(), names::kClusterFP);
                const uint64_t memberWords =
                    utils::sizeOfFingerPrintDatasetInH5(clusters.get(), names::kFpArrayInCluster);
                if (k > 0 && repWords == k * n && memberWords == stored * n &&
                    utils::linkExists(clusters.get(), names::kClusterIDs)) {
                    std::vector<unsigned long long> reps(repWords);
                    utils::getFingerprintFromIndex(clusters.get(), names::kClusterFP, 0, repWords, reps.data());
                    cluster_checks::checkClusterOffsets(target.fileName, p, reps.data(), k, memberWords, target.layout);
                    complete = true;
                }
            }
        } catch (const std::exception&) {
            complete = false;  // any doubt: cluster the bin again
        } catch (const H5::Exception&) {
            complete = false;
        }
        if (!complete) todo.push_back(p);
    }
    return todo;
}
