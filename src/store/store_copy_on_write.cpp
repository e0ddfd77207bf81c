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

void FingerprintStore::_closeFileAndObjects(H5::H5File& file) {
    const hid_t fid = file.getId();
    const unsigned kinds = H5F_OBJ_DATASET | H5F_OBJ_GROUP | H5F_OBJ_DATATYPE | H5F_OBJ_ATTR | H5F_OBJ_LOCAL;
    const ssize_t count = H5Fget_obj_count(fid, kinds);
    if (count > 0) {
        std::vector<hid_t> ids(static_cast<size_t>(count));
        const ssize_t got = H5Fget_obj_ids(fid, kinds, static_cast<size_t>(count), ids.data());
        for (ssize_t i = 0; i < got; ++i) {
            const H5I_type_t t = H5Iget_type(ids[static_cast<size_t>(i)]);
            if (t == H5I_ATTR) H5Aclose(ids[static_cast<size_t>(i)]);
            else if (t == H5I_DATATYPE) H5Tclose(ids[static_cast<size_t>(i)]);
            else H5Oclose(ids[static_cast<size_t>(i)]);
        }
    }
    file.close();
}

void FingerprintStore::_attachFile(std::unique_ptr<H5::H5File> file, bool writing) {
    h5File = std::move(file);
    rootGroup = std::make_unique<H5::Group>(h5File->openGroup("/"));
    // Between writing calls the table must not write either (its stored id map), since the
    // file is then the committed original.
    molDataTable->setLocation(rootGroup.get(), writing ? mode : "r");
}

void FingerprintStore::_writeOnCopy(const std::function<void()>& work) {
    FileReplacement copy(fileName);
    // The original stays open, and locked against other processes, until the copy has replaced it.
    std::unique_ptr<H5::H5File> original = std::move(h5File);
    rootGroup->close();
    rootGroup.reset();
    try {
        _attachFile(std::make_unique<H5::H5File>(copy.copyPath(), H5F_ACC_RDWR), true);
        work();
        flush();
        copy.commit();
    } catch (...) {
        // Back to the original, and to the state it holds: the call left no trace.
        if (h5File) _closeFileAndObjects(*h5File);
        rootGroup.reset();
        h5File = std::move(original);
        rootGroup = std::make_unique<H5::Group>(h5File->openGroup("/"));
        popCounts.clear();
        _populateRootAttributes();
        molDataTable = std::make_unique<MolDataTable>(
            rootGroup.get(), utils::linkExists(rootGroup.get(), MolDataTable::table_name), "r");
        throw;
    }
    _closeFileAndObjects(*original);
    molDataTable->setLocation(rootGroup.get(), "r");
}
