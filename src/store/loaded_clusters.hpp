#pragma once
// Every popcount bin's clusters read from a database file for search: the representatives
// always, the members too unless only representatives were asked for (disk mode), in which
// case a cluster's members are read from the file when a search scans it.
#include <H5Cpp.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "utils/compact_fp.hpp"

//! One bin's clusters. Representatives are compact fingerprints whose word 0 holds the end
//! offset (in words) of the cluster's members in fpArray; members are grouped by cluster.
struct LoadedBin {
    int popCount = 0;
    uint64_t numClusters = 0;
    std::vector<unsigned long long> clusterFPs;
    uint64_t numFPs = 0;
    //! Empty when only representatives were loaded.
    std::vector<unsigned long long> fpArray;
};

class LoadedClusters {
public:
    //! Reads and checks the clusters of every bin of `popCounts` below `root`, replacing what
    //! was loaded; in disk mode (representativesOnly) the bins' member datasets stay open for
    //! readMembers. A damaged bin throws and leaves nothing loaded.
    void load(H5::Group& root, const std::vector<int>& popCounts, const utils::CFPLayout& layout,
              const std::string& fileName, bool representativesOnly);
    //! Frees the loaded arrays and closes the member datasets.
    void clear();

    //! One entry per loaded bin, popcounts ascending; empty before load().
    const std::vector<LoadedBin>& getBins() const { return bins; }
    //! True when the members were loaded too; otherwise readMembers reads them from the file.
    bool hasMembers() const { return membersLoaded; }
    //! Words [start, end) of bin p's members, read from the file into out (resized to fit) and
    //! checked; for a store loaded with representatives only.
    void readMembers(int popCount, uint64_t start, uint64_t end, std::vector<unsigned long long>& out) const;

private:
    void _loadBin(H5::Group& binsGroup, LoadedBin& bin, bool representativesOnly);

    std::vector<LoadedBin> bins;
    bool membersLoaded = false;
    std::map<int, H5::DataSet> memberDatasets;
    utils::CFPLayout layout;
    std::string fileName;
    //! The HDF5 library serialises reads anyway; the lock keeps the dataset selections apart.
    mutable std::mutex readMutex;
};
