#include "store/fingerprint_store.hpp"

#include <stdexcept>

#include "store/file_replacement.hpp"
#include "store/layout_checks.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/log.hpp"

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

OpenMode parseOpenMode(const std::string& mode) {
    if (mode == "r") return OpenMode::Read;
    if (mode == "w") return OpenMode::Write;
    if (mode == "a") return OpenMode::Append;
    return OpenMode::Unchecked;
}

FingerprintStore::FingerprintStore(const std::string& filename, int molIdMaxChars, OpenMode openMode, int fpBits,
                                   const std::string& parameters, const std::string& description, float clusterThreshold,
                                   ClusterMode clusterMode, bool clusterParallel)
    : fileName(filename), mode(openMode) {
    if (mode == OpenMode::Write) {
        // Checked before the file is opened: mode "w" would truncate it first.
        if (molIdMaxChars < 0 || molIdMaxChars > kMaxIdChars) {
            throw std::invalid_argument("mol_id_max_chars must lie between 0 and " + std::to_string(kMaxIdChars) +
                                        ", got " + std::to_string(molIdMaxChars));
        }
        if (fpBits < 64 || fpBits / 64 > kMaxFpWords) {
            throw std::invalid_argument("fpSize must be at least 64 bits and at most " +
                                        std::to_string(kMaxFpWords * 64) + ", got " + std::to_string(fpBits));
        }
        layout = utils::CFPLayout::fromSizes(molIdMaxChars, fpBits);
        innerClusteringThreshold = clusterThreshold;
        fpParams = parameters;
        info = description;
    }
    if (_writable()) writerClaim = WriterClaim(fileName);
    const unsigned flags = mode == OpenMode::Write    ? H5F_ACC_TRUNC
                           : mode == OpenMode::Append ? H5F_ACC_RDWR
                                                       : H5F_ACC_RDONLY;
    h5File = openDatabaseFile(fileName, flags);
    // Reopened under this path (after a failed call, or a reader's refresh), whatever the
    // working directory is by then.
    openedPath = driver().getPath();
    if (_writable()) removeAbandonedCopies(fileName);  // the file's lock is ours now
    _attachRoot();
    if (mode == OpenMode::Write) {
        molDataTable = std::make_unique<MolDataTable>(rootGroup.get(), false, true);
        utils::set_string_attribute(rootGroup.get(), names::kMagicNumber, kMagicText);
        _writeRootAttributes();
        h5File->flush(H5F_SCOPE_GLOBAL);
        driver().commit();
    } else {
        _readOpenedFile();
    }
    if (!_writable()) {
        // A reader's open began a read: no commit wrote in place while the file was read.
        openedGeneration = driver().getGeneration();
        driver().endRead();
    }
    if (_writable()) {
        molDataTable->setLocation(rootGroup.get(), false);  // writes go through _writeAtomically
        clusteringAgent = std::make_unique<InnerClusteringAgent>(clusterMode, clusterParallel);
    }
}

FingerprintStore::~FingerprintStore() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; the members release what is left.
    }
}

void FingerprintStore::close() {
    loadedClusters.clear();
    rootGroup.reset();
    if (h5File) {
        h5File->close();
        h5File.reset();
    }
    writerClaim = WriterClaim();
}

void FingerprintStore::_readOpenedFile() {
    // Before anything follows a link or trusts a table's shape (in every reading mode).
    layout::checkLinksStayInFile(rootGroup->getId(), fileName);
    layout::checkTables(rootGroup->getId(), fileName);
    molDataTable = std::make_unique<MolDataTable>(rootGroup.get(), utils::linkExists(rootGroup.get(), MolDataTable::table_name),
                                                  _writable());
    const bool checked = mode != OpenMode::Unchecked;
    if (checked && !magicNumberExists()) {
        throw std::runtime_error("The input h5 file '" + fileName + "' is not created by kelbrac!");
    }
    _readRootAttributes();
    if (checked) _validateLayout();
}

journal::JournaledFile& FingerprintStore::driver() const {
    if (!h5File) throw std::runtime_error("the store of '" + fileName + "' is closed");
    return journal::driverOf(h5File->getId());
}

std::unique_ptr<journal::ReadSection> FingerprintStore::beginFreshRead() {
    if (_writable()) return nullptr;
    auto section = std::make_unique<journal::ReadSection>(driver());
    if (driver().getGeneration() != openedGeneration) return nullptr;
    return section;
}

void FingerprintStore::refreshIfStale() {
    if (_writable()) return;
    {
        journal::ReadSection section(driver());
        if (driver().getGeneration() == openedGeneration) return;
    }
    // A writer has committed: the library's view of the file is out of date. The file is
    // opened afresh (under the path resolved at the first open: compaction may have put
    // another file there) and what was loaded is loaded again.
    loadedClusters.clear();
    molDataTable.reset();
    rootGroup.reset();
    h5File->close();
    h5File.reset();
    h5File = openDatabaseFile(openedPath, H5F_ACC_RDONLY);
    journal::JournaledFile& file = driver();
    try {
        _attachRoot();
        _readOpenedFile();
        if (clustersLoaded) loadedClusters.load(*rootGroup, popCounts, layout, fileName, representativesOnlyLoaded);
    } catch (...) {
        file.endRead();
        throw;
    }
    openedGeneration = file.getGeneration();
    file.endRead();
}

std::unique_ptr<journal::ReadSection> FingerprintStore::_currentRead() {
    if (_writable()) return nullptr;
    for (;;) {
        if (auto section = beginFreshRead()) return section;
        refreshIfStale();
    }
}

void FingerprintStore::_requireOpen(const char* operation) const {
    if (!h5File || !rootGroup) {
        throw std::runtime_error(std::string(operation) + ": the store of '" + fileName + "' is closed");
    }
}

void FingerprintStore::_requireWritable(const char* operation) const {
    _requireOpen(operation);
    if (!_writable()) {
        throw std::runtime_error(std::string(operation) + ": the store of '" + fileName +
                                 "' was opened read-only; open it in mode 'a' to change it");
    }
}

bool FingerprintStore::magicNumberExists() const {
    _requireOpen("magic_number_exists");
    return utils::get_string_attribute(rootGroup.get(), names::kMagicNumber) == kMagicText;
}

bool FingerprintStore::setMagicNumber() {
    _requireOpen("set_magic_number");
    auto write = [this] { utils::set_string_attribute(rootGroup.get(), names::kMagicNumber, kMagicText); };
    if (_writable()) _writeAtomically(write);
    else write();  // refused by the read-only file
    return true;
}

bool FingerprintStore::setInfo(const std::string& newInfo) {
    _requireOpen("set_info");
    if (!_writable()) {
        utils::logWarning("Warning: Cannot set info attribute in read-only mode!");
        return false;
    }
    _writeAtomically([&] { utils::set_string_attribute(rootGroup.get(), "info", newInfo); });
    info = newInfo;
    return true;
}

unsigned long long FingerprintStore::getNumberOfMolecules() const { return molDataTable ? molDataTable->numRecords() : 0; }

void FingerprintStore::buildMolIdToIndexMap() {
    _requireOpen("build_mol_id_to_index_map");
    buildMolIdIndexTable();
}

void FingerprintStore::buildMolIdIndexTable() {
    _requireOpen("build_mol_id_index_table");
    _buildIdMap();
    // An update drops the stored copy; writing it again is a write like any other.
    if (_writable() && !molDataTable->storedMapUpToDate()) _writeAtomically([this] { molDataTable->storeMolIdIndexTable(); });
}

void FingerprintStore::_buildIdMap() {
    if (molDataTable->isMapReady() || molDataTable->loadStoredMolIdToIndexMap()) return;
    // A writable store keeps a map it builds in "MolIdIndexTable": a write like any other.
    if (_writable()) _writeAtomically([this] { molDataTable->buildMolIdToIndexMap(); });
    else molDataTable->buildMolIdToIndexMap();
}

void FingerprintStore::_writeRootAttributes() {
    H5::Group* g = rootGroup.get();
    utils::set_scaler_attribute<int>(g, "molIdMaxLength", H5::PredType::NATIVE_INT, layout.molIdMaxChars);
    utils::set_scaler_attribute<int64_t>(g, "fpSize", H5::PredType::NATIVE_INT, layout.fpSize);
    utils::set_scaler_attribute<int64_t>(g, "CFPSize", H5::PredType::NATIVE_INT, layout.CFPSize);
    utils::set_scaler_attribute<int64_t>(g, "CFPPopCountIndex", H5::PredType::NATIVE_INT, layout.CFPPopCountIndex);
    utils::set_scaler_attribute<int64_t>(g, "molIdOffset", H5::PredType::NATIVE_INT, layout.molIdOffset);
    utils::set_scaler_attribute<float>(g, names::kClusterThreshold, H5::PredType::NATIVE_FLOAT, innerClusteringThreshold);
    utils::set_string_attribute(g, "fp_params", fpParams);
    utils::set_string_attribute(g, "info", info);
}

void FingerprintStore::_readRootAttributes() {
    H5::Group* g = rootGroup.get();
    popCounts.clear();
    if (utils::linkExists(g, names::kPopCountArray)) {
        utils::readDataSetFromH5<int>(g, names::kPopCountArray, H5::PredType::NATIVE_INT, popCounts);
    }
    layout.molIdMaxChars = utils::get_scaler_attribute<int>(g, "molIdMaxLength");
    layout.fpSize = utils::get_scaler_attribute<int>(g, "fpSize");
    layout.CFPSize = utils::get_scaler_attribute<int>(g, "CFPSize");
    layout.CFPPopCountIndex = utils::get_scaler_attribute<int>(g, "CFPPopCountIndex");
    layout.molIdOffset = utils::get_scaler_attribute<int>(g, "molIdOffset");
    innerClusteringThreshold = utils::get_scaler_attribute<float>(g, names::kClusterThreshold);
    fpParams = utils::get_string_attribute(g, "fp_params");
    info = utils::get_string_attribute(g, "info");
}

void FingerprintStore::_validateLayout() const {
    auto fail = [this](const std::string& what) {
        throw std::runtime_error("Inconsistent root attributes in '" + fileName + "': " + what +
                                 ". The file is damaged or was not written by this library.");
    };
    const utils::CFPLayout& l = layout;
    if (l.molIdOffset < 1 || l.molIdOffset > kMaxIdWords) fail("molIdOffset is " + std::to_string(l.molIdOffset));
    if (l.fpSize < 1 || l.fpSize > kMaxFpWords) fail("fpSize is " + std::to_string(l.fpSize));
    if (l.CFPPopCountIndex != l.molIdOffset + l.fpSize) fail("CFPPopCountIndex is not molIdOffset + fpSize");
    if (l.CFPSize != l.CFPPopCountIndex + 1) fail("CFPSize is not molIdOffset + fpSize + 1");
    if (l.molIdMaxChars < 0 || static_cast<int64_t>(l.molIdMaxChars) + 1 > l.molIdOffset * 8) {
        fail("molIdMaxLength " + std::to_string(l.molIdMaxChars) + " does not fit the id area");
    }
    for (size_t i = 0; i < popCounts.size(); ++i) {
        if (popCounts[i] < 0 || popCounts[i] > l.fpSize * 64) {
            fail("\"popCountArray\" holds the popcount " + std::to_string(popCounts[i]) + ", outside 0.." +
                 std::to_string(l.fpSize * 64));
        }
        if (i > 0 && popCounts[i] <= popCounts[i - 1]) fail("\"popCountArray\" is not strictly ascending");
    }
}

void FingerprintStore::loadDataInMemory(bool representativesOnly) {
    if (mode != OpenMode::Read) return;  // a writer's file changes with each writing call
    _requireOpen("load_data_in_memory");
    const auto section = _currentRead();
    clustersLoaded = false;
    loadedClusters.load(*rootGroup, popCounts, layout, fileName, representativesOnly);
    clustersLoaded = true;
    representativesOnlyLoaded = representativesOnly;
}
