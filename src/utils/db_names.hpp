#pragma once
// Names of the groups, datasets and attributes of a database file, in one place for the
// store, the clustering and the checks that read them.
#include <string>

namespace names {

inline constexpr char kMagicNumber[] = "magic-number";
//! Its value: a fixed text of 45 ASCII characters that marks a file as written by this library.
inline constexpr char kMagicText[] = "kelbracLib fingerprint database, format 1.0.0";
static_assert(sizeof(kMagicText) == 46, "the magic text has 45 characters");
inline constexpr char kPopCountArray[] = "popCountArray";
inline constexpr char kPopCountBins[] = "popCountBins";
inline constexpr char kCfpData[] = "cfpData";
inline constexpr char kClusters[] = "clusters";
inline constexpr char kClusterFP[] = "clusterFP";
inline constexpr char kClusterIDs[] = "clusterIDs";
inline constexpr char kFpArrayInCluster[] = "fpArrayInCluster";
//! Word offset in "cfpData" of each member of "fpArrayInCluster", in the same order.
inline constexpr char kMemberSlots[] = "memberSlots";
//! Attributes of "clusters": the length of "cfpData" its clusters cover (every stored
//! fingerprint below it is a member), and the members added to the bin's clusters since it
//! was last clustered whole.
inline constexpr char kClusteredWords[] = "clusteredWords";
inline constexpr char kGrownMembers[] = "grownMembers";
//! Root attribute, and attribute of a bin whose clusters are complete: the threshold they were made with.
inline constexpr char kClusterThreshold[] = "innerClusteringThreshold";

//! Group of the bin of popcount p below "popCountBins".
inline std::string binGroup(int p) { return "popCountBin_" + std::to_string(p); }

}  // namespace names
