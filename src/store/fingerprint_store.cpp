#include "store/fingerprint_store.hpp"

#include <iostream>
#include <stdexcept>

#include "clustering/inner_clustering_agent.hpp"
#include "store/file_replacement.hpp"
#include "store/layout_checks.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"

namespace {

// Fixed text of 45 ASCII characters that marks a file as written by this library.
const char kMagicText[] = "kelbracLib fingerprint database, format 1.0.0";
static_assert(sizeof(kMagicText) == 46, "the magic text has 45 characters");

// Largest fingerprint area accepted from a file (words); far above any real fingerprint.
constexpr int64_t kMaxFpWords = 1 << 16;
// Largest maximum id length accepted (ids are further limited to 63 characters by the table).
constexpr int kMaxIdChars = 1023;
// Largest molecule-id area accepted from a file (words): files may pad ids beyond what mode "w"
// writes, but not without bound.
constexpr int64_t kMaxIdWords = 1 << 16;

}  // namespace

FingerprintStore::FingerprintStore(const std::string& filename, int mol_id_max_chars, std::string mode_, int fpSize_,
                                   std::string fp_params, std::string info_, float cluster_threshold,
                                   std::string cluster_mode, bool cluster_parallel)
    : magicNumber(kMagicText) {
    fileName = filename;
    mode = mode_;
    // Checked before the file is opened: mode "w" would truncate it first.
    if ((mode == "w" || mode == "a") && !InnerClusteringAgent::isKnownMode(cluster_mode)) {
        throw std::invalid_argument("unknown cluster_mode '" + cluster_mode + "': expected 'memory', 'disk' or 'cuda'");
    }
    try {
        if (mode == "w" || mode == "a") writerClaim = WriterClaim(fileName);
        if (mode == "w") {
            if (mol_id_max_chars < 0 || mol_id_max_chars > kMaxIdChars) {
                throw std::invalid_argument("mol_id_max_chars must lie between 0 and " + std::to_string(kMaxIdChars) +
                                            ", got " +
                                            std::to_string(mol_id_max_chars));
            }
            if (fpSize_ < 64 || fpSize_ / 64 > kMaxFpWords) {
                throw std::invalid_argument("fpSize must be at least 64 bits and at most " +
                                            std::to_string(kMaxFpWords * 64) + ", got " + std::to_string(fpSize_));
            }
            molIdMaxLength = mol_id_max_chars;
            innerClusteringThreshold = cluster_threshold;
            fpParams = fp_params;
            molIdOffset = (static_cast<int64_t>(molIdMaxLength) + 8) / 8;
            fpSize = fpSize_ / 64;
            CFPPopCountIndex = molIdOffset + fpSize;
            CFPSize = CFPPopCountIndex + 1;
            info = info_;
        }
        unsigned flags = H5F_ACC_RDONLY;
        if (mode == "w") flags = H5F_ACC_TRUNC;
        else if (mode == "a") flags = H5F_ACC_RDWR;
        h5File = openDatabaseFile(fileName, flags);
        if (mode != "r") removeAbandonedCopies(fileName);  // the file's lock is ours now
        rootGroup = std::make_unique<H5::Group>(h5File->openGroup("/"));
        if (mode != "w") {
            // Before anything follows a link or trusts a table's shape.
            layout::checkLinksStayInFile(rootGroup->getId(), fileName);
            layout::checkTables(rootGroup->getId(), fileName);
        }
        molDataTable = std::make_unique<MolDataTable>(rootGroup.get(),
                                                      utils::linkExists(rootGroup.get(), MolDataTable::table_name), mode);
        if ((mode == "a" || mode == "r") && !magicNumberExists()) {
            throw std::runtime_error("The input h5 file is not created by kelbrac!");
        }
        if (mode == "w") {
            utils::set_string_attribute(rootGroup.get(), magicNumberAttrName, magicNumber);
            _writeRootAttributes();
            flush();
        } else {
            _populateRootAttributes();
            if (mode == "a" || mode == "r") _validateLayout();
        }
        if (mode == "a" || mode == "w") {
            molDataTable->setLocation(rootGroup.get(), "r");  // writes go through _writeOnCopy
            clusteringAgent = std::make_unique<InnerClusteringAgent>(this, cluster_mode, cluster_parallel);
        }
    } catch (...) {
        _releaseAll();
        throw;
    }
}

FingerprintStore::~FingerprintStore() {
    _releaseAll();
}

void FingerprintStore::_releaseAll() noexcept {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; the handles are dropped below in any case.
    }
    freeMemory();
    clusteringAgent.reset();
    molDataTable.reset();
}

void FingerprintStore::close() {
    for (auto& kv : memberDatasets) {
        if (kv.second) kv.second->close();
    }
    memberDatasets.clear();
    if (popCountBinsGroup) {
        for (auto& kv : clusterGroups) {
            if (kv.second) kv.second->close();
            kv.second.reset();
        }
        clusterGroups.clear();
        for (auto& kv : popCountBinGroups) {
            if (kv.second) kv.second->close();
            kv.second.reset();
        }
        popCountBinGroups.clear();
        popCountBinsGroup->close();
        popCountBinsGroup.reset();
    }
    if (rootGroup) {
        rootGroup->close();
        rootGroup.reset();
    }
    if (h5File) {
        _closeFileAndObjects(*h5File);
        h5File.reset();
    }
    writerClaim = WriterClaim();
}

void FingerprintStore::freeMemory() {
    for (auto& rec : clustersInMemory) utils::free_dt_inner_clusters_fingerprints(rec);
    clustersInMemory.clear();
    clustersInMemory.shrink_to_fit();
}

void FingerprintStore::requireOpen(const char* operation) const {
    if (!h5File || !rootGroup) {
        throw std::runtime_error(std::string(operation) + ": the store of '" + fileName + "' is closed");
    }
}

void FingerprintStore::requireWritable(const char* operation) const {
    requireOpen(operation);
    if (mode != "w" && mode != "a") {
        throw std::runtime_error(std::string(operation) + ": the store of '" + fileName + "' was opened in mode '" +
                                 mode + "', which is read-only; open it in mode 'a' to change it");
    }
}

void FingerprintStore::flush() {
    if (h5File && (mode == "w" || mode == "a")) h5File->flush(H5F_SCOPE_GLOBAL);
}

bool FingerprintStore::magicNumberExists() {
    requireOpen("magic_number_exists");
    const std::string stored = utils::get_string_attribute(rootGroup.get(), magicNumberAttrName);
    if (stored == "not-found") return false;
    return stored == magicNumber;
}

bool FingerprintStore::setMagicNumber() {
    requireOpen("set_magic_number");
    auto write = [this] { utils::set_string_attribute(rootGroup.get(), magicNumberAttrName, magicNumber); };
    if (mode == "r") write();  // refused by the read-only file, as before
    else _writeOnCopy(write);
    return true;
}

bool FingerprintStore::setInfo(std::string newInfo) {
    requireOpen("set_info");
    if (mode != "w" && mode != "a") {
        std::cerr << "Warning: Cannot set info attribute in read-only mode!" << std::endl;
        return false;
    }
    _writeOnCopy([&] { utils::set_string_attribute(rootGroup.get(), "info", newInfo); });
    info = newInfo;
    return true;
}

unsigned long long FingerprintStore::getNumberOfMolecules() {
    return molDataTable ? molDataTable->numRecords() : 0;
}

void FingerprintStore::buildMolIdToIndexMap() {
    requireOpen("build_mol_id_to_index_map");
    buildMolIdIndexTable();
}

void FingerprintStore::buildMolIdIndexTable() {
    requireOpen("build_mol_id_index_table");
    _buildIdMap();
    // An update drops the stored copy; writing it again is a write like any other.
    if (mode != "r" && !molDataTable->storedMapUpToDate()) {
        _writeOnCopy([this] { molDataTable->storeMolIdIndexTable(); });
    }
}

void FingerprintStore::_buildIdMap() {
    if (molDataTable->isMapReady() || molDataTable->loadStoredMolIdToIndexMap()) return;
    // A writable store keeps a map it builds in "MolIdIndexTable": a write like any other.
    if (mode == "r") molDataTable->buildMolIdToIndexMap();
    else _writeOnCopy([this] { molDataTable->buildMolIdToIndexMap(); });
}

void FingerprintStore::_writeRootAttributes() {
    H5::Group* g = rootGroup.get();
    utils::set_scaler_attribute<int>(g, "molIdMaxLength", H5::PredType::NATIVE_INT, molIdMaxLength);
    utils::set_scaler_attribute<unsigned long>(g, "fpSize", H5::PredType::NATIVE_INT, static_cast<unsigned long>(fpSize));
    utils::set_scaler_attribute<unsigned long>(g, "CFPSize", H5::PredType::NATIVE_INT,
                                               static_cast<unsigned long>(CFPSize));
    utils::set_scaler_attribute<unsigned long>(g, "CFPPopCountIndex", H5::PredType::NATIVE_INT,
                                               static_cast<unsigned long>(CFPPopCountIndex));
    utils::set_scaler_attribute<unsigned long>(g, "molIdOffset", H5::PredType::NATIVE_INT,
                                               static_cast<unsigned long>(molIdOffset));
    utils::set_scaler_attribute<float>(g, "innerClusteringThreshold", H5::PredType::NATIVE_FLOAT,
                                       innerClusteringThreshold);
    utils::set_string_attribute(g, "fp_params", fpParams);
    utils::set_string_attribute(g, "info", info);
}

void FingerprintStore::_populateRootAttributes() {
    H5::Group* g = rootGroup.get();
    if (popCounts.empty() && utils::linkExists(g, popCountArrayName)) {
        std::vector<int> values;
        utils::readDataSetFromH5<int>(g, popCountArrayName, H5::PredType::NATIVE_INT, values);
        popCounts.assign(values.begin(), values.end());
    }
    molIdMaxLength = utils::get_scaler_attribute<int>(g, "molIdMaxLength");
    fpSize = utils::get_scaler_attribute<int>(g, "fpSize");
    CFPSize = utils::get_scaler_attribute<int>(g, "CFPSize");
    CFPPopCountIndex = utils::get_scaler_attribute<int>(g, "CFPPopCountIndex");
    molIdOffset = utils::get_scaler_attribute<int>(g, "molIdOffset");
    innerClusteringThreshold = utils::get_scaler_attribute<float>(g, "innerClusteringThreshold");
    fpParams = utils::get_string_attribute(g, "fp_params");
    info = utils::get_string_attribute(g, "info");
}

void FingerprintStore::_validateLayout() const {
    auto fail = [this](const std::string& what) {
        throw std::runtime_error("Inconsistent root attributes in '" + fileName + "': " + what +
                                 ". The file is damaged or was not written by this library.");
    };
    if (molIdOffset < 1 || molIdOffset > kMaxIdWords) fail("molIdOffset is " + std::to_string(molIdOffset));
    if (fpSize < 1 || fpSize > kMaxFpWords) fail("fpSize is " + std::to_string(fpSize));
    if (CFPPopCountIndex != molIdOffset + fpSize) fail("CFPPopCountIndex is not molIdOffset + fpSize");
    if (CFPSize != CFPPopCountIndex + 1) fail("CFPSize is not molIdOffset + fpSize + 1");
    if (molIdMaxLength < 0 || static_cast<int64_t>(molIdMaxLength) + 1 > molIdOffset * 8) {
        fail("molIdMaxLength " + std::to_string(molIdMaxLength) + " does not fit the id area");
    }
    for (size_t i = 0; i < popCounts.size(); ++i) {
        if (popCounts[i] < 0 || popCounts[i] > fpSize * 64) {
            fail("\"popCountArray\" holds the popcount " + std::to_string(popCounts[i]) +
                 ", outside 0.." + std::to_string(fpSize * 64));
        }
        if (i > 0 && popCounts[i] <= popCounts[i - 1]) fail("\"popCountArray\" is not strictly ascending");
    }
}

std::string FingerprintStore::_getPopCountGroupName(int popCount) const {
    return "popCountBin_" + std::to_string(popCount);
}

void FingerprintStore::performInnerClusteringAndWrite() {
    requireOpen("perform_clustering_write");
    if (!clusteringAgent) {
        std::cout << "Inner clustering not allowed!" << std::endl;
        return;
    }
    const std::vector<int> bins = clusteringAgent->binsToCluster();
    if (bins.empty()) clusteringAgent->performInnerClusteringAndWrite(bins);  // writes nothing: no copy
    else _writeOnCopy([&] { clusteringAgent->performInnerClusteringAndWrite(bins); });
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    requireOpen("redo_clustering_write");
    if (!clusteringAgent) {
        std::cout << "Inner clustering not allowed!" << std::endl;
        return;
    }
    _writeOnCopy([&] { clusteringAgent->reDoInnerClusteringInMemory(threshold); });
}
