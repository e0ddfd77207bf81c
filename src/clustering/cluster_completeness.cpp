// Which bins a clustering pass must (re)cluster, and how. A bin's threshold attribute alone
// does not prove its clusters complete: files written by earlier versions, or damaged, can
// carry it over clusters that miss members or do not hold together, and such a bin would stay
// unsearchable for good if the pass skipped it. Clusters that record what they cover
// (cluster_coverage.hpp) are checked against that record, which costs no read of the bin;
// others by counting the bin's stored fingerprints.
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "clustering/cluster_checks.hpp"
#include "clustering/cluster_coverage.hpp"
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

std::vector<BinTask> InnerClusteringAgent::binsToCluster(const ClusteringTarget& target, const std::vector<int>* only,
                                                         bool anew, bool checkedBefore) const {
    const uint64_t n = static_cast<uint64_t>(target.layout.CFPSize);
    const std::vector<int>& candidates = only ? *only : target.popCounts;
    std::vector<BinTask> todo;
    if (!utils::linkExists(target.root, names::kPopCountBins)) {
        for (int p : candidates) todo.push_back({p, BinWork::Whole});
        return todo;
    }
    auto bins = std::make_unique<H5::Group>(target.root->openGroup(names::kPopCountBins));
    for (int p : candidates) {
        const std::string name = names::binGroup(p);
        std::optional<BinWork> work = BinWork::Whole;  // any doubt: cluster the bin whole
        try {
            if (!utils::linkExists(bins.get(), name)) throw std::runtime_error("no bin group");
            auto bin = std::make_unique<H5::Group>(bins->openGroup(name));
            if (!bin->attrExists(names::kClusterThreshold) ||
                utils::get_scaler_attribute<float>(bin.get(), names::kClusterThreshold) != target.threshold) {
                throw std::runtime_error("not clustered at this threshold");
            }
            // The length the file stores: a declared length past it would be read to the end.
            const uint64_t total = utils::storedSizeOfFingerPrintDatasetInH5(bin.get(), names::kCfpData);
            if (total % n != 0) throw std::runtime_error("partial fingerprints");
            std::unique_ptr<H5::Group> clusters;
            if (utils::linkExists(bin.get(), names::kClusters)) {
                clusters = std::make_unique<H5::Group>(bin->openGroup(names::kClusters));
            }
            const auto coverage =
                clusters ? cluster_coverage::read(clusters.get(), target.layout, total, !checkedBefore) : std::nullopt;
            if (coverage) {
                // What the clusters cover is recorded: only what was appended since is read.
                const uint64_t added = (total - coverage->coveredWords) / n;
                const uint64_t grown = coverage->grownMembers + added;
                if (added == 0 && (grown == 0 || !anew)) {
                    work.reset();
                } else if (!anew && static_cast<double>(grown) <=
                                        kGrownShareLimit * static_cast<double>(coverage->members + added)) {
                    work = BinWork::Grow;
                }
            } else if (_completeWithoutRecord(target, p, bin.get(), clusters.get(), total)) {
                work.reset();
            }
        } catch (const std::exception&) {
            work = BinWork::Whole;
        } catch (const H5::Exception&) {
            work = BinWork::Whole;
        }
        if (work) todo.push_back({p, *work});
    }
    return todo;
}

bool InnerClusteringAgent::_completeWithoutRecord(const ClusteringTarget& target, int p, H5::Group* bin,
                                                  H5::Group* clusters, uint64_t total) const {
    // Groups written before the record of what they cover, or that lost it: the members must
    // be as many as the bin's stored fingerprints, which takes reading all of them.
    const uint64_t n = static_cast<uint64_t>(target.layout.CFPSize);
    const uint64_t stored = storedFingerprints(bin, n, total);
    if (!clusters) return stored == 0;
    const uint64_t k = utils::sizeOfFingerPrintDatasetInH5(clusters, names::kClusterIDs);
    const uint64_t repWords = utils::sizeOfFingerPrintDatasetInH5(clusters, names::kClusterFP);
    const uint64_t memberWords = utils::sizeOfFingerPrintDatasetInH5(clusters, names::kFpArrayInCluster);
    if (k == 0 || repWords != k * n || memberWords != stored * n || !utils::linkExists(clusters, names::kClusterIDs)) {
        return false;
    }
    std::vector<unsigned long long> reps(repWords);
    utils::getFingerprintFromIndex(clusters, names::kClusterFP, 0, repWords, reps.data());
    cluster_checks::checkClusterOffsets(target.fileName, p, reps.data(), k, memberWords, target.layout);
    return true;
}
