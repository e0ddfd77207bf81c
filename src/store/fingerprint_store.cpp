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

FingerprintStore::FingerprintStore(const std::string& filename, int molIdMaxChars, OpenMode mode, int fpBits,
                                   const std::string& fpParams, const std::string& info, float clusterThreshold,
                                   ClusterMode clusterMode, bool clusterParallel)
    : fileName_(filename), mode_(mode) {
    if (mode_ == OpenMode::Write) {
        // Checked before the file is opened: mode "w" would truncate it first.
        if (molIdMaxChars < 0 || molIdMaxChars > kMaxIdChars) {
            throw std::invalid_argument("mol_id_max_chars must lie between 0 and " + std::to_string(kMaxIdChars) +
                                        ", got " + std::to_string(molIdMaxChars));
        }
        if (fpBits < 64 || fpBits / 64 > kMaxFpWords) {
            throw std::invalid_argument("fpSize must be at least 64 bits and at most " +
                                        std::to_string(kMaxFpWords * 64) + ", got " + std::to_string(fpBits));
        }
        layout_ = utils::CFPLayout::fromSizes(molIdMaxChars, fpBits);
        threshold_ = clusterThreshold;
        fpParams_ = fpParams;
        info_ = info;
    }
    if (_writable()) writerClaim_ = WriterClaim(fileName_);
    const unsigned flags = mode_ == OpenMode::Write    ? H5F_ACC_TRUNC
                           : mode_ == OpenMode::Append ? H5F_ACC_RDWR
                                                       : H5F_ACC_RDONLY;
    file_ = openDatabaseFile(fileName_, flags);
    if (_writable()) removeAbandonedCopies(fileName_);  // the file's lock is ours now
    root_ = std::make_unique<H5::Group>(file_->openGroup("/"));
    if (mode_ != OpenMode::Write) {
        // Before anything follows a link or trusts a table's shape (in every reading mode).
        layout::checkLinksStayInFile(root_->getId(), fileName_);
        layout::checkTables(root_->getId(), fileName_);
    }
    table_ = std::make_unique<MolDataTable>(root_.get(), utils::linkExists(root_.get(), MolDataTable::table_name),
                                            _writable());
    if (mode_ == OpenMode::Write) {
        utils::set_string_attribute(root_.get(), names::kMagicNumber, kMagicText);
        _writeRootAttributes();
        file_->flush(H5F_SCOPE_GLOBAL);
    } else {
        const bool checked = mode_ != OpenMode::Unchecked;
        if (checked && !magicNumberExists()) throw std::runtime_error("The input h5 file is not created by kelbrac!");
        _readRootAttributes();
        if (checked) _validateLayout();
    }
    if (_writable()) {
        table_->setLocation(root_.get(), false);  // writes go through _writeOnCopy
        clusteringAgent_ = std::make_unique<InnerClusteringAgent>(clusterMode, clusterParallel);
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
    loaded_.clear();
    root_.reset();
    if (file_) {
        file_->close();
        file_.reset();
    }
    writerClaim_ = WriterClaim();
}

void FingerprintStore::_requireOpen(const char* operation) const {
    if (!file_ || !root_) {
        throw std::runtime_error(std::string(operation) + ": the store of '" + fileName_ + "' is closed");
    }
}

void FingerprintStore::_requireWritable(const char* operation) const {
    _requireOpen(operation);
    if (!_writable()) {
        throw std::runtime_error(std::string(operation) + ": the store of '" + fileName_ +
                                 "' was opened read-only; open it in mode 'a' to change it");
    }
}

bool FingerprintStore::magicNumberExists() const {
    _requireOpen("magic_number_exists");
    return utils::get_string_attribute(root_.get(), names::kMagicNumber) == kMagicText;
}

bool FingerprintStore::setMagicNumber() {
    _requireOpen("set_magic_number");
    auto write = [this] { utils::set_string_attribute(root_.get(), names::kMagicNumber, kMagicText); };
    if (_writable()) _writeOnCopy(write);
    else write();  // refused by the read-only file
    return true;
}

bool FingerprintStore::setInfo(const std::string& info) {
    _requireOpen("set_info");
    if (!_writable()) {
        utils::logWarning("Warning: Cannot set info attribute in read-only mode!");
        return false;
    }
    _writeOnCopy([&] { utils::set_string_attribute(root_.get(), "info", info); });
    info_ = info;
    return true;
}

unsigned long long FingerprintStore::getNumberOfMolecules() const { return table_ ? table_->numRecords() : 0; }

void FingerprintStore::buildMolIdToIndexMap() {
    _requireOpen("build_mol_id_to_index_map");
    buildMolIdIndexTable();
}

void FingerprintStore::buildMolIdIndexTable() {
    _requireOpen("build_mol_id_index_table");
    _buildIdMap();
    // An update drops the stored copy; writing it again is a write like any other.
    if (_writable() && !table_->storedMapUpToDate()) _writeOnCopy([this] { table_->storeMolIdIndexTable(); });
}

void FingerprintStore::_buildIdMap() {
    if (table_->isMapReady() || table_->loadStoredMolIdToIndexMap()) return;
    // A writable store keeps a map it builds in "MolIdIndexTable": a write like any other.
    if (_writable()) _writeOnCopy([this] { table_->buildMolIdToIndexMap(); });
    else table_->buildMolIdToIndexMap();
}

void FingerprintStore::_writeRootAttributes() {
    H5::Group* g = root_.get();
    utils::set_scaler_attribute<int>(g, "molIdMaxLength", H5::PredType::NATIVE_INT, layout_.molIdMaxChars);
    utils::set_scaler_attribute<int64_t>(g, "fpSize", H5::PredType::NATIVE_INT, layout_.fpSize);
    utils::set_scaler_attribute<int64_t>(g, "CFPSize", H5::PredType::NATIVE_INT, layout_.CFPSize);
    utils::set_scaler_attribute<int64_t>(g, "CFPPopCountIndex", H5::PredType::NATIVE_INT, layout_.CFPPopCountIndex);
    utils::set_scaler_attribute<int64_t>(g, "molIdOffset", H5::PredType::NATIVE_INT, layout_.molIdOffset);
    utils::set_scaler_attribute<float>(g, names::kClusterThreshold, H5::PredType::NATIVE_FLOAT, threshold_);
    utils::set_string_attribute(g, "fp_params", fpParams_);
    utils::set_string_attribute(g, "info", info_);
}

void FingerprintStore::_readRootAttributes() {
    H5::Group* g = root_.get();
    popCounts_.clear();
    if (utils::linkExists(g, names::kPopCountArray)) {
        utils::readDataSetFromH5<int>(g, names::kPopCountArray, H5::PredType::NATIVE_INT, popCounts_);
    }
    layout_.molIdMaxChars = utils::get_scaler_attribute<int>(g, "molIdMaxLength");
    layout_.fpSize = utils::get_scaler_attribute<int>(g, "fpSize");
    layout_.CFPSize = utils::get_scaler_attribute<int>(g, "CFPSize");
    layout_.CFPPopCountIndex = utils::get_scaler_attribute<int>(g, "CFPPopCountIndex");
    layout_.molIdOffset = utils::get_scaler_attribute<int>(g, "molIdOffset");
    threshold_ = utils::get_scaler_attribute<float>(g, names::kClusterThreshold);
    fpParams_ = utils::get_string_attribute(g, "fp_params");
    info_ = utils::get_string_attribute(g, "info");
}

void FingerprintStore::_validateLayout() const {
    auto fail = [this](const std::string& what) {
        throw std::runtime_error("Inconsistent root attributes in '" + fileName_ + "': " + what +
                                 ". The file is damaged or was not written by this library.");
    };
    const utils::CFPLayout& l = layout_;
    if (l.molIdOffset < 1 || l.molIdOffset > kMaxIdWords) fail("molIdOffset is " + std::to_string(l.molIdOffset));
    if (l.fpSize < 1 || l.fpSize > kMaxFpWords) fail("fpSize is " + std::to_string(l.fpSize));
    if (l.CFPPopCountIndex != l.molIdOffset + l.fpSize) fail("CFPPopCountIndex is not molIdOffset + fpSize");
    if (l.CFPSize != l.CFPPopCountIndex + 1) fail("CFPSize is not molIdOffset + fpSize + 1");
    if (l.molIdMaxChars < 0 || static_cast<int64_t>(l.molIdMaxChars) + 1 > l.molIdOffset * 8) {
        fail("molIdMaxLength " + std::to_string(l.molIdMaxChars) + " does not fit the id area");
    }
    for (size_t i = 0; i < popCounts_.size(); ++i) {
        if (popCounts_[i] < 0 || popCounts_[i] > l.fpSize * 64) {
            fail("\"popCountArray\" holds the popcount " + std::to_string(popCounts_[i]) + ", outside 0.." +
                 std::to_string(l.fpSize * 64));
        }
        if (i > 0 && popCounts_[i] <= popCounts_[i - 1]) fail("\"popCountArray\" is not strictly ascending");
    }
}

void FingerprintStore::loadDataInMemory(bool representativesOnly) {
    if (mode_ != OpenMode::Read) return;  // a writer's file is replaced by each writing call
    _requireOpen("load_data_in_memory");
    loaded_.load(*root_, popCounts_, layout_, fileName_, representativesOnly);
}
