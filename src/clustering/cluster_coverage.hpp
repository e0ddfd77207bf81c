#pragma once
// What a bin's "clusters" group covers: the stored fingerprints its clusters hold, so that a
// pass clusters only what was appended since and an update can find a molecule's member.
//
// Beside the cluster datasets that every reader knows, the group holds "memberSlots" (the
// word offset in "cfpData" of each member, in member order) and two attributes:
// "clusteredWords", the length of "cfpData" the clusters cover (every stored fingerprint
// below it is a member, every one from it on is not), and "grownMembers", the members added
// by passes that grew the clusters since the bin was last clustered whole. Readers that do not
// know them ignore them; groups written before them are clustered whole when they must change.
#include <H5Cpp.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "utils/compact_fp.hpp"

namespace cluster_coverage {

struct Coverage {
    uint64_t coveredWords = 0;  //!< words of "cfpData" the clusters cover
    uint64_t grownMembers = 0;  //!< members added since the bin was last clustered whole
    uint64_t members = 0;       //!< members in "fpArrayInCluster"
    uint64_t clusters = 0;      //!< clusters listed in "clusterIDs"
};

//! Writes "memberSlots" and the two attributes of a "clusters" group that holds no
//! "memberSlots" yet.
void write(H5::Group* clustersGroup, const std::vector<unsigned long long>& slots, uint64_t coveredWords,
           uint64_t grownMembers);

//! Sets the two attributes.
void setAttributes(H5::Group* clustersGroup, uint64_t coveredWords, uint64_t grownMembers);

//! The coverage of a "clusters" group, when it records one that agrees with its cluster
//! datasets (sizes, end offsets of the clusters) and with a "cfpData" of `cfpWords`
//! words; nothing otherwise (groups written before the record, damaged groups, records of
//! other types). `checkOffsets`: whether the end offsets of all clusters are checked (a read of
//! one word per cluster), or only that the last cluster ends at the last member, for a group
//! checked whole earlier in the same call.
std::optional<Coverage> read(H5::Group* clustersGroup, const utils::CFPLayout& layout, uint64_t cfpWords,
                             bool checkOffsets = true);

}  // namespace cluster_coverage
