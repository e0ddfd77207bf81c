#pragma once
// The read side of a database file: opening and checking it, its root attributes, the
// molecule table (counts, SMILES and fingerprints by id), the clusters loaded for search and
// the per-bin statistics. The search engine, compaction and the info call read through it;
// the writer (FingerprintStore) builds on it.
//
// A reader follows the writers of the file: beginFreshRead() tells whether a writer has
// committed since the file was read, refreshIfStale() reads it again.
#include <H5Cpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/journaled_driver.hpp"
#include "store/loaded_clusters.hpp"
#include "store/mol_data_table.hpp"
#include "store/writer_claim.hpp"
#include "utils/compact_fp.hpp"

//! Read ("r"), Write ("w": create or truncate), Append ("a"); Unchecked is any other mode
//! string: the file is opened read-only without checking that this library wrote it.
enum class OpenMode { Read, Write, Append, Unchecked };

OpenMode parseOpenMode(const std::string& mode);

//! What one popcount bin holds: its stored molecules (rows of "cfpData" whose slot no update
//! has vacated), the clusters listed in "clusterIDs" and their members, the molecules a search
//! can find.
struct BinStatistics {
    int popCount = 0;
    uint64_t molecules = 0, clusters = 0, clustered = 0;
};

//! The SMILES of many molecules, one per id asked for, in the order asked; a molecule without
//! bits (popcount 0) has an empty SMILES, like an unknown id, whose position is listed in
//! `unknown` (ascending).
struct SmilesLookup {
    std::vector<std::string> smiles;
    std::vector<size_t> unknown;
};

class DatabaseFile {
public:
    //! Opens the existing database `fileName` in mode Read (checked: magic string, links,
    //! tables, root attributes), Unchecked (no magic or attribute check) or Append: held as a
    //! writer holds it (no other writer meanwhile, a call a killed writer left unfinished
    //! rolled back) but only read, for copying it. Mode Write is refused: a FingerprintStore
    //! creates files.
    explicit DatabaseFile(const std::string& fileName, OpenMode mode = OpenMode::Read);
    virtual ~DatabaseFile();
    DatabaseFile(const DatabaseFile&) = delete;
    DatabaseFile& operator=(const DatabaseFile&) = delete;

    //! Closes the file and frees the loaded clusters; every later call that reads refuses.
    void close();

    // Root attributes and counts.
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

    // Molecules by id.
    //! The SMILES of molecule `id`; empty for an unknown id.
    std::string getSmilesFromID(const std::string& id);
    //! The SMILES of many molecules at once, in the order of `ids`; see SmilesLookup.
    SmilesLookup getSmilesForIds(const std::vector<std::string>& ids);
    //! The stored fingerprint of molecule `id` as a "0"/"1" string (the last row of a repeated
    //! id); std::invalid_argument naming an unknown id.
    std::string getFingerprintBitsFromID(const std::string& id);

    // Bins.
    //! Every bin of "popCountArray" that the file holds, popcounts ascending. Reads the
    //! popcount word of every stored row (vacated slots are told apart by it).
    std::vector<BinStatistics> binStatistics();
    //! Per popcount bin, the stored molecules that no cluster holds (bins without any are left
    //! out): a search cannot find them until the bin is clustered again. Reads rows only in
    //! bins holding more rows than cluster members.
    std::map<int, uint64_t> unclusteredMolecules();

    // Clusters for search.
    //! Loads every bin's clusters (representatives only: members are read at search time);
    //! only in mode Read, as a writer's file changes with each writing call.
    void loadDataInMemory(bool representativesOnly);
    const LoadedClusters& getLoadedClusters() const { return loadedClusters; }

    // Following the writers of the file.
    //! The driver of the open file.
    journal::JournaledFile& driver() const;
    //! A read of the file as it was last read: a section that keeps commits out while it
    //! lives, or null when a writer has committed since (then refreshIfStale() first). Null for
    //! a file held for writing, whose state is always current.
    std::unique_ptr<journal::ReadSection> beginFreshRead();
    //! After a writer's commit: opens the file afresh, reads it again and loads the clusters
    //! again if they were loaded. The caller keeps every other use of the file out.
    void refreshIfStale();

    //! Copies the root attributes and every object of the file into `target` (compaction).
    void copyContents(H5::H5File& target) const;

protected:
    //! Largest fingerprint area accepted (words); far above any real fingerprint.
    static constexpr int64_t kMaxFpWords = 1 << 16;

    struct OpenLater {};
    //! Records the name and mode only: the writer opens (or creates) the file with _open().
    DatabaseFile(const std::string& fileName, OpenMode mode, OpenLater);

    bool _writable() const { return mode == OpenMode::Write || mode == OpenMode::Append; }
    //! Claims the file in the writing modes, opens it with the mode's flags and, unless it is
    //! being created (mode Write), checks and reads it.
    void _open();
    //! Throws std::runtime_error when the file has been closed.
    void _requireOpen(const char* operation) const;
    //! Opens the file's root group.
    void _attachRoot();
    //! Checks the file just opened for reading and reads its table and root attributes.
    void _readOpenedFile();
    //! A read of the current state of the file (refreshed first if needed); null for a writer.
    std::unique_ptr<journal::ReadSection> _currentRead();
    void _readRootAttributes();
    void _validateLayout() const;
    //! Builds (or loads) the id map once: in memory here; a writer keeps what it builds.
    virtual void _buildIdMap();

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
    //! Held while the file may be written: no second writer of the file in this process.
    WriterClaim writerClaim;
    std::unique_ptr<H5::H5File> h5File;
    std::unique_ptr<H5::Group> rootGroup;
    std::unique_ptr<MolDataTable> molDataTable;
    LoadedClusters loadedClusters;
};
