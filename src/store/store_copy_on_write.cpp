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
    root_ = std::make_unique<H5::Group>(file_->openGroup("/"));
    // Between writing calls the table must not write either (its stored id map), since the
    // file is then the committed original.
    table_->setLocation(root_.get(), writing);
}

void FingerprintStore::_writeOnCopy(const std::function<void()>& work) {
    FileReplacement copy(fileName_);
    // The original stays open, and locked against other processes, until the copy has replaced it.
    std::unique_ptr<H5::H5File> original = std::move(file_);
    root_.reset();
    try {
        file_ = std::make_unique<H5::H5File>(copy.copyPath(), H5F_ACC_RDWR);
        _attachRoot(true);
        work();
        file_->flush(H5F_SCOPE_GLOBAL);
        copy.commit();
    } catch (...) {
        // Back to the original, and to the state it holds: the call left no trace. What the
        // call opened in the copy was closed as the exception left its scopes.
        root_.reset();
        file_ = std::move(original);
        root_ = std::make_unique<H5::Group>(file_->openGroup("/"));
        _readRootAttributes();
        table_ = std::make_unique<MolDataTable>(root_.get(), utils::linkExists(root_.get(), MolDataTable::table_name),
                                                false);
        throw;
    }
    original->close();
    table_->setLocation(root_.get(), false);
}
