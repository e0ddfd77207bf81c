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
#include <string>
#include <system_error>
#include <vector>

#include "store/file_replacement.hpp"
#include "store/database_file.hpp"
#include "store/writer_claim.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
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

// Where the objects of one group go, the chunk factor of its fingerprint arrays, and the root
// of an in-memory file where re-chunked arrays are written before they are copied.
struct CopyTarget {
    hid_t src;
    hid_t dst;
    hsize_t cfpSize;
    hid_t scratch;
};

herr_t copyLink(hid_t, const char* name, const H5L_info_t*, void* data);

herr_t copyAttributes(hid_t src, hid_t dst) {
    return H5Aiterate2(src, H5_INDEX_NAME, H5_ITER_INC, nullptr, copyAttribute, &dst);
}

// Chunk length in words that a word array of `length` words takes when written whole now, or
// 0 when `ds` is to be copied as it is: not an unfiltered, chunked array of 64-bit words of
// whole fingerprints, or one that stores no more than the new chunks would (a source whose
// chunks are not all written among them: its copy keeps them unwritten).
hsize_t newWordChunk(hid_t ds, const char* name, hsize_t cfpSize, hsize_t length) {
    const utils::H5Id props(H5Dget_create_plist(ds), H5Pclose);
    const utils::H5Id type(H5Dget_type(ds), H5Tclose);
    hsize_t chunk[1] = {0};
    if (!props.valid() || !type.valid() || H5Pget_layout(props.get()) != H5D_CHUNKED ||
        H5Pget_chunk(props.get(), 1, chunk) != 1 || H5Pget_nfilters(props.get()) != 0 ||
        H5Tget_class(type.get()) != H5T_INTEGER || H5Tget_size(type.get()) != sizeof(uint64_t)) {
        return 0;
    }
    const hsize_t factor = std::string(name) == names::kMemberSlots ? 1 : cfpSize;
    if (factor == 0 || length % factor != 0) return 0;
    const hsize_t words = factor * utils::wordArrayChunkFingerprints(length / factor);
    const hsize_t stored = (length + words - 1) / words * words * sizeof(uint64_t);
    return words != chunk[0] && stored < H5Dget_storage_size(ds) ? words : 0;
}

// Writes word array `name` of `src` into chunks of `chunk` words, at `dst`.
herr_t writeRechunked(hid_t src, hid_t space, hsize_t length, hsize_t chunk, hid_t dst, const char* name) {
    const utils::H5Id props(H5Dget_create_plist(src), H5Pclose);
    const utils::H5Id type(H5Dget_type(src), H5Tclose);
    if (!props.valid() || !type.valid() || H5Pset_chunk(props.get(), 1, &chunk) < 0) return -1;
    const utils::H5Id out(H5Dcreate2(dst, name, type.get(), space, H5P_DEFAULT, props.get(), H5P_DEFAULT), H5Dclose);
    if (!out.valid() || copyAttributes(src, out.get()) < 0) return -1;
    // In pieces of whole new chunks, so that each is written once.
    const hsize_t piece = std::max<hsize_t>(1, (hsize_t{1} << 19) / chunk) * chunk;
    std::vector<uint64_t> words(static_cast<size_t>(std::min(piece, length)));
    for (hsize_t start = 0; start < length; start += piece) {
        const hsize_t count = std::min(piece, length - start);
        const utils::H5Id memory(H5Screate_simple(1, &count, nullptr), H5Sclose);
        if (!memory.valid() || H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &count, nullptr) < 0 ||
            H5Dread(src, H5T_NATIVE_UINT64, memory.get(), space, H5P_DEFAULT, words.data()) < 0 ||
            H5Dwrite(out.get(), H5T_NATIVE_UINT64, memory.get(), space, H5P_DEFAULT, words.data()) < 0) {
            return -1;
        }
    }
    return 0;
}

// Copies a one-dimensional dataset, re-chunked as a word array written whole when that stores
// less (an array that grew by appends ends in a partly filled chunk per append); any other
// dataset is copied as it is. Everything else about it (extent, fill value, attributes) is
// kept. A re-chunked array is written in the scratch file and copied from there, so that its
// object header is as tight as that of a copied one and a second compaction finds nothing.
herr_t copyDataset(const CopyTarget& t, const char* name) {
    const utils::H5Id src(H5Dopen2(t.src, name, H5P_DEFAULT), H5Dclose);
    const utils::H5Id space(src.valid() ? H5Dget_space(src.get()) : H5I_INVALID_HID, H5Sclose);
    if (!space.valid()) return -1;
    hsize_t length = 0;
    const hsize_t chunk = H5Sget_simple_extent_ndims(space.get()) == 1 &&
                                  H5Sget_simple_extent_dims(space.get(), &length, nullptr) == 1
                              ? newWordChunk(src.get(), name, t.cfpSize, length)
                              : 0;
    if (chunk == 0) return H5Ocopy(t.src, name, t.dst, name, H5P_DEFAULT, H5P_DEFAULT);
    if (writeRechunked(src.get(), space.get(), length, chunk, t.scratch, name) < 0 ||
        H5Ocopy(t.scratch, name, t.dst, name, H5P_DEFAULT, H5P_DEFAULT) < 0) {
        return -1;
    }
    return H5Ldelete(t.scratch, name, H5P_DEFAULT);
}

// A group is created anew, with its attributes, and its links copied one by one.
herr_t copyGroup(const CopyTarget& t, const char* name) {
    const utils::H5Id src(H5Gopen2(t.src, name, H5P_DEFAULT), H5Gclose);
    const utils::H5Id props(src.valid() ? H5Gget_create_plist(src.get()) : H5I_INVALID_HID, H5Pclose);
    if (!props.valid()) return -1;
    const utils::H5Id dst(H5Gcreate2(t.dst, name, H5P_DEFAULT, props.get(), H5P_DEFAULT), H5Gclose);
    if (!dst.valid() || copyAttributes(src.get(), dst.get()) < 0) return -1;
    CopyTarget inner{src.get(), dst.get(), t.cfpSize, t.scratch};
    return H5Literate(src.get(), H5_INDEX_NAME, H5_ITER_INC, nullptr, copyLink, &inner);
}

// Every link of the file is a hard link to an object reached by no other path (checked when
// the source was opened).
herr_t copyLink(hid_t, const char* name, const H5L_info_t*, void* data) {
    const auto* t = static_cast<const CopyTarget*>(data);
    try {
        const utils::H5Id object(H5Oopen(t->src, name, H5P_DEFAULT), H5Oclose);
        if (!object.valid()) return -1;
        switch (H5Iget_type(object.get())) {
            case H5I_GROUP:
                return copyGroup(*t, name);
            case H5I_DATASET:
                return copyDataset(*t, name);
            default:
                return H5Ocopy(t->src, name, t->dst, name, H5P_DEFAULT, H5P_DEFAULT);
        }
    } catch (const std::exception&) {  // an allocation: the library sees a failed callback
        return -1;
    }
}

}  // namespace

void DatabaseFile::copyContents(H5::H5File& out) const {
    _requireOpen("compact");
    const hid_t srcRoot = rootGroup->getId();
    {
        const utils::H5Id dstRoot(H5Gopen2(out.getId(), "/", H5P_DEFAULT), H5Gclose);
        check(dstRoot.get(), "open the new file's root group");
        check(copyAttributes(srcRoot, dstRoot.get()), "copy the root attributes of '" + fileName + "'");
    }
    H5::FileAccPropList memory;
    memory.setCore(size_t{1} << 22, false);
    const H5::H5File scratch("re-chunked arrays (in memory)", H5F_ACC_TRUNC, H5::FileCreatPropList::DEFAULT, memory);
    CopyTarget target{srcRoot, out.getId(), static_cast<hsize_t>(layout.CFPSize), scratch.getId()};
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
