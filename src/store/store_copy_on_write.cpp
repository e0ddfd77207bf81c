// Writing calls of a store work on a copy of the file that replaces it once they complete.
//
// Why a copy per call: HDF5 rewrites compressed chunks and object headers in place and reuses
// space freed earlier in the session, so a process killed inside a write can leave chunks of
// molecules the call never touched half-written. Working on a copy and renaming it over the
// file makes every call all-or-nothing for any kill, needs no change of the file format, and
// leaves the file that readers (an engine of this process, a reader of another) have open
// untouched. The price is one copy of the file per writing call: a reflink where the file
// system offers it, otherwise an in-kernel copy (see bench/crash_survival.py for figures).
#include <functional>

#include "store/file_replacement.hpp"
#include "store/fingerprint_store.hpp"
#include "utils/h5_groups.hpp"

void FingerprintStore::_attachRoot(bool writing) {
    rootGroup = std::make_unique<H5::Group>(h5File->openGroup("/"));
    // Between writing calls the table must not write either (its stored id map), since the
    // file is then the committed original.
    molDataTable->setLocation(rootGroup.get(), writing);
}

void FingerprintStore::_writeOnCopy(const std::function<void()>& work) {
    FileReplacement copy(fileName);
    // The original stays open, and locked against other processes, until the copy has replaced it.
    std::unique_ptr<H5::H5File> original = std::move(h5File);
    rootGroup.reset();
    try {
        h5File = std::make_unique<H5::H5File>(copy.copyPath(), H5F_ACC_RDWR);
        _attachRoot(true);
        work();
        h5File->flush(H5F_SCOPE_GLOBAL);
        copy.commit();
    } catch (...) {
        // Back to the original, and to the state it holds: the call left no trace. What the
        // call opened in the copy was closed as the exception left its scopes.
        rootGroup.reset();
        h5File = std::move(original);
        rootGroup = std::make_unique<H5::Group>(h5File->openGroup("/"));
        _readRootAttributes();
        molDataTable = std::make_unique<MolDataTable>(rootGroup.get(), utils::linkExists(rootGroup.get(), MolDataTable::table_name),
                                                false);
        throw;
    }
    original->close();
    molDataTable->setLocation(rootGroup.get(), false);
}
