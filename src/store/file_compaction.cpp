#include "store/file_compaction.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "store/file_replacement.hpp"
#include "store/fingerprint_store.hpp"
#include "store/writer_claim.hpp"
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
    const hid_t attr = H5Aopen(srcRoot, name, H5P_DEFAULT);
    if (attr < 0) return -1;
    const hid_t type = H5Aget_type(attr);
    const hid_t space = H5Aget_space(attr);
    const hid_t memType = H5Tget_native_type(type, H5T_DIR_DEFAULT);
    herr_t status = -1;
    if (type >= 0 && space >= 0 && memType >= 0) {
        const hssize_t points = H5Sget_simple_extent_npoints(space);
        std::vector<unsigned char> buffer(static_cast<size_t>(points > 0 ? points : 1) * H5Tget_size(memType));
        if (H5Aread(attr, memType, buffer.data()) >= 0) {
            const hid_t out = H5Acreate2(*static_cast<hid_t*>(dstRoot), name, type, space, H5P_DEFAULT, H5P_DEFAULT);
            if (out >= 0) {
                status = H5Awrite(out, memType, buffer.data());
                H5Aclose(out);
            }
            H5Dvlen_reclaim(memType, space, H5P_DEFAULT, buffer.data());
        }
    }
    if (memType >= 0) H5Tclose(memType);
    if (space >= 0) H5Sclose(space);
    if (type >= 0) H5Tclose(type);
    H5Aclose(attr);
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

CompactionResult compactDatabaseFile(const std::string& path) {
    if (isClaimedForWriting(path)) {
        throw std::runtime_error("'" + path + "' is open for writing by a FingerprintStore of this process; close "
                                 "that store before compacting the file");
    }
    CompactionResult result;
    result.bytesBefore = fileSize(path);
    // Opening it as a database checks the file, and the open keeps writers of other processes
    // out (their exclusive lock conflicts with this shared one) until the copy is in place.
    FingerprintStore source(path, 15, "r", 0, "", "", 0.2f, "memory", false);
    const std::string target = resolvedFile(path);
    const std::string fresh = createSiblingFile(target);
    try {
        {
            H5::H5File out(fresh, H5F_ACC_TRUNC);
            const hid_t srcRoot = source.rootGroup->getId();
            hid_t dstRoot = H5Gopen2(out.getId(), "/", H5P_DEFAULT);
            check(dstRoot, "open the new file's root group");
            herr_t status = H5Aiterate2(srcRoot, H5_INDEX_NAME, H5_ITER_INC, nullptr, copyAttribute, &dstRoot);
            H5Gclose(dstRoot);
            check(status, "copy the root attributes of '" + path + "'");
            CopyTarget target{srcRoot, out.getId()};
            check(H5Literate(srcRoot, H5_INDEX_NAME, H5_ITER_INC, nullptr, copyLink, &target),
                  "copy the objects of '" + path + "'");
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
