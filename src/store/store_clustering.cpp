// The store's clustering passes.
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
