#pragma once
// The database file as its writer sees it: creating it, the magic string and root
// attributes, appending and updating molecules and clustering passes, on top of the read
// side (DatabaseFile: opening, checks, lookups, statistics and the clusters loaded for search).
//
// Every writing call commits through the journaled driver once it has completed
// (store_atomic_write.cpp), so a call either happens whole or leaves no trace.
#include <H5Cpp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clustering/inner_clustering_agent.hpp"
#include "store/database_file.hpp"
#include "store/journaled_driver.hpp"
#include "store/mol_fp_data.hpp"
#include "utils/compact_fp.hpp"

class FingerprintStore : public DatabaseFile {
public:
    //! Opens (mode Read or Append) or creates (mode Write) the database `filename`. The layout
    //! arguments (id length, fingerprint bits, parameters, info, threshold) are used by Write
    //! only; the clustering mode and parallel flag by Write and Append.
    FingerprintStore(const std::string& filename, int molIdMaxChars, OpenMode openMode, int fpBits,
                     const std::string& parameters, const std::string& description, float clusterThreshold,
                     ClusterMode clusterMode, bool clusterParallel);
    //! Opens the existing database `filename` for reading (mode Read).
    explicit FingerprintStore(const std::string& filename);

    // The file's description (read: DatabaseFile).
    bool setMagicNumber();
    bool setInfo(const std::string& newInfo);

    // Molecules.
    void AppendFingerprints(const std::vector<FingerprintTuple>& fingerprints);
    void updateFingerprints(const std::vector<FingerprintTuple>& fingerprints);
    //! The same on views of the caller's strings (no copy of the bit strings).
    void appendFingerprintViews(const std::vector<utils::FingerprintView>& fingerprints);
    void updateFingerprintViews(const std::vector<utils::FingerprintView>& fingerprints);
    void buildMolIdToIndexMap();
    void buildMolIdIndexTable();

    // Clustering.
    void performInnerClusteringAndWrite();
    void reDoInnerClusteringInMemory(float threshold);

    //! Where the time of the last update went (milliseconds), for benchmarks.
    struct UpdateTimings {
        double lookupMs = 0, writeMs = 0, clusterMs = 0;
    };
    const UpdateTimings& getLastUpdateTimings() const { return lastUpdateTimings; }

    //! Serialises the operations of one store across threads (see the bindings).
    std::shared_mutex& operationMutex() const { return opMutex; }

private:
    //! Throws std::runtime_error unless the store was opened for writing.
    void _requireWritable(const char* operation) const;
    //! Runs one writing call and commits it; on failure (an error of a write, a sync or the
    //! call itself) the file and the store are as before the call, and the error says why.
    void _writeAtomically(const std::function<void()>& work);
    //! After a failed call: drops what it wrote and opens the file afresh.
    void _undoCall(journal::JournaledFile& file);
    void _writeRootAttributes();
    //! Builds (or loads) the id map once, and keeps it in the file (see buildMolIdIndexTable).
    void _buildIdMap() override;
    //! The bins of the file now open, for a clustering pass.
    ClusteringTarget _clusteringTarget() const;

    //! std::invalid_argument naming the first id of an append that is stored already or repeats
    //! an earlier one of the batch (the empty id excepted).
    void _refuseKnownIds(const std::vector<utils::FingerprintView>& fingerprints);
    //! Appends whole compact fingerprints to bin p's "cfpData" (creating the bin) and returns
    //! the word offset of the first one.
    uint64_t _appendToBin(H5::Group& bins, int p, const std::vector<unsigned long long>& words);
    //! Stores the molecules at the given sorted positions (all when empty) as new rows, in the
    //! order of `input`.
    void _saveFpMolData(const utils::dt_mol_fp_data& batch, const std::vector<utils::FingerprintView>& input,
                        const std::vector<size_t>& positions);
    //! Rewrites stored molecules in place or moves them to the bin of their new popcount, and
    //! their clusters with them; adds to `wholeBins` the bins whose clusters could not follow.
    void _saveModifiedFpMolData(const utils::dt_mol_fp_data& batch, const std::vector<utils::FingerprintView>& input,
                                const std::vector<size_t>& positions, const std::vector<TMolData>& rows,
                                const std::vector<uint64_t>& rowIndices, std::set<int>& touched,
                                std::set<int>& wholeBins);
    void _addPopCounts(const std::set<int>& binsWithData);

    //! Present in the writing modes only.
    std::unique_ptr<InnerClusteringAgent> clusteringAgent;
    //! A clustering pass of this store found every bin's clusters complete; since then only
    //! the bins in changedBins were changed (by this store, which holds the file's writer lock).
    bool binsCheckedByPass = false;
    std::set<int> changedBins;
    UpdateTimings lastUpdateTimings;
    mutable std::shared_mutex opMutex;
};
