#pragma once
// Clusters the compact fingerprints of each popcount bin around representatives (the bitwise
// OR of their members) with a Tanimoto threshold, first fit, and writes each bin's
// "clusters" group. Mode "memory" holds the bin's fingerprints while it is clustered; mode
// "disk" holds only representatives and a member index and copies members from "cfpData"
// when the bin is written.
//
// The agent knows nothing of the store: a pass works on a ClusteringTarget, the bins of one
// open file. The store runs passes inside its writing calls (an update clusters the bins it
// touched in the same all-or-nothing call), so it is the store that calls clustering, never
// the other way round.
#include <H5Cpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/compact_fp.hpp"

enum class ClusterMode { Memory, Disk, Cuda };

//! "memory", "disk" or "cuda"; anything else is std::invalid_argument.
ClusterMode parseClusterMode(const std::string& mode);

//! How a pass brings one bin's clusters up to date.
enum class BinWork {
    Whole,  //!< cluster every stored fingerprint anew, replacing the "clusters" group
    Grow,   //!< cluster only the fingerprints appended since, into clusters added at the end
};

struct BinTask {
    int popCount;
    BinWork work;
};

//! The share of a bin's members that may sit in clusters grown after its last whole
//! clustering; past it the bin is clustered whole again. Grown clusters are made among few
//! fingerprints and hold fewer members each, so a search compares more representatives: see
//! bench/results/incremental_clustering.md for what the share costs the search.
inline constexpr double kGrownShareLimit = 0.05;

//! The bins of one open database file, as a clustering pass sees them.
struct ClusteringTarget {
    H5::Group* root = nullptr;  //!< root group of the file being written
    utils::CFPLayout layout;
    std::vector<int> popCounts;  //!< the file's popcount bins, ascending
    float threshold = 0;         //!< the clustering threshold of the file
    std::string fileName;        //!< for messages
};

//! The clusters of one bin while it is being clustered (structure of arrays, so that the
//! first-fit search streams over contiguous representative words). Members are not kept here:
//! a member index of (word offset in "cfpData", stable cluster id) pairs records them, and the
//! writer copies each member from the bin's words (held in memory in mode "memory", read from
//! the file in mode "disk").
struct BinClusters {
    size_t fpWords = 0;              // f
    std::vector<uint64_t> repBits;   // f words per cluster: OR of the members' fingerprint words
    std::vector<uint64_t> repPop;    // popcount of repBits per cluster
    std::vector<uint64_t> numFPs;    // members per cluster
    std::vector<uint32_t> stableId;  // identity of the cluster, unchanged by the periodic sort

    size_t size() const { return numFPs.size(); }
    const uint64_t* rep(size_t i) const { return repBits.data() + i * fpWords; }
    uint64_t* rep(size_t i) { return repBits.data() + i * fpWords; }
    //! Orders clusters by member count, largest first (ties keep their order).
    void sortBySize();
};

class InnerClusteringAgent {
public:
    InnerClusteringAgent(ClusterMode mode, bool parallel);

    //! What the next pass must do for each of `bins` (all of the target's bins when null):
    //! bins without the target's threshold, or whose clusters are not complete (missing or
    //! inconsistent datasets, members that do not cover every stored fingerprint) are
    //! clustered whole, whatever threshold they carry; bins that only received fingerprints
    //! since they were clustered grow, unless the grown part would pass kGrownShareLimit.
    //! With `anew`, every bin that is not exactly as a whole clustering left it is clustered whole.
    //! `checkedBefore`: an earlier pass over this open file found the bins' clusters complete and
    //! only the caller has changed them since, so the end offsets of their clusters are not read
    //! again (the cost of a pass is then that of what it adds, not of the bins' clusters).
    std::vector<BinTask> binsToCluster(const ClusteringTarget& target, const std::vector<int>* bins = nullptr,
                                       bool anew = false, bool checkedBefore = false) const;
    //! Runs the tasks one bin after the other, with progress lines; the file is flushed after
    //! each bin clustered whole.
    void performInnerClusteringAndWrite(const ClusteringTarget& target, const std::vector<BinTask>& tasks);

    //! Tuning of the parallel cluster search (results never depend on it): the first
    //! `parallelPrefix` clusters are searched on the calling thread, and the thread team is
    //! started only when at least `parallelMinRest` clusters remain after them.
    static size_t parallelPrefix;
    static size_t parallelMinRest;

private:
    //! Whether a bin whose "clusters" group (null when it has none) records no coverage holds
    //! exactly its stored fingerprints; throws when its clusters do not hold together.
    bool _completeWithoutRecord(const ClusteringTarget& target, int popCount, H5::Group* bin, H5::Group* clusters,
                                uint64_t cfpWords) const;
    void _doInnerClustering(const ClusteringTarget& target, int popCount, H5::Group* binGroup);
    //! Clusters the fingerprints appended to the bin since its clusters were made among
    //! themselves and adds the new clusters after the existing ones (cluster_growth.cpp).
    void _growBin(const ClusteringTarget& target, int popCount, H5::Group* binGroup);
    //! Joins each stored fingerprint of `words` (from word `firstWord` of "cfpData") to its
    //! first-fit cluster; appends (word offset, stable cluster id) pairs to memberIndex.
    void _clusterWords(const ClusteringTarget& target, int popCount, const unsigned long long* words, uint64_t count,
                       uint64_t firstWord, BinClusters& clusters, std::vector<unsigned long long>& memberIndex) const;
    //! Index of the first cluster that x matches, or clusters.size() when none does.
    size_t _findCluster(const ClusteringTarget& target, const unsigned long long* x,
                        const BinClusters& clusters) const;
    //! Joins x to cluster c, or starts a new cluster when c == clusters.size(); returns the cluster.
    size_t _join(const ClusteringTarget& target, const unsigned long long* x, size_t c, BinClusters& clusters) const;
    //! Memory-mode writer: members are copied from binWords, the bin's "cfpData" held in memory.
    void _writeClusters(const ClusteringTarget& target, H5::Group* binGroup, const BinClusters& clusters,
                        const std::vector<unsigned long long>& memberIndex,
                        const std::vector<unsigned long long>& binWords, uint64_t coveredWords) const;
    //! Disk-mode writer: members are read again from the bin's "cfpData".
    void _writeClustersDiskMemory(const ClusteringTarget& target, H5::Group* binGroup, const BinClusters& clusters,
                                  const std::vector<unsigned long long>& memberIndex, uint64_t coveredWords) const;
    //! Shared start of both writers; false when the bin has no clusters and nothing more is written.
    bool _openClustersGroup(H5::Group* binGroup, const BinClusters& clusters, std::unique_ptr<H5::Group>& out) const;
    void _writeRepresentativesAndIds(const ClusteringTarget& target, H5::Group* clustersGroup,
                                     const BinClusters& clusters, std::vector<uint64_t>& starts) const;
    //! Writes the bin's "clusters" group, which covers the first `coveredWords` words of
    //! "cfpData"; member j goes to the next free place of its cluster, members being fetched
    //! by `source(dest, windowStart, windowEnd, out)`; `preallocate` creates
    //! "fpArrayInCluster" whole first (disk mode).
    template <typename Source>
    void _writeBin(const ClusteringTarget& target, H5::Group* binGroup, const BinClusters& clusters,
                   const std::vector<unsigned long long>& memberIndex, uint64_t coveredWords, bool preallocate,
                   Source&& source) const;
    //! Sets the bin's threshold attribute, last: the bin's clusters are then complete.
    void _finishBin(const ClusteringTarget& target, H5::Group* binGroup) const;

    ClusterMode mode;
    bool parallel;
};
