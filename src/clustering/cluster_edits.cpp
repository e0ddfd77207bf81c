/*
 * Queues replacements and removals against a bin's stored clusters and writes them together in
 * apply. Slots are first resolved to member positions, then members are edited on disk while
 * representatives and slots change in memory. Afterwards the changed entries are written, the
 * datasets are cut to their new lengths and the coverage attributes are updated. Replacements run
 * before removals, so a replaced member that is later moved carries its new words.
 */
#include "clustering/cluster_edits.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/popcount.hpp"

// The coverage read here checks the end offsets of all clusters, which the binary search in
// _clusterOf relies on.
std::unique_ptr<ClusterEdits> ClusterEdits::open(H5::Group* binGroup, const utils::CFPLayout& layout) {
    if (!utils::linkExists(binGroup, names::kClusters)) return nullptr;
    auto group = std::make_unique<H5::Group>(binGroup->openGroup(names::kClusters));
    const uint64_t cfpWords = utils::storedSizeOfFingerPrintDatasetInH5(binGroup, names::kCfpData);
    const auto coverage = cluster_coverage::read(group.get(), layout, cfpWords);
    if (!coverage) return nullptr;
    return std::unique_ptr<ClusterEdits>(new ClusterEdits(std::move(group), layout, *coverage));
}

ClusterEdits::ClusterEdits(std::unique_ptr<H5::Group> clustersGroup, const utils::CFPLayout& fileLayout,
                           const cluster_coverage::Coverage& cov)
    : clusters(std::move(clustersGroup)), layout(fileLayout), coverage(cov) {}

void ClusterEdits::replace(uint64_t slot, const unsigned long long* cfp) {
    const size_t n = static_cast<size_t>(layout.CFPSize);
    replacements.emplace_back(slot, std::vector<unsigned long long>(cfp, cfp + n));
}

void ClusterEdits::remove(uint64_t slot) { removals.push_back(slot); }

uint64_t ClusterEdits::_clusterOf(uint64_t position) const {
    // Word 0 of representative c is the end offset of its members: the first end past the
    // member's offset is its cluster's.
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    const uint64_t word = position * n;
    uint64_t lo = 0, hi = coverage.clusters;
    // With n = 4 and ends 8, 12, 20, position 2 is word 8: end 8 is not past it, so the search
    // settles on cluster 1, whose end is 12.
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (reps[mid * n] <= word) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Word 0, the end offset, must stay untouched, so only the fingerprint words are merged. The
// popcount word is then recounted, because the OR may have added bits.
void ClusterEdits::_widen(uint64_t c, const unsigned long long* cfp) {
    const size_t n = static_cast<size_t>(layout.CFPSize);
    const size_t m = static_cast<size_t>(layout.molIdOffset);
    const size_t f = static_cast<size_t>(layout.fpSize);
    unsigned long long* r = reps.data() + c * n;
    for (size_t w = m; w < m + f; ++w) r[w] |= cfp[w];
    r[n - 1] = utils::bitCount(reinterpret_cast<const uint64_t*>(r) + m, f);
}

bool ClusterEdits::apply() {
    if (replacements.empty() && removals.empty()) return true;
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    // Every queued slot is found among the members before anything is written.
    std::vector<unsigned long long> slots(coverage.members);
    if (!slots.empty()) utils::getFingerprintFromIndex(clusters.get(), names::kMemberSlots, 0, slots.size(), slots.data());
    std::unordered_map<uint64_t, uint64_t> where;  // queued slot -> member position
    for (const auto& r : replacements) where.emplace(r.first, UINT64_MAX);
    for (uint64_t s : removals) where.emplace(s, UINT64_MAX);
    // One pass over the member slots fills in the positions; a queued slot that keeps UINT64_MAX
    // is no member.
    for (uint64_t j = 0; j < slots.size(); ++j) {
        const auto it = where.find(slots[j]);
        if (it != where.end()) it->second = j;
    }
    for (const auto& [slot, position] : where) {
        if (position == UINT64_MAX) return false;
    }
    // A bin left without members is clustered whole, which removes its "clusters" group.
    if (removals.size() == coverage.members) return false;
    reps.resize(coverage.clusters * n);
    if (!reps.empty()) utils::getFingerprintFromIndex(clusters.get(), names::kClusterFP, 0, reps.size(), reps.data());

    utils::WordDataset members(clusters.get(), names::kFpArrayInCluster);
    std::set<uint64_t> changedReps, changedSlots;
    for (const auto& [slot, cfp] : replacements) {
        const uint64_t j = where[slot];
        members.write(j * n, n, cfp.data());
        const uint64_t c = _clusterOf(j);
        _widen(c, cfp.data());
        changedReps.insert(c);
    }
    const uint64_t clustersBefore = coverage.clusters;
    std::vector<unsigned long long> moved(n);
    for (uint64_t slot : removals) {
        const uint64_t j = where[slot];
        where.erase(slot);
        // Members are stored in cluster order, so the last member belongs to the last cluster, and
        // taking it away leaves the array without a hole.
        const uint64_t last = coverage.members - 1;
        const uint64_t lastCluster = coverage.clusters - 1;
        if (j != last) {
            // The last member fills the hole; its cluster is the last one.
            members.read(last * n, n, moved.data());
            members.write(j * n, n, moved.data());
            slots[j] = slots[last];
            changedSlots.insert(j);
            // The moved member may itself be queued for removal, so its recorded position must
            // follow it.
            const auto it = where.find(slots[j]);
            if (it != where.end()) it->second = j;
            const uint64_t c = _clusterOf(j);
            // Within the last cluster the representative already holds the moved member's bits.
            if (c != lastCluster) {
                _widen(c, moved.data());
                changedReps.insert(c);
            }
        }
        --coverage.members;
        // With n = 4 and ends 8, 12, 20, the first removal lowers the last end to 16. The second
        // lowers it to 12, equal to the previous end, and the cluster is dropped.
        reps[lastCluster * n] -= n;
        changedReps.insert(lastCluster);
        const uint64_t previousEnd = lastCluster == 0 ? 0 : reps[(lastCluster - 1) * n];
        if (reps[lastCluster * n] == previousEnd) --coverage.clusters;  // the last cluster is empty
    }

    members.resize(coverage.members * n);
    utils::WordDataset slotData(clusters.get(), names::kMemberSlots);
    for (uint64_t j : changedSlots) {
        // A hole filled earlier may lie past the end after later removals; such entries are cut
        // off by the resize.
        if (j < coverage.members) slotData.write(j, 1, &slots[j]);
    }
    slotData.resize(coverage.members);
    utils::WordDataset repData(clusters.get(), names::kClusterFP);
    for (uint64_t c : changedReps) {
        if (c < coverage.clusters) repData.write(c * n, n, reps.data() + c * n);
    }
    repData.resize(coverage.clusters * n);
    // The ids are the positions 0 to count - 1, so they change only when a cluster was dropped.
    if (coverage.clusters != clustersBefore) {
        std::vector<int> ids(coverage.clusters);
        std::iota(ids.begin(), ids.end(), 0);
        const std::vector<hsize_t> dims{ids.size()};
        utils::addDataSetToH5(clusters.get(), names::kClusterIDs, H5::PredType::NATIVE_INT, ids.data(), dims);
    }
    // The covered length stays, since removals do not change which part of "cfpData" the clusters
    // account for. The grown count is capped because a record with more grown members than members
    // is rejected when read.
    cluster_coverage::setAttributes(clusters.get(), coverage.coveredWords,
                                    std::min(coverage.grownMembers, coverage.members));
    replacements.clear();
    removals.clear();
    return true;
}
