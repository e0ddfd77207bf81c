/*
 * Creates a fingerprint database or opens one, and keeps its root attributes and id map up to
 * date. The constructor fixes the layout, opens the file and, for a new one, writes the table and
 * attributes and commits them. Later changes to the file go through _writeAtomically, so each
 * takes effect as a unit. The members that mirror root attributes are set before a new file's
 * attributes are written, and after the write when one is changed later.
 */
#include "store/fingerprint_store.hpp"

#include <stdexcept>

#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/log.hpp"

namespace {

// Largest maximum id length accepted (ids are further limited to 63 characters by the table).
constexpr int kMaxIdChars = 1023;

}  // namespace

FingerprintStore::FingerprintStore(const std::string& filename, int molIdMaxChars, OpenMode openMode, int fpBits,
                                   const std::string& parameters, const std::string& description, float clusterThreshold,
                                   ClusterMode clusterMode, bool clusterParallel)
    : DatabaseFile(filename, openMode, OpenLater{}) {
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
        // These members are the source of what _writeRootAttributes stores, so they must be filled
        // before it runs.
        layout = utils::CFPLayout::fromSizes(molIdMaxChars, fpBits);
        innerClusteringThreshold = clusterThreshold;
        fpParams = parameters;
        info = description;
    }
    _open();
    if (mode == OpenMode::Write) {
        molDataTable = std::make_unique<MolDataTable>(rootGroup.get(), false, true);
        utils::set_string_attribute(rootGroup.get(), names::kMagicNumber, names::kMagicText);
        _writeRootAttributes();
        // The flush hands HDF5's cached data to the driver; a commit made before it would miss
        // whatever was still cached.
        h5File->flush(H5F_SCOPE_GLOBAL);
        driver().commit();
    }
    if (_writable()) {
        molDataTable->setLocation(rootGroup.get(), false);  // writes go through _writeAtomically
        clusteringAgent = std::make_unique<InnerClusteringAgent>(clusterMode, clusterParallel);
    }
}

FingerprintStore::FingerprintStore(const std::string& filename) : DatabaseFile(filename, OpenMode::Read) {}

void FingerprintStore::_requireWritable(const char* operation) const {
    _requireOpen(operation);
    if (!_writable()) {
        throw std::runtime_error(std::string(operation) + ": the store of '" + fileName +
                                 "' was opened read-only; open it in mode 'a' to change it");
    }
}

bool FingerprintStore::setMagicNumber() {
    _requireOpen("set_magic_number");
    auto write = [this] { utils::set_string_attribute(rootGroup.get(), names::kMagicNumber, names::kMagicText); };
    // Returning at all means true here, whereas setInfo answers a read-only store with a warning
    // and false.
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
    // Updated after the write, so that if the write throws, the member still holds the text that
    // is in the file.
    info = newInfo;
    return true;
}

// Does the same work as buildMolIdIndexTable; the check here gives errors the name of the
// operation the caller asked for.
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
    if (!_writable()) {
        DatabaseFile::_buildIdMap();
        return;
    }
    // The map in memory is tried first, then the stored copy; either one avoids a write.
    if (molDataTable->isMapReady() || molDataTable->loadStoredMolIdToIndexMap()) return;
    // A writable store keeps a map it builds in "MolIdIndexTable": a write like any other.
    _writeAtomically([this] { molDataTable->buildMolIdToIndexMap(); });
}

// Takes its values from the members, not from arguments, and needs an open root group. The name
// "info" must stay the same as in setInfo, which replaces that attribute later.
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

