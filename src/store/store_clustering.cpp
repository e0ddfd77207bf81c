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
    const std::vector<BinTask> bins = clusteringAgent->binsToCluster(_clusteringTarget());
    if (bins.empty()) {
        clusteringAgent->performInnerClusteringAndWrite(_clusteringTarget(), bins);  // writes nothing: no commit
    } else {
        _writeAtomically([&] { clusteringAgent->performInnerClusteringAndWrite(_clusteringTarget(), bins); });
    }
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
}
