#include "store/file_compaction.hpp"
#include "utils/posix_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "store/file_replacement.hpp"
#include "store/database_file.hpp"
#include "store/writer_claim.hpp"
#include "utils/h5_file_creation.hpp"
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

void DatabaseFile::copyContents(H5::H5File& out) const {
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

namespace {

// The in-memory file grows by this much at a time (or by a quarter of the source's size).
constexpr size_t kImageIncrement = size_t{1} << 24;

// The compacted file, assembled in memory. HDF5 is given no file to write: a write that fails
// inside its object copy can take the process down, and its errors do not say why. Peak memory
// is twice the compacted size (HDF5's image and the copy handed out).
std::vector<unsigned char> compactedImage(const DatabaseFile& source, uint64_t sourceBytes) {
    std::vector<unsigned char> image;
    H5::FileAccPropList access;
    access.setCore(std::max<size_t>(kImageIncrement, static_cast<size_t>(sourceBytes / 4)), false);
    H5::H5File out("compacted database (in memory)", H5F_ACC_TRUNC, utils::databaseFileCreation(), access);
    source.copyContents(out);
    check(H5Fflush(out.getId(), H5F_SCOPE_GLOBAL), "finish the compacted file");
    const ssize_t size = H5Fget_file_image(out.getId(), nullptr, 0);
    check(size < 0 ? -1 : 0, "size the compacted file");
    image.resize(static_cast<size_t>(size));
    check(H5Fget_file_image(out.getId(), image.data(), image.size()) < 0 ? -1 : 0, "read the compacted file");
    out.close();
    return image;
}

// What a failed write of the compacted file means, in the words a user looks for.
[[noreturn]] void failWrite(int error, const std::string& path) {
    throw std::system_error(error, utils::systemCategory(), "compaction: cannot write '" + path + "'");
}

void writeAll(int fd, const std::vector<unsigned char>& image, const std::string& path) {
    size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failWrite(errno, path);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) failWrite(errno, path);
}

// An exclusively created file next to `path` (never an existing file, never through a link),
// named like the working copies of writing calls so that one left by a killed process is
// removed like them. Written through the descriptor only, never reopened by name.
class FreshSibling {
public:
    explicit FreshSibling(const std::string& path) {
        std::string pattern = utils::directoryOf(path) + "/." + utils::baseNameOf(path) + ".kelbrac-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        fd = ::mkostemp(buf.data(), O_CLOEXEC);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "compaction: cannot create a file next to '" + path + "'");
        }
        name = buf.data();
    }
    ~FreshSibling() {
        ::close(fd);
        if (!renamed) ::unlink(name.c_str());
    }
    FreshSibling(const FreshSibling&) = delete;
    FreshSibling& operator=(const FreshSibling&) = delete;

    int getFd() const { return fd; }
    const std::string& getName() const { return name; }

    //! Renames the file over `target` and makes the rename durable.
    void replace(const std::string& target) {
        if (::rename(name.c_str(), target.c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), "compaction: cannot replace '" + target + "'");
        }
        renamed = true;
        const int dir = ::open(utils::directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0) ::close(dir);
        if (!synced) {
            throw std::system_error(errno, std::generic_category(),
                                    "compaction: cannot sync the directory of '" + target + "'");
        }
    }

private:
    int fd = -1;
    std::string name;
    bool renamed = false;
};

}  // namespace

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
    DatabaseFile source(path, OpenMode::Append);
    const std::string target = resolvedFile(path);
    const std::vector<unsigned char> image = compactedImage(source, result.bytesBefore);
    FreshSibling fresh(target);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) ::fchmod(fresh.getFd(), st.st_mode & 07777);
    writeAll(fresh.getFd(), image, fresh.getName());
    fresh.replace(target);
    source.close();
    result.bytesAfter = fileSize(path);
    return result;
}
