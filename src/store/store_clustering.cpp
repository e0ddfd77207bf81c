// The store's clustering passes, and the molecules that no cluster holds yet.
#include <algorithm>
#include <memory>

#include "store/fingerprint_store.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/log.hpp"

ClusteringTarget FingerprintStore::_clusteringTarget() const {
    ClusteringTarget target;
    target.root = rootGroup.get();
    target.layout = layout;
    target.popCounts = popCounts;
    target.threshold = innerClusteringThreshold;
    target.fileName = fileName;
    return target;
}

void FingerprintStore::performInnerClusteringAndWrite() {
    _requireOpen("perform_clustering_write");
    if (!clusteringAgent) {
        utils::logProgress("Inner clustering not allowed!");
        return;
    }
    // Once a pass has checked every bin, the next ones look only at the bins changed since.
    std::vector<int> changed;
    for (int p : popCounts) {
        if (changedBins.count(p)) changed.push_back(p);
    }
    const std::vector<BinTask> bins = clusteringAgent->binsToCluster(
        _clusteringTarget(), binsCheckedByPass ? &changed : nullptr, false, binsCheckedByPass);
    if (bins.empty()) {
        clusteringAgent->performInnerClusteringAndWrite(_clusteringTarget(), bins);  // writes nothing: no commit
    } else {
        _writeAtomically([&] { clusteringAgent->performInnerClusteringAndWrite(_clusteringTarget(), bins); });
    }
    binsCheckedByPass = true;
    changedBins.clear();
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    _requireOpen("redo_clustering_write");
    if (!clusteringAgent) {
        utils::logProgress("Inner clustering not allowed!");
        return;
    }
    _writeAtomically([&] {
        innerClusteringThreshold = threshold;  // restored from the file should the call fail
        const ClusteringTarget target = _clusteringTarget();
        // Anew: bins grown since their last whole clustering are clustered whole as well.
        clusteringAgent->performInnerClusteringAndWrite(target, clusteringAgent->binsToCluster(target, nullptr, true));
        utils::set_scaler_attribute<float>(rootGroup.get(), names::kClusterThreshold, H5::PredType::NATIVE_FLOAT,
                                           threshold);
    });
    // Clustering anew may leave bins for the next pass (a bin without clusterable fingerprints
    // keeps its old threshold): that pass checks every bin.
    binsCheckedByPass = false;
}

std::map<int, uint64_t> FingerprintStore::unclusteredMolecules() {
    _requireOpen("unclusteredMolecules");
    const auto section = _currentRead();
    std::map<int, uint64_t> out;
    if (!utils::linkExists(rootGroup.get(), names::kPopCountBins)) return out;
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    auto bins = utils::createOrOpenGroup(rootGroup.get(), names::kPopCountBins);
    std::vector<unsigned long long> block;
    for (int p : popCounts) {
        if (!utils::linkExists(bins.get(), names::binGroup(p))) continue;
        auto bin = std::make_unique<H5::Group>(bins->openGroup(names::binGroup(p)));
        // Checked lengths: a damaged file may declare far more rows than it stores.
        const uint64_t rows = utils::storedSizeOfFingerPrintDatasetInH5(bin.get(), names::kCfpData) / n;
        uint64_t clustered = 0;
        if (utils::linkExists(bin.get(), names::kClusters)) {
            auto clusters = std::make_unique<H5::Group>(bin->openGroup(names::kClusters));
            clustered = utils::storedSizeOfFingerPrintDatasetInH5(clusters.get(), names::kFpArrayInCluster) / n;
        }
        if (rows <= clustered) continue;
        // More slots than members: either slots vacated by updates or molecules added since the
        // bin was clustered. Only the popcount word tells them apart.
        uint64_t live = 0;
        constexpr uint64_t kRows = 4096;
        for (uint64_t r = 0; r < rows; r += kRows) {
            const uint64_t k = std::min(kRows, rows - r);
            block.resize(k * n);
            utils::getFingerprintFromIndex(bin.get(), names::kCfpData, r * n, k * n, block.data());
            for (uint64_t i = 0; i < k; ++i) live += block[i * n + n - 1] != 0;
        }
        if (live > clustered) out[p] = live - clustered;
    }
    return out;
}
