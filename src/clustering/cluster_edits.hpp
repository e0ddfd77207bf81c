#pragma once
// Changes of one bin's stored clusters that keep every search exact without clustering the
// bin again, for updates of a few molecules:
//  - a member replaced by a new fingerprint of the same popcount stays where it is, and its
//    representative takes the new bits too;
//  - a removed member's place is taken by the bin's last member, whose representative takes
//    its bits; the last cluster shrinks and goes when it is empty.
// Representatives then may hold bits that no member has any more: a superset of the OR of their
// members, which is all a search relies on (a query shares at least as many bits with a
// representative as with any of its members), so every search stays exact.
#include <H5Cpp.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "clustering/cluster_coverage.hpp"
#include "utils/compact_fp.hpp"

class ClusterEdits {
public:
    //! Null when the bin's clusters do not record which stored fingerprints they hold (written
    //! before that record, or damaged): the bin must then be clustered whole.
    static std::unique_ptr<ClusterEdits> open(H5::Group* binGroup, const utils::CFPLayout& layout);

    //! Whether the stored fingerprint at word offset `slot` of "cfpData" is a member.
    bool covers(uint64_t slot) const { return slot < coverage.coveredWords; }
    //! Queue a change of the member of `slot`; `cfp` (one compact fingerprint of the bin's
    //! popcount) is copied.
    void replace(uint64_t slot, const unsigned long long* cfp);
    void remove(uint64_t slot);
    //! Writes the queued changes; false, with nothing written, when a queued slot is no member
    //! or no member would be left.
    bool apply();

private:
    ClusterEdits(std::unique_ptr<H5::Group> clustersGroup, const utils::CFPLayout& layout,
                 const cluster_coverage::Coverage& coverage);
    //! The cluster holding member `position`.
    uint64_t _clusterOf(uint64_t position) const;
    //! ORs the fingerprint words of cfp into representative c.
    void _widen(uint64_t c, const unsigned long long* cfp);

    std::unique_ptr<H5::Group> clusters;
    utils::CFPLayout layout;
    cluster_coverage::Coverage coverage;
    std::vector<unsigned long long> reps;  // "clusterFP", read by apply
    std::vector<std::pair<uint64_t, std::vector<unsigned long long>>> replacements;
    std::vector<uint64_t> removals;
};
