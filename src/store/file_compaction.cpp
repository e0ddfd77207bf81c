#include "store/file_compaction.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "store/file_replacement.hpp"
#include "store/fingerprint_store.hpp"
#include "store/writer_claim.hpp"
#include "utils/h5_handle.hpp"
#include "utils/errors.hpp"

namespace {

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void check(herr_t status, const std::string& what) {
    if (status < 0) throw std::runtime_error("compaction: cannot " + what);
}

// Copies one attribute of the source root group, whatever its type (variable-length strings
// included), to the destination root group.
herr_t copyAttribute(hid_t srcRoot, const char* name, const H5A_info_t*, void* dstRoot) {
    const utils::H5Id attr(H5Aopen(srcRoot, name, H5P_DEFAULT), H5Aclose);
    if (!attr.valid()) return -1;
    const utils::H5Id type(H5Aget_type(attr.get()), H5Tclose);
    const utils::H5Id space(H5Aget_space(attr.get()), H5Sclose);
    if (!type.valid() || !space.valid()) return -1;
    const utils::H5Id memType(H5Tget_native_type(type.get(), H5T_DIR_DEFAULT), H5Tclose);
    if (!memType.valid()) return -1;
    const hssize_t points = H5Sget_simple_extent_npoints(space.get());
    std::vector<unsigned char> buffer(static_cast<size_t>(points > 0 ? points : 1) * H5Tget_size(memType.get()));
    if (H5Aread(attr.get(), memType.get(), buffer.data()) < 0) return -1;
    herr_t status = -1;
    {
        const utils::H5Id out(H5Acreate2(*static_cast<hid_t*>(dstRoot), name, type.get(), space.get(), H5P_DEFAULT,
                                         H5P_DEFAULT),
                              H5Aclose);
        if (out.valid()) status = H5Awrite(out.get(), memType.get(), buffer.data());
    }
    H5Dvlen_reclaim(memType.get(), space.get(), H5P_DEFAULT, buffer.data());
    return status;
}

struct CopyTarget {
    hid_t src;
    hid_t dst;
};

herr_t copyLink(hid_t, const char* name, const H5L_info_t*, void* data) {
    const auto* t = static_cast<const CopyTarget*>(data);
    return H5Ocopy(t->src, name, t->dst, name, H5P_DEFAULT, H5P_DEFAULT);
}

}  // namespace

void FingerprintStore::copyContents(H5::H5File& out) const {
    _requireOpen("compact");
    const hid_t srcRoot = rootGroup->getId();
    {
        const utils::H5Id dstRoot(H5Gopen2(out.getId(), "/", H5P_DEFAULT), H5Gclose);
        check(dstRoot.get(), "open the new file's root group");
        hid_t dst = dstRoot.get();
        check(H5Aiterate2(srcRoot, H5_INDEX_NAME, H5_ITER_INC, nullptr, copyAttribute, &dst),
              "copy the root attributes of '" + fileName + "'");
    }
    CopyTarget target{srcRoot, out.getId()};
    check(H5Literate(srcRoot, H5_INDEX_NAME, H5_ITER_INC, nullptr, copyLink, &target),
          "copy the objects of '" + fileName + "'");
}

CompactionResult compactDatabaseFile(const std::string& path) {
    if (isClaimedForWriting(path)) {
        throw std::runtime_error("'" + path + "' is open for writing by a FingerprintStore of this process; close "
                                 "that store before compacting the file");
    }
    CompactionResult result;
    result.bytesBefore = fileSize(path);
    // Opening it for writing checks the file, rolls back a write a killed process left
    // unfinished, and keeps other writers out until the copy is in place. Readers that have the
    // old file open notice the replacement at their next read and open the new one.
    FingerprintStore source(path, 15, OpenMode::Append, 0, "", "", 0.2f, ClusterMode::Memory, false);
    const std::string target = resolvedFile(path);
    const std::string fresh = createSiblingFile(target);
    try {
        {
            H5::H5File out(fresh, H5F_ACC_TRUNC);
            source.copyContents(out);
            out.close();
        }
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) ::chmod(fresh.c_str(), st.st_mode & 07777);
        replaceFileDurably(fresh, target);
    } catch (...) {
        ::unlink(fresh.c_str());
        throw;
    }
    source.close();
    result.bytesAfter = fileSize(path);
    return result;
}
