// Growing a clustered bin: the fingerprints appended since its clusters were made are
// clustered among themselves (first fit, representatives the OR of their members) and their
// clusters are added after the bin's existing ones. The existing clusters and members stay
// where they are, so the cost is that of the new fingerprints, and every reader sees one
// ordinary "clusters" group.
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "clustering/cluster_coverage.hpp"
#include "clustering/inner_clustering_agent.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/log.hpp"

void InnerClusteringAgent::_growBin(const ClusteringTarget& target, int p, H5::Group* binGroup) {
    const uint64_t n = static_cast<uint64_t>(target.layout.CFPSize);
    const size_t m = static_cast<size_t>(target.layout.molIdOffset);
    const uint64_t total = utils::storedSizeOfFingerPrintDatasetInH5(binGroup, names::kCfpData);
    auto group = std::make_unique<H5::Group>(binGroup->openGroup(names::kClusters));
    // Its offsets were checked when the pass was planned (binsToCluster).
    const auto coverage = cluster_coverage::read(group.get(), target.layout, total, false);
    if (!coverage || total % n != 0) {
        throw std::logic_error("bin " + std::to_string(p) + " of '" + target.fileName +
                               "' was planned to grow but its clusters do not record what they cover");
    }
    const uint64_t from = coverage->coveredWords;
    std::vector<unsigned long long> words(total - from);
    if (!words.empty()) utils::getFingerprintFromIndex(binGroup, names::kCfpData, from, words.size(), words.data());
    BinClusters clusters;
    clusters.fpWords = static_cast<size_t>(target.layout.fpSize);
    std::vector<unsigned long long> memberIndex;
    _clusterWords(target, p, words.data(), words.size() / n, from, clusters, memberIndex);

    // No periodic sort here: a cluster's stable id is its position.
    const size_t k = clusters.size();
    const size_t members = memberIndex.size() / 2;
    const uint64_t base = coverage->members * n;
    std::vector<unsigned long long> reps(k * n, 0), memberWords(members * n), slots(members);
    std::vector<uint64_t> cursor(k);
    uint64_t end = base;
    for (size_t i = 0; i < k; ++i) {
        cursor[i] = end - base;
        end += n * clusters.numFPs[i];
        unsigned long long* r = reps.data() + i * n;
        r[0] = end;  // end offset of this cluster's members in "fpArrayInCluster"
        std::memcpy(r + m, clusters.rep(i), clusters.fpWords * sizeof(uint64_t));
        r[n - 1] = clusters.repPop[i];
    }
    for (size_t j = 0; j < members; ++j) {
        uint64_t& d = cursor[memberIndex[2 * j + 1]];
        std::memcpy(memberWords.data() + d, words.data() + (memberIndex[2 * j] - from), n * sizeof(unsigned long long));
        slots[d / n] = memberIndex[2 * j];
        d += n;
    }
    if (k > 0) {
        utils::appendFingerPrintDatasetToH5(group.get(), names::kClusterFP, reps.data(), reps.size(), n);
        utils::appendFingerPrintDatasetToH5(group.get(), names::kFpArrayInCluster, memberWords.data(),
                                            memberWords.size(), n);
        utils::appendFingerPrintDatasetToH5(group.get(), names::kMemberSlots, slots.data(), slots.size(), 1);
        std::vector<int> ids(coverage->clusters + k);
        std::iota(ids.begin(), ids.end(), 0);
        const std::vector<hsize_t> dims{ids.size()};
        utils::addDataSetToH5(group.get(), names::kClusterIDs, H5::PredType::NATIVE_INT, ids.data(), dims);
    }
    cluster_coverage::setAttributes(group.get(), total, coverage->grownMembers + members);
    utils::logProgress("PopCount: " + std::to_string(p) + "; No. of new FPs: " + std::to_string(words.size() / n) +
                       "; No. of new clusters: " + std::to_string(k));
}
