// Writing calls of a store are all-or-nothing: each one commits through the journaled driver
// once it has completed, and a call that fails leaves the file as it was.
//
// Why a journal beneath HDF5: the library rewrites object headers, B-trees and chunks in place
// and reuses space freed earlier, so a process killed inside a write could leave data the call
// never meant to touch half-written. The driver holds every overwrite of committed bytes until
// the call commits and saves their old bytes first (journaled_driver.hpp), so the cost of a
// call is in proportion to what it writes, not to the size of the file.
#include <functional>
#include <stdexcept>
#include <system_error>

#include "store/fingerprint_store.hpp"
#include "store/journaled_driver.hpp"
#include "utils/h5_groups.hpp"

void FingerprintStore::_writeAtomically(const std::function<void()>& work) {
    journal::JournaledFile& file = journal::driverOf(h5File->getId());
    file.clearError();
    // The table may write its stored id map only within a call, which commits it.
    molDataTable->setLocation(rootGroup.get(), true);
    try {
        work();
        h5File->flush(H5F_SCOPE_GLOBAL);
        // A write that failed inside the library may not have failed the call.
        if (!file.getLastError().empty()) throw std::runtime_error(file.getLastError());
        file.commit();
    } catch (...) {
        // The operating system's reason (disk full, file size limit...) says more than the
        // library's generic failure.
        std::string reason = file.getLastError();
        if (reason.empty()) {
            try {
                throw;
            } catch (const std::system_error& e) {
                reason = e.what();
            } catch (...) {
            }
        }
        _undoCall(file);
        if (reason.empty()) throw;
        throw std::runtime_error(reason + "; the call was undone, '" + fileName + "' is as it was before it");
    }
    molDataTable->setLocation(rootGroup.get(), false);
}

void FingerprintStore::_undoCall(journal::JournaledFile& file) {
    // The library's caches hold the failed call's state: the file is opened afresh, the held
    // writes dropped (a journal left by a failed in-place phase is rolled back by the open).
    file.discard();
    binsCheckedByPass = false;  // the next pass checks every bin again
    molDataTable.reset();
    rootGroup.reset();
    try {
        h5File->close();
    } catch (...) {
    }
    h5File = openDatabaseFile(fileName, H5F_ACC_RDWR);
    _attachRoot();
    _readRootAttributes();
    molDataTable = std::make_unique<MolDataTable>(rootGroup.get(),
                                                  utils::linkExists(rootGroup.get(), MolDataTable::table_name), false);
}
