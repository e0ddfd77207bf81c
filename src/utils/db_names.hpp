#pragma once
// Names of the groups, datasets and attributes of a database file, in one place for the
// store, the clustering and the checks that read them.
#include <string>

namespace names {

inline constexpr char kMagicNumber[] = "magic-number";
inline constexpr char kPopCountArray[] = "popCountArray";
inline constexpr char kPopCountBins[] = "popCountBins";
inline constexpr char kCfpData[] = "cfpData";
inline constexpr char kClusters[] = "clusters";
inline constexpr char kClusterFP[] = "clusterFP";
inline constexpr char kClusterIDs[] = "clusterIDs";
inline constexpr char kFpArrayInCluster[] = "fpArrayInCluster";
//! Root attribute, and attribute of a bin whose clusters are complete: the threshold they were made with.
inline constexpr char kClusterThreshold[] = "innerClusteringThreshold";

//! Group of the bin of popcount p below "popCountBins".
inline std::string binGroup(int p) { return "popCountBin_" + std::to_string(p); }

}  // namespace names
