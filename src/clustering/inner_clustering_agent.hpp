#pragma once
// Clusters the compact fingerprints of each popcount bin around representatives (the bitwise
// OR of their members) with a Tanimoto threshold, first fit, and writes each bin's
// "clusters" group. Mode "memory" holds the members while a bin is clustered; mode "disk"
// holds only representatives and a member index and copies members from "cfpData" when the
// bin is written.
#include <H5Cpp.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clustering/inner_clusters.hpp"

class FingerprintStore;

//! The clusters of one bin while it is being clustered (structure of arrays, so that the
//! first-fit search streams over contiguous representative words). Members are not kept here:
//! a member index of (word offset in "cfpData", stable cluster id) pairs records them, and the
//! writer copies each member from the bin's words (held in memory in mode "memory", read from
//! the file in mode "disk").
struct BinClusters {
    size_t fpWords = 0;                      // f
    std::vector<uint64_t> repBits;           // f words per cluster: OR of the members' fingerprint words
    std::vector<uint64_t> repPop;            // popcount of repBits per cluster
    std::vector<uint64_t> numFPs;            // members per cluster
    std::vector<uint32_t> stableId;          // identity of the cluster, unchanged by the periodic sort

    size_t size() const { return numFPs.size(); }
    const uint64_t* rep(size_t i) const { return repBits.data() + i * fpWords; }
    uint64_t* rep(size_t i) { return repBits.data() + i * fpWords; }
    //! Orders clusters by member count, largest first (ties keep their order).
    void sortBySize();
};

class InnerClusteringAgent {
public:
    InnerClusteringAgent(FingerprintStore* store, std::string mode, bool parallel);
    //! True for the modes the constructor accepts: "memory", "disk" and "cuda".
    static bool isKnownMode(const std::string& mode);

    bool performInnerClusteringAndWrite();
    //! The same for the given bins (from binsToCluster()).
    bool performInnerClusteringAndWrite(const std::vector<int>& bins);
    //! Bins that the next pass must cluster: those without the store's threshold, and those
    //! whose clusters are not complete (missing or inconsistent datasets, or members that do
    //! not cover every stored fingerprint of the bin), whatever threshold they carry.
    std::vector<int> binsToCluster();
    bool reDoInnerClusteringInMemory(float threshold);
    void performInnerClusteringAfterUpdate(std::set<int> popCounts);

    void _doInnerClustering(int popCount, H5::Group* binGroup);
    [[noreturn]] void _doInnerClusteringCUDA(int popCount, H5::Group* binGroup);
    void _addFingerprintToCluster(const unsigned long long* cfp, unsigned long long fpOffset, int popCount,
                                  BinClusters& clusters, std::vector<unsigned long long>& memberIndex);
    //! Memory-mode writer: members are copied from binWords, the bin's "cfpData" held in memory.
    bool _writeClusters(H5::Group* binGroup, BinClusters& clusters, std::vector<unsigned long long>& memberIndex,
                        const std::vector<unsigned long long>& binWords);
    void _addFingerprintToClusterDiskMemory(const unsigned long long* cfp, unsigned long long fpOffset, int popCount,
                                            BinClusters& clusters, std::vector<unsigned long long>& memberIndex);
    bool _writeClustersDiskMemory(H5::Group* binGroup, BinClusters& clusters,
                                  std::vector<unsigned long long>& memberIndex);

    const std::string& getMode() const { return mode; }

    //! Tuning of the parallel cluster search (results never depend on it): the first
    //! `parallelPrefix` clusters are searched on the calling thread, and the thread team is
    //! started only when at least `parallelMinRest` clusters remain after them.
    static size_t parallelPrefix;
    static size_t parallelMinRest;
    bool isParallel() const { return parallel; }

private:
    //! Index of the first cluster that x matches, or clusters.size() when none does.
    size_t _findCluster(const unsigned long long* x, const BinClusters& clusters) const;
    //! Joins x to cluster c, or starts a new cluster when c == clusters.size(); returns the cluster.
    size_t _join(const unsigned long long* x, size_t c, BinClusters& clusters);
    //! Sets the bin's threshold attribute and closes its "clusters" group.
    void _finishBin(H5::Group* binGroup, H5::Group& clustersGroup);
    //! Writes "fpArrayInCluster" of `total` words: member j goes to the next free place of its
    //! cluster; members are fetched by `source(firstMember, endMember, words)` in index order.
    template <typename Source>
    void _writeMembers(H5::Group* clustersGroup, const BinClusters& clusters,
                       const std::vector<unsigned long long>& memberIndex, const std::vector<uint64_t>& starts,
                       uint64_t total, Source&& source);
    //! Shared start of both writers; false when the bin has no clusters and nothing more is written.
    bool _openClustersGroup(H5::Group* binGroup, const BinClusters& clusters, std::unique_ptr<H5::Group>& out);
    void _writeRepresentativesAndIds(H5::Group* clustersGroup, const BinClusters& clusters,
                                     std::vector<uint64_t>& starts);

    FingerprintStore* fpStore;
    std::string mode;
    bool parallel;
};
