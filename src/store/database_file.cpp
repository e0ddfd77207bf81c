/*
 * Opens a database file, checks it, reads its root attributes and keeps a reader in step with
 * commits made by writers. Opening runs from _open() through _attachRoot() to _readOpenedFile(),
 * which refreshIfStale() runs again on a new handle. Staleness is judged by comparing the driver's
 * generation with openedGeneration, the one last read. A reading method calls _requireOpen(), then
 * holds the section from _currentRead() for as long as it reads; in the writing modes that section
 * is null.
 */
#include "store/database_file.hpp"

#include <stdexcept>

#include "store/file_replacement.hpp"
#include "store/layout_checks.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"

namespace {

// Largest molecule-id area accepted from a file (words): files may pad ids beyond what mode "w"
// writes, but not without bound.
constexpr int64_t kMaxIdWords = 1 << 16;

}  // namespace

OpenMode parseOpenMode(const std::string& mode) {
    if (mode == "r") return OpenMode::Read;
    if (mode == "w") return OpenMode::Write;
    if (mode == "a") return OpenMode::Append;
    // Matching is exact, so "R" or an empty string also ends up here.
    return OpenMode::Unchecked;
}

DatabaseFile::DatabaseFile(const std::string& name, OpenMode openMode, OpenLater) : fileName(name), mode(openMode) {}

DatabaseFile::DatabaseFile(const std::string& name, OpenMode openMode) : fileName(name), mode(openMode) {
    if (mode == OpenMode::Write) {
        throw std::invalid_argument("a database file is created by a FingerprintStore in mode 'w', not opened");
    }
    _open();
}

DatabaseFile::~DatabaseFile() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; the members release what is left.
    }
}

void DatabaseFile::_open() {
    // Claimed before the open, because H5F_ACC_TRUNC empties an existing file at once.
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
    if (mode != OpenMode::Write) _readOpenedFile();
    if (!_writable()) {
        // A reader's open began a read: no commit wrote in place while the file was read.
        openedGeneration = driver().getGeneration();
        // Ended only after the generation is taken: a commit slipping in between would be recorded
        // as already read.
        driver().endRead();
    }
}

void DatabaseFile::close() {
    loadedClusters.clear();
    rootGroup.reset();
    if (h5File) {
        h5File->close();
        h5File.reset();
    }
    // Given up last, so that no other writer in this process can claim the file while it is still
    // open here. A second close() finds h5File null and skips the file.
    writerClaim = WriterClaim();
}

void DatabaseFile::_attachRoot() { rootGroup = std::make_unique<H5::Group>(h5File->openGroup("/")); }

void DatabaseFile::_readOpenedFile() {
    // Before anything follows a link or trusts a table's shape (in every reading mode).
    layout::checkLinksStayInFile(rootGroup->getId(), fileName);
    layout::checkTables(rootGroup->getId(), fileName);
    molDataTable = std::make_unique<MolDataTable>(rootGroup.get(), utils::linkExists(rootGroup.get(), MolDataTable::table_name),
                                                  _writable());
    const bool checked = mode != OpenMode::Unchecked;
    if (checked && !magicNumberExists()) {
        throw std::runtime_error("The input h5 file '" + fileName + "' is not created by kelbrac!");
    }
    // Must precede _validateLayout(), which looks at the members filled here, not at the file.
    _readRootAttributes();
    if (checked) _validateLayout();
}

journal::JournaledFile& DatabaseFile::driver() const {
    // refreshIfStale() and beginFreshRead() have no check of their own for a closed file; for a
    // reader it is this throw that stops them.
    if (!h5File) throw std::runtime_error("the store of '" + fileName + "' is closed");
    return journal::driverOf(h5File->getId());
}

std::unique_ptr<journal::ReadSection> DatabaseFile::beginFreshRead() {
    if (_writable()) return nullptr;
    // The section is taken before the generations are compared, so no commit can fall between the
    // comparison and the caller's read. If they differ, returning null destroys the section and
    // lets writers go on.
    auto section = std::make_unique<journal::ReadSection>(driver());
    if (driver().getGeneration() != openedGeneration) return nullptr;
    return section;
}

void DatabaseFile::refreshIfStale() {
    if (_writable()) return;
    {
        // The block ends this section before the file is closed below, since the section works on
        // the driver of the old handle.
        journal::ReadSection section(driver());
        if (driver().getGeneration() == openedGeneration) return;
    }
    // A writer has committed: the library's view of the file is out of date. The file is
    // opened afresh (under the path resolved at the first open: compaction may have put
    // another file there) and what was loaded is loaded again.
    loadedClusters.clear();
    // Dropped before rootGroup, whose raw pointer it was given.
    molDataTable.reset();
    rootGroup.reset();
    h5File->close();
    h5File.reset();
    // If this open throws, h5File stays null and later calls report the store as closed.
    h5File = openDatabaseFile(openedPath, H5F_ACC_RDONLY);
    journal::JournaledFile& file = driver();
    try {
        _attachRoot();
        _readOpenedFile();
        // Comes after _readOpenedFile() because it needs the new popCounts and layout. The
        // clusters return in the form last asked for, full or representatives only.
        if (clustersLoaded) loadedClusters.load(*rootGroup, popCounts, layout, fileName, representativesOnlyLoaded);
    } catch (...) {
        // Opening began a read, which has to end on failure too, or it would go on holding off
        // commits. openedGeneration keeps its old value, so a half-read state is not taken for
        // current.
        file.endRead();
        throw;
    }
    openedGeneration = file.getGeneration();
    file.endRead();
}

std::unique_ptr<journal::ReadSection> DatabaseFile::_currentRead() {
    if (_writable()) return nullptr;
    // A commit may land after refreshIfStale() has ended its read and before the next section
    // begins; beginFreshRead() then returns null again and another round follows.
    for (;;) {
        if (auto section = beginFreshRead()) return section;
        refreshIfStale();
    }
}

void DatabaseFile::_requireOpen(const char* operation) const {
    if (!h5File || !rootGroup) {
        throw std::runtime_error(std::string(operation) + ": the store of '" + fileName + "' is closed");
    }
}

bool DatabaseFile::magicNumberExists() const {
    _requireOpen("magic_number_exists");
    return utils::get_string_attribute(rootGroup.get(), names::kMagicNumber) == names::kMagicText;
}

unsigned long long DatabaseFile::getNumberOfMolecules() const { return molDataTable ? molDataTable->numRecords() : 0; }

void DatabaseFile::_buildIdMap() {
    // Tries the cheapest source first: a map already in memory, then one stored in the file; only
    // when both fail is it built from the table.
    if (molDataTable->isMapReady() || molDataTable->loadStoredMolIdToIndexMap()) return;
    molDataTable->buildMolIdToIndexMap();
}

void DatabaseFile::_readRootAttributes() {
    H5::Group* g = rootGroup.get();
    // Cleared first so that, after a refresh, a file without the array leaves an empty list and
    // not the bins of the previous read.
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

void DatabaseFile::_validateLayout() const {
    auto fail = [this](const std::string& what) {
        throw std::runtime_error("Inconsistent root attributes in '" + fileName + "': " + what +
                                 ". The file is damaged or was not written by this library.");
    };
    const utils::CFPLayout& l = layout;
    if (l.molIdOffset < 1 || l.molIdOffset > kMaxIdWords) fail("molIdOffset is " + std::to_string(l.molIdOffset));
    if (l.fpSize < 1 || l.fpSize > kMaxFpWords) fail("fpSize is " + std::to_string(l.fpSize));
    // The two range checks above come first and keep this sum far from int overflow. With
    // molIdOffset 3 and fpSize 32, the popcount must be word 35 and CFPSize 36, which makes the
    // popcount the last word of each fingerprint.
    if (l.CFPPopCountIndex != l.molIdOffset + l.fpSize) fail("CFPPopCountIndex is not molIdOffset + fpSize");
    if (l.CFPSize != l.CFPPopCountIndex + 1) fail("CFPSize is not molIdOffset + fpSize + 1");
    // Widened before adding 1, so that the largest int cannot overflow. An id area of 3 words has
    // 24 bytes and admits at most 23 characters.
    if (l.molIdMaxChars < 0 || static_cast<int64_t>(l.molIdMaxChars) + 1 > l.molIdOffset * 8) {
        fail("molIdMaxLength " + std::to_string(l.molIdMaxChars) + " does not fit the id area");
    }
    for (size_t i = 0; i < popCounts.size(); ++i) {
        if (popCounts[i] < 0 || popCounts[i] > l.fpSize * 64) {
            fail("\"popCountArray\" holds the popcount " + std::to_string(popCounts[i]) + ", outside 0.." +
                 std::to_string(l.fpSize * 64));
        }
        // Equal neighbours fail as well, so a popcount cannot be listed twice: 12, 12 is refused
        // at the second entry.
        if (i > 0 && popCounts[i] <= popCounts[i - 1]) fail("\"popCountArray\" is not strictly ascending");
    }
}

void DatabaseFile::loadDataInMemory(bool representativesOnly) {
    if (mode != OpenMode::Read) return;  // a writer's file changes with each writing call
    _requireOpen("load_data_in_memory");
    // Not used by name, but it must live until the load returns, as it keeps commits out
    // meanwhile.
    const auto section = _currentRead();
    // Set back to true only once the load has succeeded; if it throws, a later refresh will not
    // try to reload clusters.
    clustersLoaded = false;
    loadedClusters.load(*rootGroup, popCounts, layout, fileName, representativesOnly);
    clustersLoaded = true;
    representativesOnlyLoaded = representativesOnly;
}
