#pragma once
// The database file: open modes, magic string, root attributes, appending and updating
// molecules, clustering passes and the clusters loaded for search.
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
#include "store/journaled_driver.hpp"
#include "store/loaded_clusters.hpp"
#include "store/mol_data_table.hpp"
#include "store/mol_fp_data.hpp"
#include "store/writer_claim.hpp"
#include "utils/compact_fp.hpp"

//! Read ("r"), Write ("w": create or truncate), Append ("a"); Unchecked is any other mode
//! string: the file is opened read-only without checking that this library wrote it.
enum class OpenMode { Read, Write, Append, Unchecked };

OpenMode parseOpenMode(const std::string& mode);

class FingerprintStore {
public:
    //! Opens (mode Read or Append) or creates (mode Write) the database `filename`. The layout
    //! arguments (id length, fingerprint bits, parameters, info, threshold) are used by Write
    //! only; the clustering mode and parallel flag by Write and Append.
    FingerprintStore(const std::string& filename, int molIdMaxChars, OpenMode openMode, int fpBits,
                     const std::string& parameters, const std::string& description, float clusterThreshold,
                     ClusterMode clusterMode, bool clusterParallel);
    ~FingerprintStore();
    FingerprintStore(const FingerprintStore&) = delete;
    FingerprintStore& operator=(const FingerprintStore&) = delete;

    //! Closes the file and frees the loaded clusters; the store then refuses every call.
    void close();

    // The file's description.
    const std::string& getFileName() const { return fileName; }
    const utils::CFPLayout& getLayout() const { return layout; }
    //! Popcounts of the bins that hold molecules, ascending.
    const std::vector<int>& getPopCounts() const { return popCounts; }
    const std::string& getFingerprintParameters() const { return fpParams; }
    const std::string& getInfo() const { return info; }
    int32_t getMolIdMaxLength() const { return layout.molIdMaxChars; }
    int32_t getFPBitsSize() const { return layout.fpBits(); }
    float getInnerClusteringThreshold() const { return innerClusteringThreshold; }
    unsigned long long getNumberOfMolecules() const;
    bool magicNumberExists() const;
    bool setMagicNumber();
    bool setInfo(const std::string& newInfo);

    // Molecules.
    void AppendFingerprints(const std::vector<FingerprintTuple>& fingerprints);
    void updateFingerprints(const std::vector<FingerprintTuple>& fingerprints);
    //! The same on views of the caller's strings (no copy of the bit strings).
    void appendFingerprintViews(const std::vector<utils::FingerprintView>& fingerprints);
    void updateFingerprintViews(const std::vector<utils::FingerprintView>& fingerprints);
    std::string getSmilesFromID(const std::string& id);
    //! The stored fingerprint of molecule `id` as a "0"/"1" string (the last row of a repeated
    //! id); std::invalid_argument naming an unknown id.
    std::string getFingerprintBitsFromID(const std::string& id);
    void buildMolIdToIndexMap();
    void buildMolIdIndexTable();

    // Clustering.
    void performInnerClusteringAndWrite();
    void reDoInnerClusteringInMemory(float threshold);
    //! Per popcount bin, the stored molecules that no cluster holds (bins without any are left
    //! out): a search cannot find them until the bin is clustered again.
    std::map<int, uint64_t> unclusteredMolecules();

    // Clusters for search.
    //! Loads every bin's clusters (representatives only: members are read at search time);
    //! only in mode Read, as a writer's file changes with each writing call.
    void loadDataInMemory(bool representativesOnly);
    const LoadedClusters& getLoadedClusters() const { return loadedClusters; }

    // Readers (mode Read or Unchecked) and writers of other stores share the file.
    //! The driver of the open file.
    journal::JournaledFile& driver() const;
    //! A read of the file as this store last read it: a section that keeps commits out while
    //! it lives, or null when a writer has committed since (then refreshIfStale() first).
    //! Null for a writer, whose own state is always current.
    std::unique_ptr<journal::ReadSection> beginFreshRead();
    //! After a writer's commit: opens the file afresh, reads it again and loads the clusters
    //! again if they were loaded. The caller keeps every other use of the store out.
    void refreshIfStale();

    //! Copies the root attributes and every object of the file into `target` (compaction).
    void copyContents(H5::H5File& target) const;

    //! Where the time of the last update went (milliseconds), for benchmarks.
    struct UpdateTimings {
        double lookupMs = 0, writeMs = 0, clusterMs = 0;
    };
    const UpdateTimings& getLastUpdateTimings() const { return lastUpdateTimings; }

    //! Serialises the operations of one store across threads (see the bindings).
    std::shared_mutex& operationMutex() const { return opMutex; }

private:
    bool _writable() const { return mode == OpenMode::Write || mode == OpenMode::Append; }
    //! Throws std::runtime_error when the file has been closed.
    void _requireOpen(const char* operation) const;
    //! Throws std::runtime_error unless the store was opened for writing.
    void _requireWritable(const char* operation) const;
    //! Runs one writing call and commits it; on failure (an error of a write, a sync or the
    //! call itself) the file and the store are as before the call, and the error says why.
    void _writeAtomically(const std::function<void()>& work);
    //! After a failed call: drops what it wrote and opens the file afresh.
    void _undoCall(journal::JournaledFile& file);
    //! Opens the file's root group.
    void _attachRoot();
    //! Checks the file just opened for reading and reads its table and root attributes.
    void _readOpenedFile();
    //! A read of the current state of the file (refreshed first if needed); null for a writer.
    std::unique_ptr<journal::ReadSection> _currentRead();
    void _writeRootAttributes();
    void _readRootAttributes();
    void _validateLayout() const;
    //! Builds (or loads) the id map once; see buildMolIdIndexTable.
    void _buildIdMap();
    //! The bins of the file now open, for a clustering pass.
    ClusteringTarget _clusteringTarget() const;

    //! std::invalid_argument naming the first id of an append that is stored already or
    //! repeats an earlier one of the batch (the empty id excepted).
    void _checkNewIds(const std::vector<utils::FingerprintView>& fingerprints);
    //! Appends whole compact fingerprints to bin p's "cfpData" (creating the bin) and returns
    //! the word offset of the first one.
    uint64_t _appendToBin(H5::Group& bins, int p, const std::vector<unsigned long long>& words);
    //! Stores the molecules at the given sorted positions (all when empty) as new rows.
    void _saveFpMolData(const utils::dt_mol_fp_data& batch, const std::vector<utils::FingerprintView>& input,
                        const std::vector<size_t>& positions);
    //! Rewrites stored molecules in place or moves them to the bin of their new popcount, and
    //! their clusters with them; adds to `wholeBins` the bins whose clusters could not follow.
    void _saveModifiedFpMolData(const utils::dt_mol_fp_data& batch, const std::vector<utils::FingerprintView>& input,
                                const std::vector<size_t>& positions, const std::vector<TMolData>& rows,
                                const std::vector<uint64_t>& rowIndices, std::set<int>& touched,
                                std::set<int>& wholeBins);
    void _addPopCounts(const std::set<int>& binsWithData);

    std::string fileName;
    //! The file's absolute path, resolved when it was first opened.
    std::string openedPath;
    OpenMode mode;
    //! The generation of the file that a reader last read.
    uint64_t openedGeneration = 0;
    bool clustersLoaded = false;
    bool representativesOnlyLoaded = false;
    utils::CFPLayout layout;
    std::string fpParams;
    std::string info;
    float innerClusteringThreshold = 0.2f;
    std::vector<int> popCounts;
    //! Held while the store may write: no second writer of the file in this process.
    WriterClaim writerClaim;
    std::unique_ptr<H5::H5File> h5File;
    std::unique_ptr<H5::Group> rootGroup;
    std::unique_ptr<MolDataTable> molDataTable;
    //! Present in the writing modes only.
    std::unique_ptr<InnerClusteringAgent> clusteringAgent;
    LoadedClusters loadedClusters;
    //! A clustering pass of this store found every bin's clusters complete; since then only
    //! the bins in changedBins were changed (by this store, which holds the file's writer lock).
    bool binsCheckedByPass = false;
    std::set<int> changedBins;
    UpdateTimings lastUpdateTimings;
    mutable std::shared_mutex opMutex;
};
