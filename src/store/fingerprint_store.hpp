#pragma once
// The database file: open modes, magic string, root attributes, appending and updating
// molecules, loading clusters for search and reading a cluster's members from disk.
#include <H5Cpp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "clustering/inner_clusters.hpp"
#include "store/mol_data_table.hpp"
#include "store/mol_fp_data.hpp"
#include "store/writer_claim.hpp"

class InnerClusteringAgent;

class FingerprintStore {
public:
    FingerprintStore(const std::string& filename, int mol_id_max_chars, std::string mode, int fpSize,
                     std::string fp_params, std::string info, float cluster_threshold, std::string cluster_mode,
                     bool cluster_parallel);
    ~FingerprintStore();
    FingerprintStore(const FingerprintStore&) = delete;
    FingerprintStore& operator=(const FingerprintStore&) = delete;

    void close();
    void freeMemory();
    bool isOpen() const { return h5File != nullptr; }

    bool magicNumberExists();
    bool setMagicNumber();
    bool setInfo(std::string info);
    std::string getFingerprintParameters() const { return fpParams; }
    std::string getInfo() const { return info; }
    int32_t getMolIdMaxLength() const { return molIdMaxLength; }
    int32_t getFPBitsSize() const { return static_cast<int32_t>(static_cast<uint32_t>(fpSize) * 64u); }
    float getInnerClusteringThreshold() const { return innerClusteringThreshold; }
    unsigned long long getNumberOfMolecules();
    void buildMolIdToIndexMap();
    void buildMolIdIndexTable();

    // Appending and updating.
    void AppendFingerprints(std::vector<FingerprintTuple> fingerprints);
    void updateFingerprints(std::vector<FingerprintTuple> fingerprints);
    //! The same on views of the caller's strings (no copy of the bit strings).
    void appendFingerprintViews(const std::vector<utils::FingerprintView>& fingerprints);
    void updateFingerprintViews(const std::vector<utils::FingerprintView>& fingerprints);
    std::string getSmilesFromID(std::string id);

    // Loading clusters, disk access and clustering entry points.
    void loadDataInMemory(bool representativesOnly);
    bool _populateDataInMemory(bool representativesOnly);
    void _populateClustersInMemory(int popCount, utils::dt_inner_clusters_fingerprints* record,
                                   bool representativesOnly);
    std::string _getPopCountGroupName(int popCount) const;
    void initH5GroupsMappingForPopCountBins();
    unsigned long long* getFPsForCluster(int popCount, int start, int end);
    //! Per popcount bin, the stored molecules that no cluster holds (bins without any are left
    //! out): a search cannot find them until the bin is clustered again.
    std::map<int, uint64_t> unclusteredMolecules();
    void performInnerClusteringAndWrite();
    void reDoInnerClusteringInMemory(float threshold);

    //! Where the time of the last update went (milliseconds), for benchmarks.
    struct UpdateTimings {
        double lookupMs = 0, writeMs = 0, clusterMs = 0;
    } lastUpdateTimings;

    //! Serialises the operations of one store across threads (see the bindings).
    std::shared_mutex& operationMutex() const { return opMutex; }

    // Members shared with the clustering agent and the search engine.
    const std::string magicNumber;
    const std::string magicNumberAttrName = "magic-number";
    std::string fileName;
    std::unique_ptr<H5::H5File> h5File;
    std::string mode;
    std::string fpParams;
    std::unique_ptr<MolDataTable> molDataTable;
    std::unique_ptr<InnerClusteringAgent> clusteringAgent;
    std::unique_ptr<H5::Group> popCountBinsGroup;
    std::map<int32_t, std::unique_ptr<H5::Group>> popCountBinGroups;
    std::map<int32_t, std::unique_ptr<H5::Group>> clusterGroups;
    const std::string clusterIdsName = "clusterIDs";
    const std::string popCountArrayName = "popCountArray";
    const std::string popCountBinsName = "popCountBins";
    const std::string clustersName = "clusters";
    const std::string clusterFpName = "clusterFP";
    const std::string fpArrayInClusterName = "fpArrayInCluster";
    //! Attribute of a bin whose clusters are complete: the threshold they were made with.
    const std::string binThresholdName = "innerClusteringThreshold";
    std::unique_ptr<H5::Group> rootGroup;
    std::vector<int32_t> popCounts;
    int32_t molIdMaxLength = 0;
    int64_t fpSize = 0;
    int64_t CFPSize = 0;
    int64_t molIdOffset = 0;
    int64_t CFPPopCountIndex = 0;
    float innerClusteringThreshold = 0.2f;
    std::string info;
    //! One record per entry of popCounts once loaded; empty otherwise.
    std::vector<utils::dt_inner_clusters_fingerprints> clustersInMemory;

    // Internal steps, public for the agent and the tests.
    //! Checks the whole batch (std::invalid_argument naming the molecule), packs and sorts it.
    utils::dt_mol_fp_data _buildSortedMolFpData(const std::vector<utils::FingerprintView>& fingerprints);
    //! Drops a bin's threshold attribute before molecules are added to it, so that the next
    //! perform_clustering_write() clusters the bin again (also after a crash in between).
    void _markUnclustered(H5::Group* bin);
    //! Stores the molecules at the given sorted positions (all when empty) as new rows.
    void _saveFpMolData(const utils::dt_mol_fp_data& batch, const std::vector<utils::FingerprintView>& input,
                        const std::vector<size_t>& positions);
    //! Rewrites stored molecules in place or moves them to the bin of their new popcount.
    void _saveModifiedFpMolData(const utils::dt_mol_fp_data& batch, const std::vector<utils::FingerprintView>& input,
                                const std::vector<size_t>& positions, const std::vector<TMolData>& rows,
                                const std::vector<uint64_t>& rowIndices, std::set<int>& touched);
    //! std::invalid_argument naming the first id of an append that is stored already or
    //! repeats an earlier one of the batch (the empty id excepted).
    void _checkNewIds(const std::vector<utils::FingerprintView>& fingerprints);
    //! Checks a batch against this store's layout: std::invalid_argument naming the first bad molecule.
    void _checkInput(const std::vector<utils::FingerprintView>& fingerprints) const;
    //! Throws std::runtime_error when the file has been closed.
    void requireOpen(const char* operation) const;
    //! Throws std::runtime_error unless the store was opened in mode "w" or "a".
    void requireWritable(const char* operation) const;
    //! Throws "Damaged clusters" unless the representatives' member end offsets are increasing
    //! whole fingerprints that end exactly at memberWords.
    void _checkClusterOffsets(int popCount, const unsigned long long* reps, uint64_t numClusters,
                              uint64_t memberWords) const;
    //! Flushes the file so that completed work survives a crash of the process.
    void flush();
    //! Runs one writing call on a copy of the file that replaces the file once the call has
    //! completed; on failure the store is back on the untouched file.
    void _writeOnCopy(const std::function<void()>& work);

private:
    static void _closeFileAndObjects(H5::H5File& file);
    //! Builds (or loads) the id map once; see buildMolIdIndexTable.
    void _buildIdMap();
    void _attachFile(std::unique_ptr<H5::H5File> file, bool writing);
    void _writeRootAttributes();
    void _populateRootAttributes();
    void _validateLayout() const;
    void _writePopCountArray();
    void _addPopCounts(const std::set<int>& binsWithData);
    void _releaseAll() noexcept;

    [[noreturn]] void _missingPath(const std::string& name) const;
    //! Refuses members of bin p whose popcount word or bit count is not p.
    void _checkMembers(int p, const unsigned long long* words, uint64_t count) const;

    //! "fpArrayInCluster" of each mapped bin, kept open for per-cluster reads.
    std::map<int32_t, std::unique_ptr<H5::DataSet>> memberDatasets;
    mutable std::shared_mutex opMutex;
    //! Held while the store may write: no second writer of the file in this process.
    WriterClaim writerClaim;
    std::mutex diskReadMutex;
};
